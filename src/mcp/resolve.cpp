/*
 * Turns the enabled entries of the connector store into the server descriptions handed to an
 * agent. Resolve works on the entries in parallel under one shared deadline, and resolveOne takes
 * each through the transport check, the OAuth token and the final build. An entry that fails is
 * reported with a reason and a message and doesn't hold back the others. MakeMCPServerInjector
 * wraps this as a callback for agent start-up.
 */
#include "mcp/resolve.h"

#include <thread>

#include "core/gofmt.h"
#include "core/log.h"
#include "mcp/auth_headers.h"
#include "mcp/oauth_guard.h"

namespace quillmar::mcp {

using core::Fail;

// An empty reason marks success, and resolveOne tests just that. A missing sign-in becomes
// "needs_auth", which the user can cure by signing in; other errors become "invalid_config".
OAuthTokenOutcome resolveOAuthToken(const core::Context& ctx, const MCPServerEntry& entry,
                                    const std::shared_ptr<SecretsServerStore>& store) {
  auto token = ResolveAccessToken(ctx, store, entry.url, entry.name);
  if (token) return {*token, "", ""};
  core::log::Warn("mcpservers: resolve OAuth token", {{"name", entry.name}, {"error", token.error()}});
  if (token.error().Is(ErrServerRequiresOAuth())) return {"", "needs_auth", "server requires OAuth authentication"};
  return {"", "invalid_config", token.error().text()};
}

// A command takes precedence over a URL. An entry with neither is an error.
core::Result<methods::McpServer> BuildACPServer(const std::string& bearerToken, const MCPServerEntry& entry) {
  methods::McpServer s;
  s.name = entry.name;
  if (!entry.command.empty()) {
    s.kind = methods::McpServer::Kind::Stdio;
    s.command = entry.command;
    s.args = entry.args;
    for (const auto& [k, v] : entry.env) s.env.push_back({k, v});
    return s;
  }
  if (!entry.url.empty()) {
    // The token resolved through OAuth wins; the entry's own bearer token is used when none was
    // passed.
    std::string token = bearerToken.empty() ? entry.bearerToken : bearerToken;
    s.kind = isSSEURL(entry.url) ? methods::McpServer::Kind::Sse : methods::McpServer::Kind::Http;
    s.url = entry.url;
    for (const auto& h : buildAuthHeaders(entry.headers, token)) s.headers.push_back({h.name, h.value});
    return s;
  }
  return Fail("mcpservers: server " + core::GoQuote(entry.name) + " has neither command nor url");
}

namespace {

// When ok is false, reason and message say why and server is left unset.
struct Outcome {
  MCPServerEntry entry;
  methods::McpServer server;
  std::string reason;
  std::string message;
  bool ok = false;
};

Outcome resolveOne(const core::Context& ctx, const methods::McpCapabilities& caps, MCPServerEntry entry,
                   const std::shared_ptr<SecretsServerStore>& store) {
  Outcome o;
  // Stored first, so that even an early failure carries the entry's name.
  o.entry = std::move(entry);
  const auto& e = o.entry;
  if (!e.url.empty()) {
    // Checked before the token, so an entry the agent can't use causes no token refresh.
    if (isSSEURL(e.url) && !caps.sse) {
      o.reason = "unsupported_transport";
      o.message = "agent does not support SSE MCP servers";
      return o;
    }
    if (!isSSEURL(e.url) && !caps.http) {
      o.reason = "unsupported_transport";
      o.message = "agent does not support HTTP MCP servers";
      return o;
    }
  }
  std::string token;
  if (!e.url.empty() && e.authMode == kAuthModeOAuth) {
    auto t = resolveOAuthToken(ctx, e, store);
    if (!t.reason.empty()) {
      o.reason = t.reason;
      o.message = t.message;
      return o;
    }
    token = t.token;
  }
  // Fetching the token may have used up the shared time limit.
  if (ctx.Done()) {
    o.reason = "resolve_timeout";
    o.message = "context cancelled before resolution";
    return o;
  }
  auto built = BuildACPServer(token, e);
  if (!built) {
    o.reason = "invalid_config";
    o.message = built.error().text();
    return o;
  }
  o.server = std::move(*built);
  o.ok = true;
  return o;
}

}  // namespace

ResolveResult Resolve(Server& server, const core::Context& ctx, const methods::McpCapabilities& capabilities,
                      bool forceRemote) {
  ResolveResult out;
  auto list = server.store().List();
  // A store that can't be read gives an empty result and a log entry, not an error.
  if (!list) {
    core::log::Warn("mcpservers: resolve: load store", {{"error", list.error()}});
    return out;
  }
  std::vector<MCPServerEntry> kept;
  for (auto& e : *list)
    if (e.enabled) kept.push_back(std::move(e));
  if (kept.empty()) return out;
  methods::McpCapabilities caps = capabilities;
  // Overrides what the agent declared, so remote entries pass the transport check.
  if (forceRemote) caps.http = caps.sse = true;
  auto [rctx, cancel] = core::WithTimeout(ctx, std::chrono::seconds(10));
  auto store = server.secrets();
  // Sized in advance: each thread writes only its own element, so no lock is needed and nothing is
  // reallocated.
  std::vector<Outcome> slots(kept.size());
  std::vector<std::thread> tasks;
  tasks.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i)
    tasks.emplace_back([&, i, rctx = rctx] { slots[i] = resolveOne(rctx, caps, kept[i], store); });
  // The threads refer to locals of this function, so they must be joined before it returns, and
  // before cancel, which would cut them short.
  for (auto& t : tasks) t.join();
  cancel();
  // Collects in stored order, whichever thread finished first.
  for (auto& o : slots) {
    if (o.ok) {
      out.servers.push_back(std::move(o.server));
      out.injected.push_back({o.entry.name, "", ""});
    } else {
      out.unavailable.push_back({o.entry.name, o.reason, o.message});
    }
  }
  return out;
}

MCPServerInjector MakeMCPServerInjector(Server& server) {
  // Holds a reference, so server must outlive the injector.
  return [&server](const core::Context& ctx, const std::string& agentServer, const methods::McpCapabilities& caps) {
    // Both "" and "default" become "quillmar", the one name for which remote transports are forced
    // on.
    std::string name = agentServer.empty() || agentServer == "default" ? "quillmar" : agentServer;
    auto r = Resolve(server, ctx, caps, name == "quillmar");
    return std::make_pair(std::move(r.servers), std::move(r.unavailable));
  };
}

}  // namespace quillmar::mcp
