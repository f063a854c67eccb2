// The remote area's rows of the method table: session resume and remote
// terminals.
#pragma once

#include "handler/registry.h"
#include "remote/session_log.h"
#include "remote/terminal.h"

namespace quillmar::remote {

// "quillmar/remote/resume": registered whether or not remote access exists.
core::Status RegisterResumeMethod(handler::MethodTable& table, SessionLog& log);
// The eight "quillmar/remoteTerminal/" methods, in table order.
core::Status RegisterTerminalMethods(handler::MethodTable& table, Manager& terminals);

}  // namespace quillmar::remote
