/*
 * Runs one OAuth sign-in from a server URL to saved tokens. RunMCPOAuthFlow resolves the
 * authorization server's metadata, opens a place for the redirect to land, registers a client when
 * none is given, hands out the authorization URL, waits for the code, then exchanges it and saves
 * the reply. The redirect arrives either through the process-wide broker (deep link) or through a
 * loopback server; both put their outcome into a ResultSlot, where the flow waits. A random state
 * ties a redirect to its sign-in, so the slot must exist before the URL is handed out.
 */
#include "mcp/oauth_flow.h"

#include <algorithm>

#include "core/base64.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "core/random.h"
#include "core/record_impl.h"
#include "mcp/oauth_client.h"
#include "mcp/oauth_discovery.h"
#include "mcp/oauth_guard.h"
#include "mcp/urls.h"
#include "net/http_server.h"

// Pairs with the QUILLMAR_EXTERN_RECORD lines at the end of oauth_flow.h.
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::InitiateMCPOAuthParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::InitiateMCPOAuthOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPOAuthCallbackParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPOAuthCallbackOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::DeleteMCPSecretsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::DeleteMCPSecretsOutput);

namespace quillmar::mcp {

using core::Error;
using core::Fail;

namespace {

// Compared by deliver with scheme, host and path only, so the query plays no part, but a trailing
// slash already makes a link fail to match.
constexpr const char* kDeepLink = "quillmar://oauth/callback";

// Returns the first value of name, decoded: "a%2Fb+c" gives "a/b c", and "a=1&a=2" gives "1" for
// a. Keys are compared without decoding. A missing parameter and an empty one both give "", so
// callers can't tell them apart.
std::string QueryParam(const std::string& rawQuery, const std::string& name) {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = part.find('=');
    std::string key(part.substr(0, eq));
    if (key != name) continue;
    std::string val = eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    std::string out;
    for (size_t i = 0; i < val.size(); ++i) {
      if (val[i] == '+') {
        // Both hex digits must exist and be valid before stoi runs, since it throws on text such
        // as "zz". A broken escape falls through and is copied as it stands.
        out += ' ';
      } else if (val[i] == '%' && i + 2 < val.size() && std::isxdigit(static_cast<unsigned char>(val[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(val[i + 2]))) {
        out += static_cast<char>(std::stoi(val.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += val[i];
      }
    }
    return out;
  }
  return "";
}

// Falls back to the whole text when there is no host to show, so a hint always names something.
std::string HostOf(const std::string& url) {
  auto u = ParseURLReference(url);
  return u && !u->host.empty() ? u->host : url;
}

// Leaves the error untouched when NetworkHint has nothing to say about its kind.
Error WithHint(const Error& err, const std::string& url) {
  std::string hint = NetworkHint(err, url);
  return hint.empty() ? err : Error::Wrap(err, hint);
}

// Tries the servers named by the protected-resource metadata in their order, then the server's own
// origin; the first that yields metadata wins. Failing to get the resource metadata isn't fatal:
// the origin is then the one candidate.
core::Result<AuthServerMeta> ResolveAuthServerMeta(const core::Context& ctx, net::HTTPClient& client,
                                                   const std::string& serverURL, const std::string& origin) {
  std::vector<std::string> candidates;
  std::vector<Error> notes;
  auto prm = GetProtectedResourceMetadataFromID(ctx, serverURL, client);
  if (prm) {
    candidates = prm->authorizationServers;
  } else {
    notes.push_back(Error::Wrap(WithHint(prm.error(), serverURL), "protected resource metadata"));
  }
  // The origin is added only if not already listed, so it is not queried twice.
  if (std::find(candidates.begin(), candidates.end(), origin) == candidates.end()) candidates.push_back(origin);
  for (const auto& c : candidates) {
    auto meta = GetAuthServerMeta(ctx, c, client);
    if (meta) return meta;
    notes.push_back(Error::Wrap(WithHint(meta.error(), c), "authorization server " + core::GoQuote(c)));
  }
  // Reports every failed attempt together, including the resource metadata failure, so the user
  // sees why each candidate was dropped.
  return Fail(Error::Join(notes));
}

// 32 random bytes make the state infeasible to guess; it is the key that matches a redirect to its
// sign-in, in the broker and in the loopback handler alike.
core::Result<std::string> RandomState() {
  auto b = core::RandomBytes(32);
  if (!b) return Fail(b.error());
  return core::Base64URL(*b);
}

}  // namespace

// An empty result means the failure isn't one of the network kinds listed here, and WithHint
// relies on that.
std::string NetworkHint(const Error& err, const std::string& url) {
  std::string name = HostOf(url);
  switch (net::ErrorKindOf(err)) {
    case net::HTTPErrorKind::TLSVerify:
      return name +
             " presented an untrusted TLS certificate \xe2\x80\x94 a DNS filter or proxy on this network may be "
             "intercepting it";
    case net::HTTPErrorKind::NameLookup: return "could not look up " + name + " \xe2\x80\x94 check this network's DNS";
    case net::HTTPErrorKind::Timeout:
      return name +
             " did not respond \xe2\x80\x94 it may be down, or blocked by a DNS filter or firewall on this network";
    case net::HTTPErrorKind::Network:
    case net::HTTPErrorKind::DialRefused:
      return "could not connect to " + name +
             " \xe2\x80\x94 it may be blocked by a DNS filter or firewall on this network";
    default: return "";
  }
}

// The order of this list decides, not the server's: {"client_secret_post", "none"} gives "none".
// With none of the three on offer the server's first entry is taken. An empty list gives
// "client_secret_basic", the default RFC 8414 sets for omitted metadata.
std::string ChooseAuthMethod(const std::vector<std::string>& supported) {
  for (const char* m : {"none", "client_secret_basic", "client_secret_post"})
    if (std::find(supported.begin(), supported.end(), m) != supported.end()) return m;
  if (!supported.empty()) return supported.front();
  return "client_secret_basic";
}

// The first result stands and is never cleared, so a repeated redirect can't replace a code the
// flow is already using.
bool ResultSlot::Offer(CallbackResult r) {
  std::lock_guard lk(mu_);
  if (value_) return false;
  value_ = std::move(r);
  cv_.notify_all();
  return true;
}

core::Result<std::string> ResultSlot::Wait(const core::Context& ctx) {
  // Taking mu_ before notifying keeps the wake-up from falling between the waiter's check of ctx
  // and its going to sleep, where it would be lost. lk is declared after wake, so the mutex is
  // released before wake is torn down.
  core::OnDoneScope wake(ctx, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return value_.has_value() || ctx.Done(); });
  // Looked at before ctx, so a result that arrives together with the timeout still counts.
  if (value_) {
    if (value_->err) return Fail(value_->err);
    return value_->code;
  }
  return Fail(ctx.Err());
}

// Returns the slot to wait on and a function that withdraws the registration. Registering a state
// again replaces the earlier slot.
std::pair<std::shared_ptr<ResultSlot>, std::function<void()>> OAuthCallbackBroker::Register(const std::string& state) {
  auto slot = std::make_shared<ResultSlot>();
  {
    std::lock_guard lk(mu_);
    pending_[state] = slot;
  }
  return {slot, [this, state, slot] {
            std::lock_guard lk(mu_);
            // Comparing the slot as well as the state keeps a late withdrawal from removing a
            // newer registration under the same state. After a delivery the entry is already gone
            // and this does nothing.
            auto it = pending_.find(state);
            if (it != pending_.end() && it->second == slot) pending_.erase(it);
          }};
}

// Hands a deep link to the sign-in waiting for its state. The status tells only whether a waiting
// flow was found: a link that carries a provider error still returns success here, and the error
// reaches the flow through its slot.
core::Status OAuthCallbackBroker::deliver(const std::string& rawURL) {
  auto u = ParseURLReference(rawURL);
  if (!u) return Fail(Error::Wrap(u.error(), "invalid OAuth callback URL"));
  std::string joined = u->scheme + "://" + u->host + u->path;
  if (joined != kDeepLink) return Fail("unexpected OAuth callback URL " + core::GoQuote(joined));
  std::string state = QueryParam(u->rawQuery, "state");
  if (state.empty()) return Fail("OAuth callback is missing the state parameter");
  std::shared_ptr<ResultSlot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(state);
    if (it == pending_.end()) return Fail("no pending OAuth flow matches the callback state");
    slot = it->second;
    // Erased on the first match, so a state works once; delivering the same link again fails with
    // "no pending OAuth flow". The copied pointer keeps the slot alive after the lock is dropped.
    pending_.erase(it);
  }
  std::string error = QueryParam(u->rawQuery, "error");
  std::string code = QueryParam(u->rawQuery, "code");
  CallbackResult r;
  // An error parameter takes precedence over a code.
  if (!error.empty()) {
    std::string desc = QueryParam(u->rawQuery, "error_description");
    r.err = Error::New("authorization failed: " + error + (desc.empty() ? "" : ": " + desc));
  } else if (!code.empty()) {
    r.code = code;
  } else {
    r.err = Error::New("no authorization code received");
  }
  slot->Offer(std::move(r));
  return {};
}

// Allocated once and never destroyed, so the withdrawal functions, which hold a plain pointer to
// the broker, stay valid through process exit.
OAuthCallbackBroker& CallbackBroker() {
  static OAuthCallbackBroker& b = *new OAuthCallbackBroker();
  return b;
}

// Binds the port, then serves on a thread of its own. The handler shares ownership of the slot and
// doesn't refer to the server object.
core::Result<std::unique_ptr<OAuthCallbackServer>> OAuthCallbackServer::Listen(const std::string& state, int port) {
  std::unique_ptr<OAuthCallbackServer> s(new OAuthCallbackServer());
  auto router = std::make_shared<net::Router>();
  auto slot = s->slot_;
  router->Handle("", "/callback", [slot, state](const net::Request& req, net::Response& resp) {
    // Any local program or page can reach this port: only a request that
    // carries this sign-in's state may decide it.
    if (req.QueryParam("state") != state) {
      resp.HttpError(400, "invalid state parameter");
      return;
    }
    std::string code = req.QueryParam("code");
    if (code.empty()) {
      // With the right state but no code, the sign-in ends with this error at once instead of
      // waiting for the timeout.
      slot->Offer({"", Error::New("no authorization code received")});
      return;  // an empty 200 answer
    }
    slot->Offer({code, {}});
    resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    resp.body = "Authorization successful. You can close this window.";
  });
  s->server_ = std::make_unique<net::Server>(router);
  auto bound = s->server_->Listen("127.0.0.1:" + std::to_string(port));
  if (!bound) return Fail(Error::Wrap(bound.error(), "failed to create listener"));
  // Built from the port actually bound, not the one asked for, since callbackPort defaults to 0
  // and the provider must redirect to the real one.
  s->callbackURI_ = "http://127.0.0.1:" + std::to_string(*bound) + "/callback";
  // The raw pointer is valid because Shutdown joins this thread before server_ is destroyed. A
  // serve failure goes into the slot so that the waiter wakes; if a result is already there, it is
  // dropped.
  s->serving_ = std::thread([srv = s->server_.get(), slot] {
    if (auto st = srv->Serve(); !st) slot->Offer({"", st.error()});
  });
  return s;
}

// May be called repeatedly: GetCodeAndShutdown, the flow's cleanup and the destructor all do. The
// thread is joined once, and joinable is false when Listen failed before starting it.
void OAuthCallbackServer::Shutdown() {
  if (server_) (void)server_->Shutdown(std::chrono::milliseconds(2000));
  if (serving_.joinable()) serving_.join();
}

OAuthCallbackServer::~OAuthCallbackServer() { Shutdown(); }

core::Result<std::string> OAuthCallbackServer::GetCodeAndShutdown(const core::Context& ctx) {
  auto code = slot_->Wait(ctx);
  Shutdown();
  return code;
}

// Each step returns on failure with its own prefix, and nothing is stored until the token exchange
// has succeeded.
core::Status RunMCPOAuthFlow(const core::Context& ctx, const MCPOAuthFlowInput& in) {
  auto target = ParseRequestURI(in.serverURL);
  if (!target) return Fail(Error::Wrap(target.error(), "invalid server URL"));
  std::string origin = target->scheme + "://" + target->host;
  auto client = OAuthHTTPClient();

  auto meta = ResolveAuthServerMeta(ctx, *client, in.serverURL, origin);
  if (!meta) return Fail(Error::Wrap(meta.error(), "resolve auth server metadata"));
  // Endpoints come from remote metadata, so they are checked before any of them is contacted or
  // opened. An empty one passes, which lets the registration endpoint be absent.
  if (auto s = checkOAuthEndpointURLString(meta->authorizationEndpoint, "authorization endpoint"); !s) return s;
  if (auto s = checkOAuthEndpointURLString(meta->tokenEndpoint, "token endpoint"); !s) return s;
  if (auto s = checkOAuthEndpointURLString(meta->registrationEndpoint, "registration endpoint"); !s) return s;
  if (in.clientID.empty() && meta->registrationEndpoint.empty())
    return Fail("the OAuth provider for " + target->host +
                " does not support Dynamic Client Registration, so Quillmar cannot sign in to it: connect with a "
                "bearer token instead");

  auto state = RandomState();
  if (!state) return Fail(state.error());

  std::string redirect;
  std::shared_ptr<ResultSlot> deepSlot;
  std::function<void()> unregister;
  std::unique_ptr<OAuthCallbackServer> loopback;
  // Holds references, so it sees whatever is assigned below. Declared after both variables, it
  // runs before they are destroyed, on every return path.
  struct Cleanup {
    std::function<void()>& unregister;
    std::unique_ptr<OAuthCallbackServer>& loopback;
    ~Cleanup() {
      if (unregister) unregister();
      if (loopback) loopback->Shutdown();
    }
  } cleanup{unregister, loopback};
  // The redirect is prepared before registration because its URI is part of the registration body,
  // and before the URL goes out so that a quick answer finds its slot.
  if (!in.redirectURI.empty()) {
    std::tie(deepSlot, unregister) = CallbackBroker().Register(*state);
    redirect = in.redirectURI;
  } else {
    auto srv = OAuthCallbackServer::Listen(*state, in.callbackPort);
    if (!srv) return Fail(Error::Wrap(srv.error(), "start callback server"));
    loopback = std::move(*srv);
    redirect = loopback->callbackURI();
  }

  std::string scope;
  // Joined with single spaces: {"read", "write"} becomes "read write".
  for (const auto& s : in.scopes) scope += (scope.empty() ? "" : " ") + s;
  OAuthConfig config;
  // Stays "none" for a client ID supplied by the caller; registration overwrites it through the
  // lambda's capture, and authStyle below depends on it.
  std::string method = "none";
  if (!in.clientID.empty()) {
    config.clientID = in.clientID;
  } else {
    auto reg = [&]() -> core::Result<ClientRegistrationResponse> {
      if (auto s = checkOAuthEndpointURLString(meta->registrationEndpoint, "registration endpoint"); !s)
        return Fail(s.error());
      method = ChooseAuthMethod(meta->tokenEndpointAuthMethodsSupported);
      ClientRegistrationMetadata md;
      md.redirectURIs = {redirect};
      md.tokenEndpointAuthMethod = method;
      md.grantTypes = {"authorization_code"};
      // Without "refresh_token" a conforming server issues no refresh
      // token, and the sign-in would lapse at the first expiry.
      const auto& g = meta->grantTypesSupported;
      if (std::find(g.begin(), g.end(), "refresh_token") != g.end()) md.grantTypes.push_back("refresh_token");
      md.responseTypes = {"code"};
      md.clientName = "Quillmar Client";
      md.scope = scope;
      auto r = RegisterClient(ctx, meta->registrationEndpoint, md, *client);
      if (!r) return Fail(Error::Wrap(r.error(), "failed to register OAuth client"));
      return r;
    }();
    if (!reg) return Fail(Error::Wrap(reg.error(), "register OAuth client"));
    config.clientID = reg->clientID;
    config.clientSecret = reg->clientSecret;
  }
  config.authURL = meta->authorizationEndpoint;
  config.tokenURL = meta->tokenEndpoint;
  config.authStyle = method == "none" ? 1 : 0;

  // The verifier stays in this call until the exchange; only its S256 hash goes into the URL, so a
  // code caught on the way is of no use without it.
  auto verifier = GenerateVerifier();
  if (!verifier) return Fail(verifier.error());
  std::vector<std::pair<std::string, std::string>> params = {{"access_type", "offline"},
                                                             {"client_id", config.clientID},
                                                             {"code_challenge", S256Challenge(*verifier)},
                                                             {"code_challenge_method", "S256"},
                                                             {"redirect_uri", redirect},
                                                             {"response_type", "code"},
                                                             {"state", *state}};
  if (!scope.empty()) params.emplace_back("scope", scope);
  // An endpoint that already has a query, such as "/auth?aud=1", is extended with "&" so its own
  // parameters survive.
  std::string authURL =
      config.authURL + (config.authURL.find('?') == std::string::npos ? "?" : "&") + EncodeSortedQuery(params);
  if (in.onAuthURL) in.onAuthURL(authURL);

  // The wait for the user is cut loose from the request: its cancellation
  // and deadline do not end it; 600 seconds do.
  auto [waitCtx, cancelWait] = core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(600));
  struct CancelOnExit {
    core::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{cancelWait};
  // Exactly one of deepSlot and loopback is set, by the redirectURI branch above.
  auto code = deepSlot ? deepSlot->Wait(waitCtx) : loopback->GetCodeAndShutdown(waitCtx);
  if (!code) return Fail(Error::Wrap(code.error(), "OAuth callback"));

  // redirect_uri must repeat the value from the authorization request, or the server refuses the
  // code. waitCtx is used from here on too, so the 600 seconds also cover the exchange and the
  // save.
  auto token = RetrieveToken(waitCtx, *client, config,
                             {{"grant_type", "authorization_code"},
                              {"code", *code},
                              {"redirect_uri", redirect},
                              {"code_verifier", *verifier}});
  if (!token) return Fail(Error::Wrap(token.error(), "token exchange"));
  auto key = NewServerKey(in.serverURL, in.serverID);
  if (!key) return Fail(Error::Wrap(key.error(), "server key"));
  auto store = in.store ? in.store : NewKeyringSecretsServerStore();
  // Loaded first so that only the OAuth part is replaced and the server's other secrets are kept.
  // A load failure stops the flow, since saving then would overwrite secrets that couldn't be
  // read.
  auto existing = store->Load(waitCtx, *key);
  if (!existing) return Fail(Error::Wrap(existing.error(), "load existing secrets"));
  ServerSecrets secrets = existing->value_or(ServerSecrets{});
  secrets.oauth = OAuthDataFromReply(*token, config, "");
  if (auto s = store->Save(waitCtx, *key, secrets); !s) return Fail(Error::Wrap(s.error(), "store token"));
  return {};
}

}  // namespace quillmar::mcp
