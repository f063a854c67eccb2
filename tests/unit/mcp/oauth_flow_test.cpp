/*
 * Tests MCP sign-in from discovery to token refresh with no outside server. FakeOAuthPeer answers
 * the metadata, registration and token requests, while the redirect travels over real HTTP to the
 * flow's listener on 127.0.0.1. FlowFixture installs the peer, and the onAuthURL callback plays
 * the browser by starting a thread that calls the redirect URI. The other tests take the URL
 * builders, reply parsing, domain comparison and callback broker on their own.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "mcp/oauth_client.h"
#include "mcp/oauth_discovery.h"
#include "mcp/oauth_flow.h"
#include "mcp/oauth_guard.h"
#include "testing.h"

using namespace quillmar;
using namespace quillmar::mcp;
using mcptest::MapKeychain;

namespace {

// Splits a URL's query into a map, decoding the values but not the names. A repeated name keeps
// its last value, and a URL without '?' gives an empty map. "?code=a%20b&state=x" yields code "a
// b" and state "x".
std::map<std::string, std::string> Query(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  size_t i = 0;
  while (i <= rest.size()) {
    auto amp = rest.find('&', i);
    std::string part = rest.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    auto eq = part.find('=');
    // Without '=' the find returns npos, and npos + 1 wraps to 0, so a bare "flag" becomes its own
    // value.
    std::string v = part.substr(eq + 1);
    std::string dec;
    for (size_t k = 0; k < v.size(); ++k) {
      // An escape needs two characters after the '%': in "%41" k + 2 is 2, below the size 3, and
      // gives 'A'. A cut-off "%4" is copied as it stands.
      if (v[k] == '%' && k + 2 < v.size()) {
        dec += static_cast<char>(std::stoi(v.substr(k + 1, 2), nullptr, 16));
        k += 2;
      } else {
        dec += v[k] == '+' ? ' ' : v[k];
      }
    }
    out[part.substr(0, eq)] = dec;
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  return out;
}

// An MCP server's metadata and its authorization server, in memory.
class FakeOAuthPeer : public net::HTTPClient {
 public:
  core::Result<net::HTTPResponse> Do(const core::Context&, const net::HTTPRequest& req) override {
    std::lock_guard lk(mu);
    requests.push_back(req.method + " " + req.url);
    auto json = [&](int status, core::Json body) {
      net::HTTPResponse r{status, {{"Content-Type", "application/json"}}, body.dump(), req.url};
      if (req.onBody) {
        (void)req.onBody(r.body);
        r.body.clear();
      }
      return r;
    };
    if (req.url == "https://mcp.example.com/.well-known/oauth-protected-resource/mcp") {
      if (noResourceMetadata) return json(404, {});
      return json(200, {{"resource", "https://mcp.example.com/mcp"}, {"authorization_servers", authServers}});
    }
    // This 404 makes discovery go on to the OpenID configuration, where the peer does serve its
    // metadata.
    if (req.url == "https://auth.example.com/.well-known/oauth-authorization-server") return json(404, {});
    if (req.url == "https://auth.example.com/.well-known/openid-configuration") {
      core::Json meta = {{"issuer", "https://auth.example.com"},
                         {"authorization_endpoint", "https://auth.example.com/auth?tenant=1"},
                         {"token_endpoint", "https://auth.example.com/token"},
                         {"grant_types_supported", {"authorization_code", "refresh_token"}},
                         {"token_endpoint_auth_methods_supported", {"client_secret_post", "none"}},
                         {"code_challenge_methods_supported", {"S256"}}};
      if (withRegistration) meta["registration_endpoint"] = "https://auth.example.com/reg";
      return json(200, meta);
    }
    if (req.url == "https://auth.example.com/reg") {
      registration = core::Json::parse(req.body);
      return json(201, {{"client_id", "dyn-1"}});
    }
    if (req.url == "https://auth.example.com/token") {
      // A form body is encoded like a query, so a leading '?' is enough for Query to parse it.
      auto form = Query("?" + req.body);
      tokenForms.push_back(form);
      if (form["grant_type"] == "authorization_code") {
        // The PKCE check: the verifier sent with the code must hash to the challenge taken from
        // the authorization URL. A test that completes a sign-in therefore has to set challenge
        // before the code is exchanged.
        if (S256Challenge(form["code_verifier"]) != challenge || form["code"] != "the-code")
          return json(400, {{"error", "invalid_grant"}});
        // A lifetime of one second makes at1 due for refresh at its next use, without the test
        // having to sleep.
        return json(200,
                    {{"access_token", "at1"}, {"token_type", "Bearer"}, {"refresh_token", "rt1"}, {"expires_in", 1}});
      }
      return json(200, {{"access_token", "at2"}, {"token_type", "Bearer"}, {"expires_in", 3600}});
    }
    return json(404, {});
  }
  std::mutex mu;
  std::vector<std::string> requests;
  core::Json authServers = {"https://auth.example.com"};
  bool noResourceMetadata = false;
  bool withRegistration = true;
  core::Json registration;
  std::string challenge;
  std::vector<std::map<std::string, std::string>> tokenForms;
};

// Members are initialised before the constructor body runs, so peer exists when the client factory
// captures it. The destructor clears the factory, which keeps later tests from reaching this peer.
struct FlowFixture {
  std::shared_ptr<FakeOAuthPeer> peer = std::make_shared<FakeOAuthPeer>();
  std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
  std::shared_ptr<SecretsServerStore> store = NewKeyringSecretsServerStore(keychain);
  FlowFixture() {
    SetOAuthHTTPClientForTest([p = peer] { return p; });
  }
  ~FlowFixture() { SetOAuthHTTPClientForTest(nullptr); }
  MCPOAuthFlowInput Input() {
    MCPOAuthFlowInput in;
    in.serverURL = "https://mcp.example.com/mcp";
    in.serverID = "srv";
    in.store = store;
    return in;
  }
};

// Uses the default client rather than the fake, because the redirect must reach the flow's real
// loopback listener. A transport failure gives -1, which equals no expected status.
int Get(const std::string& url) {
  net::HTTPRequest req;
  req.url = url;
  auto r = net::DefaultHTTPClient()->Do(core::Context(), req);
  return r ? r->status : -1;
}

}  // namespace

TEST(OAuthFlow, LoopbackSignInThenRefresh) {
  FlowFixture f;
  auto in = f.Input();
  std::string authURL;
  std::thread browser;
  in.onAuthURL = [&](const std::string& url) {
    authURL = url;
    auto q = Query(url);
    f.peer->challenge = q["code_challenge"];
    // The requests run on their own thread so that onAuthURL can return to the flow. q is copied
    // because the callback's local is gone by then.
    browser = std::thread([q] {
      std::string redirect = q.at("redirect_uri");
      // A stranger's request does not decide the sign-in.
      EXPECT_EQ(Get(redirect + "?code=evil&state=wrong"), 400);
      EXPECT_EQ(Get(redirect + "?code=evil"), 400);
      EXPECT_EQ(Get(redirect + "?code=the-code&state=" + q.at("state")), 200);
    });
  };
  auto s = RunMCPOAuthFlow(core::Context(), in);
  // Joined before the ASSERT: that macro returns from the test on failure, and destroying a
  // joinable std::thread terminates the process.
  browser.join();
  ASSERT_TRUE(s) << s.error().text();

  // The URL: the endpoint's own query, then the parameters sorted by name.
  ASSERT_EQ(
      authURL.rfind("https://auth.example.com/auth?tenant=1&access_type=offline&client_id=dyn-1&code_challenge=", 0),
      0u)
      << authURL;
  auto q = Query(authURL);
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["state"].size(), 43u);
  // A SHA-256 digest of 32 bytes takes 43 characters in unpadded base64url: 256 bits at 6 per
  // character, rounded up.
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q.count("scope"), 0u);
  EXPECT_EQ(q["redirect_uri"].rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(f.peer->registration["grant_types"], (core::Json{"authorization_code", "refresh_token"}));
  EXPECT_EQ(f.peer->registration["token_endpoint_auth_method"], "none");
  EXPECT_EQ(f.peer->registration["client_name"], "Quillmar Client");

  auto stored = f.store->Load(core::Context(), "https://mcp.example.com/mcp");
  ASSERT_TRUE(stored && *stored && (*stored)->oauth);
  const auto& d = *(*stored)->oauth;
  EXPECT_EQ(d.accessToken, "at1");
  EXPECT_EQ(d.refreshToken, "rt1");
  EXPECT_EQ(d.config.clientID, "dyn-1");
  EXPECT_EQ(d.config.authStyle, 1);
  EXPECT_EQ(d.config.tokenURL, "https://auth.example.com/token");

  // The token lives one second: the next use refreshes it with the
  // dynamically registered client.
  auto tok = ResolveAccessToken(core::Context(), f.store, "https://mcp.example.com/mcp", "srv");
  ASSERT_TRUE(tok) << tok.error().text();
  EXPECT_EQ(*tok, "at2");
  ASSERT_EQ(f.peer->tokenForms.size(), 2u);
  EXPECT_EQ(f.peer->tokenForms[1]["grant_type"], "refresh_token");
  EXPECT_EQ(f.peer->tokenForms[1]["client_id"], "dyn-1");
}

TEST(OAuthFlow, RefusalsBeforeAnyRedirect) {
  {
    FlowFixture f;
    // Leaves registration_endpoint out of the metadata. Input sets no client ID either, so the
    // flow has no client to name in an authorization URL.
    f.peer->withRegistration = false;
    auto in = f.Input();
    bool urlSent = false;
    in.onAuthURL = [&](const std::string&) { urlSent = true; };
    auto s = RunMCPOAuthFlow(core::Context(), in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(),
              "the OAuth provider for mcp.example.com does not support Dynamic Client Registration, so Quillmar cannot "
              "sign in to it: connect with a bearer token instead");
    EXPECT_FALSE(urlSent);
  }
  {
    // An http issuer is never asked; the server's own origin is tried after it.
    FlowFixture f;
    f.peer->authServers = {"http://auth.example.com"};
    auto s = RunMCPOAuthFlow(core::Context(), f.Input());
    ASSERT_FALSE(s);
    EXPECT_NE(
        s.error().text().find("authorization server \"http://auth.example.com\": failed to get auth server "
                              "metadata from \"http://auth.example.com\": authorization server metadata URL "
                              "\"http://auth.example.com/.well-known/oauth-authorization-server\" does not use HTTPS"),
        std::string::npos)
        << s.error().text();
    for (const auto& r : f.peer->requests) EXPECT_EQ(r.find("http://"), std::string::npos) << r;
    // The peer also answers 404 for metadata at the server's own origin, so that attempt fails too
    // and the one error reports both.
    EXPECT_NE(s.error().text().find("authorization server \"https://mcp.example.com\""), std::string::npos);
  }
}

// The well-known part goes between host and path, and the query stays last. Paths are cleaned:
// "/a//b/../c" becomes "/a/c", and a closing slash is dropped.
TEST(OAuthDiscovery, URLBuilders) {
  struct {
    const char* in;
    const char* want;
  } prm[] = {
      {"https://mcp.example.com/mcp/", "https://mcp.example.com/.well-known/oauth-protected-resource/mcp"},
      {"https://mcp.example.com", "https://mcp.example.com/.well-known/oauth-protected-resource"},
      {"https://mcp.example.com/a//b/../c?x=1", "https://mcp.example.com/.well-known/oauth-protected-resource/a/c?x=1"},
  };
  for (const auto& c : prm) EXPECT_EQ(*ProtectedResourceMetadataURL(c.in), c.want) << c.in;
  struct {
    const char* issuer;
    const char* want;
  } as[] = {
      {"https://as.example.com", "https://as.example.com/.well-known/oauth-authorization-server"},
      {"https://as.example.com/", "https://as.example.com/.well-known/oauth-authorization-server"},
      {"https://as.example.com/tenant/", "https://as.example.com/.well-known/oauth-authorization-server/tenant"},
      {"https://as.example.com/tenant?x=1", "https://as.example.com/.well-known/oauth-authorization-server/tenant?x=1"},
  };
  for (const auto& c : as)
    EXPECT_EQ(*AuthServerMetadataURL(c.issuer, "/.well-known/oauth-authorization-server"), c.want) << c.issuer;
}

namespace {

// Gives the same reply to every request, with the requested URL filled in. It works on a copy, so
// clearing the body after onBody leaves resp intact for another call.
class CannedClient : public net::HTTPClient {
 public:
  core::Result<net::HTTPResponse> Do(const core::Context&, const net::HTTPRequest& req) override {
    net::HTTPResponse r = resp;
    r.url = req.url;
    if (req.onBody) {
      (void)req.onBody(r.body);
      r.body.clear();
    }
    return r;
  }
  net::HTTPResponse resp;
};

}  // namespace

// Text after the first JSON value is tolerated, and so are content type parameters. The last body
// is valid JSON of 6 + 1100000 + 2 = 1100008 bytes, so its decoding error comes from the limit of
// 1048576 passed to getJSON.
TEST(OAuthDiscovery, GetJSONAndRegistrationReplies) {
  CannedClient c;
  struct {
    int status;
    const char* type;
    std::string body;
    const char* error;  // "" for success
  } json[] = {
      {200, "application/json; charset=utf-8", R"({"a":1} trailing)", ""},
      {200, "text/plain", "{}", "bad content type \"text/plain\""},
      {404, "application/json", "{}", "bad status 404 Not Found"},
      {200, "application/json", "{\"a\":\"" + std::string(1100000, 'x') + "\"}", "failed to decode oauth JSON: "},
  };
  for (const auto& t : json) {
    c.resp = {t.status, {{"Content-Type", t.type}}, t.body, ""};
    auto r = getJSON(core::Context(), c, "https://x.example/", 1048576);
    if (*t.error == 0) {
      EXPECT_TRUE(r) << t.type;
    } else {
      ASSERT_FALSE(r) << t.type;
      EXPECT_EQ(r.error().text().rfind(t.error, 0), 0u) << r.error().text();
    }
  }
  // A success status is not enough without a client_id. On failure a JSON error is quoted with its
  // description in parentheses, empty here, and a body that is not JSON is reported with the
  // status and its raw text.
  struct {
    int status;
    const char* body;
    const char* want;  // client id or error text
  } reg[] = {
      {201, R"({"client_id":"c1","client_id_issued_at":0})", "c1"},
      {200, R"({"client_secret":"s"})", "registration response is missing required 'client_id' field"},
      {400, R"({"error":"invalid_redirect_uri"})", "registration failed: invalid_redirect_uri ()"},
      {500, "boom", "registration failed with status 500 Internal Server Error: boom"},
  };
  for (const auto& t : reg) {
    c.resp = {t.status, {{"Content-Type", "application/json"}}, t.body, ""};
    auto r = RegisterClient(core::Context(), "https://as.example/reg", {}, c);
    EXPECT_EQ(r ? r->clientID : r.error().text(), t.want);
  }
  // c still holds the 500 reply, so this different text shows that the empty endpoint is refused
  // before that reply counts.
  EXPECT_EQ(RegisterClient(core::Context(), "", {}, c).error().text(), "registration_endpoint is required");
  // client_secret_basic wins although it is listed second, and it is also the default for an empty
  // list. A lone private_key_jwt is returned as it is.
  EXPECT_EQ(ChooseAuthMethod({"client_secret_post", "client_secret_basic"}), "client_secret_basic");
  EXPECT_EQ(ChooseAuthMethod({"private_key_jwt"}), "private_key_jwt");
  EXPECT_EQ(ChooseAuthMethod({}), "client_secret_basic");
}

// Hosts match on public suffix plus one label, whatever their case or port, but a differing scheme
// fails. Since co.uk is a suffix, example.co.uk is the registrable domain; localhost has none and
// does not match even itself. evil-example.com rules out a plain string suffix test.
TEST(OAuthDiscovery, SameRegistrableDomain) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://login.example.com", "https://auth.example.com/x", true},
      {"https://LOGIN.Example.com:8443", "https://example.com", true},
      {"http://login.example.com", "https://auth.example.com", false},
      {"https://a.github.io", "https://b.github.io", false},  // a public suffix of its own
      {"https://localhost", "https://localhost", false},
      {"https://example.co.uk", "https://auth.example.co.uk", true},
      {"https://evil-example.com", "https://example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameRegistrableDomain(c.a, c.b), c.same) << c.a << " " << c.b;
}

// Register ties a state to a slot, deliver finds the slot by the URL's state, and Wait reads the
// outcome. The refused URLs must leave st1 pending, because the same registration accepts a good
// one afterwards.
TEST(OAuthCallbackBroker, Deliver) {
  auto& broker = CallbackBroker();
  auto [slot, unregister] = broker.Register("st1");
  struct {
    const char* url;
    const char* error;
  } refused[] = {
      {"quillmar://oauth/callback/?state=st1&code=c", "unexpected OAuth callback URL \"quillmar://oauth/callback/\""},
      {"quillmar://oauth/callback?code=c", "OAuth callback is missing the state parameter"},
      {"quillmar://oauth/callback?state=other&code=c", "no pending OAuth flow matches the callback state"},
  };
  for (const auto& c : refused) {
    auto s = broker.deliver(c.url);
    ASSERT_FALSE(s) << c.url;
    EXPECT_EQ(s.error().text(), c.error);
  }
  // The scheme is compared without regard to case. This delivery uses up the state, so the repeat
  // below is refused although unregister has not run yet.
  EXPECT_TRUE(broker.deliver("QUILLMAR://oauth/callback?state=st1&code=abc"));
  auto again = broker.deliver("quillmar://oauth/callback?state=st1&code=abc");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "no pending OAuth flow matches the callback state");
  // Wait comes after the delivery, so the slot has to hold the code until it is asked for.
  auto code = slot->Wait(core::Context());
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "abc");
  unregister();

  auto [slot2, unregister2] = broker.Register("st2");
  // A provider's refusal still counts as delivered. The failure reaches the waiting side instead,
  // with the '+' in the description decoded to a space.
  EXPECT_TRUE(broker.deliver("quillmar://oauth/callback?state=st2&error=access_denied&error_description=no+way"));
  auto denied = slot2->Wait(core::Context());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "authorization failed: access_denied: no way");
  unregister2();
}

// A callback with the right state is final even without a code: the browser gets 200 and the flow
// ends in an error. A wrong or missing state gets 400 and leaves the sign-in waiting, as
// LoopbackSignInThenRefresh shows.
TEST(OAuthFlow, RightStateWithoutCodeEndsTheSignIn) {
  FlowFixture f;
  auto in = f.Input();
  std::thread browser;
  in.onAuthURL = [&](const std::string& url) {
    auto q = Query(url);
    browser = std::thread([q] { EXPECT_EQ(Get(q.at("redirect_uri") + "?state=" + q.at("state")), 200); });
  };
  auto s = RunMCPOAuthFlow(core::Context(), in);
  browser.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "OAuth callback: no authorization code received");
  auto stored = f.store->Load(core::Context(), "https://mcp.example.com/mcp");
  ASSERT_TRUE(stored);
  // The load itself succeeds; the empty optional is what says that no entry exists.
  EXPECT_FALSE(stored->has_value()) << "nothing is saved by a failed sign-in";
}
