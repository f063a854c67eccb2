// Hooks the central handler lends to feature servers: the navigation state
// filter by host and the file search's default folders.
#pragma once

#include <vector>

#include "core/context.h"
#include "nav/types.h"
#include "workspace/search_records.h"

namespace quillmar::handler {

class QuillmarHandler;

// Hides conversations of the agent server "local" unless the configured host
// is "desktop". Reads a configuration snapshot; never takes the central lock.
void ACPNavStateForHost(const QuillmarHandler& h, std::vector<nav::ACPNavProject>& projects,
                        std::vector<nav::ACPNavConversation>& conversations);

// The editor's workspace folders, else the navigation projects (index -1);
// never fails.
std::vector<workspace::SearchFilesWorkspaceFolder> SearchFileWorkspaceFolders(QuillmarHandler& h,
                                                                             const core::Context& ctx);

}  // namespace quillmar::handler
