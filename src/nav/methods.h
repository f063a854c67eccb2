// The navigation area's rows of the method table.
#pragma once

#include <functional>

#include "api/registry.h"

namespace quillmar::nav {

class Server;

// What the navigation methods need of the rest of the helper.
struct NavHooks {
  // Drops the file-search index after a change of projects or worktrees
  // (empty while there is no file search).
  std::function<void()> invalidateFileSearch;
};

// The navigation-state notice the helper sends every client.
core::Status PublishNavMessages(api::MethodTable& table);

// Listing, chats, projects, worktrees, conversations and handoff legs: the
// twenty-two "quillmar/acpNav/…" methods, in their order in the table.
core::Status RegisterNavMethods(api::MethodTable& table, Server& server, NavHooks hooks);

// Preferences, view state and the configuration cache: nine
// "quillmar/acpNav/…" methods, in their order in the table, after the
// agent-server methods.
core::Status RegisterNavPreferenceMethods(api::MethodTable& table, Server& server);

}  // namespace quillmar::nav
