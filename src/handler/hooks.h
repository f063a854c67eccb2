// Hooks the central handler lends to feature servers: the navigation state
// filter by host and the file search's default folders.
#pragma once

#include <vector>

#include "core/context.h"
#include "nav/types.h"
#include "workspace/search_records.h"

namespace quillmar::handler {

class QuillmarHandler;

// The navigation state a host is shown: unless the configured host is
// "desktop", the conversation list is rebuilt without those of the agent
// server "local" (an array, [] when nothing is left); projects pass. Reads a
// configuration snapshot; never takes the central lock.
nav::ACPNavState ACPNavStateForHost(const QuillmarHandler& h, nav::ACPNavState state);

// The editor's workspace folders, else the navigation projects (index -1);
// never fails.
std::vector<workspace::SearchFilesWorkspaceFolder> SearchFileWorkspaceFolders(QuillmarHandler& h,
                                                                              const core::Context& ctx);

}  // namespace quillmar::handler
