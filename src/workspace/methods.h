// The workspace area's rows of the method table.
#pragma once

#include "api/registry.h"
#include "workspace/server.h"

namespace quillmar::workspace {

// "quillmar/searchFiles": the file picker's search and browsing.
core::Status RegisterFileSearchMethods(api::MethodTable& table, Server& server);

}  // namespace quillmar::workspace
