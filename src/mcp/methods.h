// The MCP connectors area's rows of the method table.
#pragma once

#include "handler/registry.h"

namespace quillmar::mcp {

// The request to open an OAuth sign-in page.
core::Status PublishOAuthMessages(handler::MethodTable& table);
// The notice that the user's connector set changed.
core::Status PublishConnectorMessages(handler::MethodTable& table);

}  // namespace quillmar::mcp
