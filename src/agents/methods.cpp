#include "agents/methods.h"

#include "agents/config.h"
#include "agents/records.h"
#include "agents/skills.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ListSkillsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::SkillSummary);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ListSkillsOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ElicitationRequest);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPElicitationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPApprovalPermission);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPApproval);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPApprovalsRespondParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPApprovalsRespondOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::AgentServerBinaryDistribution);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::AgentServerConfig);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPElicitationOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPApprovalsDidChangeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPCompactionNotification);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPTurnEndedNotification);

namespace quillmar::agents {

core::Status RegisterSkillsMethods(handler::MethodTable& t, const handler::Services& services) {
  return handler::registerExtensionMethod<ListSkillsParams, ListSkillsOutput>(
      t, "quillmar/listSkills", {.description = "list all installed skills from workspace and user directories"},
      [folders = services.workspaceFolders](const core::Context&, const ListSkillsParams* in) {
        return ListSkills(in ? *in : ListSkillsParams{}, *folders->Get());
      });
}

core::Status PublishElicitationMessages(handler::MethodTable& t) {
  QUILLMAR_TRY_STATUS(t.Publish<ACPElicitationParams>("quillmar/acp/elicitation/create",
                                                      "requests structured user input via ACP elicitation protocol"));
  QUILLMAR_TRY_STATUS(t.Publish<ACPElicitationOutput>("quillmar/acp/elicitation/createresp",
                                                      "publishes the response schema for ACP elicitation requests"));
  return {};
}

core::Status PublishSessionMessages(handler::MethodTable& t) {
  QUILLMAR_TRY_STATUS(t.Publish<ACPApprovalsDidChangeParams>(
      "quillmar/acp/approvals/didChange", "pushes the full pending approval set to every surface on change"));
  QUILLMAR_TRY_STATUS(t.Publish<ACPCompactionNotification>("quillmar/acp/compaction_update",
                                                           "notifies the client of a compaction update"));
  QUILLMAR_TRY_STATUS(t.Publish<ACPTurnEndedNotification>("quillmar/acp/turn_ended",
                                                          "notifies every surface that an ACP turn has ended"));
  return {};
}

}  // namespace quillmar::agents
