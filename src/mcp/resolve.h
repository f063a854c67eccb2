// Connector resolution for agent sessions: the enabled connectors as MCP
// server descriptions of a session request, and a status for each one that
// cannot be used.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "mcp/connector_records.h"
#include "mcp/connectors.h"
#include "methods/acp_params.h"

namespace quillmar::mcp {

struct ResolveResult {
  std::vector<methods::McpServer> servers;
  std::vector<MCPServerStatus> injected;
  std::vector<MCPServerStatus> unavailable;
};

// Never fails; one task per enabled connector, all bounded by 10 seconds.
ResolveResult Resolve(Server& server, const core::Context& ctx, const methods::McpCapabilities& capabilities,
                      bool forceRemote);

core::Result<methods::McpServer> BuildACPServer(const std::string& bearerToken, const MCPServerEntry& entry);

// The OAuth access token of a connector: the token, or the reason
// ("needs_auth" / "invalid_config") and message why there is none.
struct OAuthTokenOutcome {
  std::string token;
  std::string reason;
  std::string message;
};
OAuthTokenOutcome resolveOAuthToken(const core::Context& ctx, const MCPServerEntry& entry,
                                    const std::shared_ptr<SecretsServerStore>& store);

// What the agent server proxy calls when it opens a session: (ctx, agent
// server name, the agent's MCP capabilities) → descriptions to append and
// the unavailable connectors. The empty name and "default" mean "quillmar",
// for which HTTP and SSE servers are always offered. Never fails.
using MCPServerInjector = std::function<std::pair<std::vector<methods::McpServer>, std::vector<MCPServerStatus>>(
    const core::Context&, const std::string&, const methods::McpCapabilities&)>;
MCPServerInjector MakeMCPServerInjector(Server& server);

// Removes a server's stored sign-in; an item already gone is no failure.
core::Status DeleteMCPServerSecrets(const core::Context& ctx, const std::shared_ptr<SecretsServerStore>& store,
                                    const std::string& serverURL, const std::string& serverID);

}  // namespace quillmar::mcp
