// MCP OAuth sign-in: discovery, client registration, the authorization
// request with PKCE, the redirect (a loopback HTTP server or the app's deep
// link), the code exchange and the save of the tokens in the keychain.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/record.h"
#include "mcp/keyring_store.h"
#include "net/http_client.h"

namespace quillmar::net {
class Server;
}

namespace quillmar::mcp {

struct MCPOAuthFlowInput {
  std::string serverURL;
  std::string serverID;
  std::vector<std::string> scopes;
  std::string clientID;
  int callbackPort = 0;
  std::string redirectURI;  // the deep link; empty for the loopback redirect
  std::function<void(const std::string&)> onAuthURL;
  std::shared_ptr<SecretsServerStore> store;  // empty: the keychain store
};

core::Status RunMCPOAuthFlow(const core::Context& ctx, const MCPOAuthFlowInput& in);

// The user-facing hint for a network failure reaching url, or "".
std::string NetworkHint(const core::Error& err, const std::string& url);

// The token endpoint authentication method asked for at registration.
std::string ChooseAuthMethod(const std::vector<std::string>& supported);

// One result of a redirect: a code or an error.
struct CallbackResult {
  std::string code;
  core::Error err;
};

// A queue with room for one result.
class ResultSlot {
 public:
  // False when the slot already holds a result (the new one is dropped).
  bool Offer(CallbackResult r);
  // Waits for the result or the end of ctx.
  core::Result<std::string> Wait(const core::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<CallbackResult> value_;
};

// Pending deep-link sign-ins by state.
class OAuthCallbackBroker {
 public:
  std::pair<std::shared_ptr<ResultSlot>, std::function<void()>> Register(const std::string& state);
  core::Status deliver(const std::string& rawURL);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ResultSlot>> pending_;
};
OAuthCallbackBroker& CallbackBroker();

// The loopback redirect: "http://127.0.0.1:%d/callback". Only a request
// carrying the sign-in's state decides it; others are answered 400 and the
// wait goes on.
class OAuthCallbackServer {
 public:
  static core::Result<std::unique_ptr<OAuthCallbackServer>> Listen(const std::string& state, int port);
  ~OAuthCallbackServer();
  const std::string& callbackURI() const { return callbackURI_; }
  core::Result<std::string> GetCodeAndShutdown(const core::Context& ctx);
  void Shutdown();

 private:
  OAuthCallbackServer() = default;
  std::shared_ptr<ResultSlot> slot_ = std::make_shared<ResultSlot>();
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
  std::string callbackURI_;
};

// Wire records of the sign-in methods.
struct InitiateMCPOAuthParams {
  static constexpr const char* kTypeName = "methods.InitiateMCPOAuthParams";
  std::string serverID, serverURL, serverName;
  static auto Fields() {
    using P = InitiateMCPOAuthParams;
    return std::make_tuple(core::Field("serverID", &P::serverID), core::Field("serverURL", &P::serverURL),
                           core::Field("serverName", &P::serverName));
  }
};
struct InitiateMCPOAuthOutput {
  static constexpr const char* kTypeName = "methods.InitiateMCPOAuthOutput";
  static auto Fields() { return std::tuple<>(); }
};
struct MCPOAuthCallbackParams {
  static constexpr const char* kTypeName = "methods.MCPOAuthCallbackParams";
  std::string url;
  static auto Fields() { return std::make_tuple(core::Field("url", &MCPOAuthCallbackParams::url)); }
};
struct MCPOAuthCallbackOutput {
  static constexpr const char* kTypeName = "methods.MCPOAuthCallbackOutput";
  static auto Fields() { return std::tuple<>(); }
};
struct DeleteMCPSecretsParams {
  static constexpr const char* kTypeName = "methods.DeleteMCPSecretsParams";
  std::string serverID, serverURL;
  static auto Fields() {
    return std::make_tuple(core::Field("serverID", &DeleteMCPSecretsParams::serverID),
                           core::Field("serverURL", &DeleteMCPSecretsParams::serverURL));
  }
};
struct DeleteMCPSecretsOutput {
  static constexpr const char* kTypeName = "methods.DeleteMCPSecretsOutput";
  static auto Fields() { return std::tuple<>(); }
};

}  // namespace quillmar::mcp

QUILLMAR_EXTERN_RECORD(quillmar::mcp::InitiateMCPOAuthParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::InitiateMCPOAuthOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPOAuthCallbackParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPOAuthCallbackOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::DeleteMCPSecretsParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::DeleteMCPSecretsOutput);
