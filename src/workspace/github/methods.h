// The GitHub area's rows of the method table.
#pragma once

#include "handler/registry.h"

namespace quillmar::workspace::github {

class Server;

// The seven GitHub methods, each bound to the one GitHub server.
core::Status RegisterGitHubMethods(handler::MethodTable& table, Server& github);

}  // namespace quillmar::workspace::github
