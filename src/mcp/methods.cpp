#include "mcp/methods.h"

#include "mcp/records.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPOAuthURLParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersDidChangeParams);

namespace quillmar::mcp {

core::Status PublishOAuthMessages(handler::MethodTable& t) {
  return t.Publish<MCPOAuthURLParams>(
      "quillmar/mcpOAuthURL", "notifies the client to open an OAuth URL in the browser for MCP server authentication");
}

core::Status PublishConnectorMessages(handler::MethodTable& t) {
  return t.Publish<MCPServersDidChangeParams>("quillmar/mcpServers/didChange",
                                              "notifies every surface that the user's MCP connector set changed");
}

}  // namespace quillmar::mcp
