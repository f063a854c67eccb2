// The git area's rows of the method table.
#pragma once

#include "api/registry.h"

namespace quillmar::workspace::git {

class Server;

// The twelve git methods, each bound to the one git server.
core::Status RegisterGitMethods(api::MethodTable& table, Server& git);

}  // namespace quillmar::workspace::git
