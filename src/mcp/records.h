// Records of the MCP connectors area that travel on the wire.
#pragma once

#include <string>

#include "core/record.h"

namespace quillmar::mcp {

// "quillmar/mcpOAuthURL": asks the app to open a sign-in page.
struct MCPOAuthURLParams {
  static constexpr const char* kTypeName = "methods.MCPOAuthURLParams";
  std::string serverID;
  std::string authURL;
  static auto Fields() {
    return std::make_tuple(core::Field("serverID", &MCPOAuthURLParams::serverID),
                           core::Field("authURL", &MCPOAuthURLParams::authURL));
  }
};

// "quillmar/mcpServers/didChange": sent as {}.
struct MCPServersDidChangeParams {
  static constexpr const char* kTypeName = "methods.MCPServersDidChangeParams";
  static auto Fields() { return std::tuple<>(); }
};

}  // namespace quillmar::mcp

QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPOAuthURLParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersDidChangeParams);
