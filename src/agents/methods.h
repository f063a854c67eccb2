// The agents area's rows of the method table.
#pragma once

#include <memory>

#include "api/registry.h"
#include "lsp/workspace_folders.h"

namespace quillmar::agents {

class Handler;

// The agent server proxy's "quillmar/acp/" rows, each bound to the one proxy:
// the agent and session methods, then, after the elicitation messages, the
// two approval methods.
core::Status RegisterProxyMethods(api::MethodTable& table, Handler& proxy);
core::Status RegisterApprovalMethods(api::MethodTable& table, Handler& proxy);

// "quillmar/listSkills": the skills of the user and of the workspace folders.
core::Status RegisterSkillsMethods(api::MethodTable& table, std::shared_ptr<lsp::WorkspaceFolderList> folders);

// The elicitation request an agent makes of the user, and its answer.
core::Status PublishElicitationMessages(api::MethodTable& table);
// What every surface is told about approvals and agent turns.
core::Status PublishSessionMessages(api::MethodTable& table);

}  // namespace quillmar::agents
