// The remote area's rows of the method table: session resume, remote
// access and remote terminals.
#pragma once

#include "api/registry.h"
#include "remote/access_server.h"
#include "remote/session_log.h"
#include "remote/terminal.h"

namespace quillmar::remote {

// "quillmar/remote/resume": registered whether or not remote access exists.
core::Status RegisterResumeMethod(api::MethodTable& table, SessionLog& log);
// The seven "quillmar/remoteAccess/" methods. Without a server (no state
// folder, an unreadable state file) each answers -32011.
core::Status RegisterRemoteAccessMethods(api::MethodTable& table, AccessServer* server);
// The eight "quillmar/remoteTerminal/" methods, in table order.
core::Status RegisterTerminalMethods(api::MethodTable& table, Manager& terminals);

}  // namespace quillmar::remote
