// The GitHub area's rows of the method table.
#pragma once

#include "api/registry.h"

namespace quillmar::workspace::github {

class Server;

// The seven GitHub methods, each bound to the one GitHub server.
core::Status RegisterGitHubMethods(api::MethodTable& table, Server& github);

}  // namespace quillmar::workspace::github
