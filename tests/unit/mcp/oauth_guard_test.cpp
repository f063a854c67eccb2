#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "mcp/oauth_client.h"
#include "mcp/oauth_guard.h"
#include "testing.h"

using namespace quillmar;
using namespace quillmar::mcp;
using mcptest::MapKeychain;

TEST(OAuthGuard, PublicAddressTable) {
  struct {
    const char* ip;
    bool pub;
  } cases[] = {
      {"127.0.0.1", false},         {"10.1.2.3", false},    {"169.254.169.254", false},
      {"100.64.0.1", false},        {"fd00::1", false},     {"::ffff:192.168.1.1", false},
      {"0.0.0.0", false},           {"::", false},          {"::1", false},
      {"172.31.255.255", false},    {"224.0.0.251", false}, {"ff02::1", false},
      {"192.0.0.8", false},         {"198.19.0.1", false},  {"255.255.255.255", false},
      {"64:ff9b:1::1", false},      {"fe80::1", false},     {"203.0.113.5", true},
      {"192.0.2.1", true},          {"2001:db8::1", true},  {"172.32.0.1", true},
      {"100.128.0.1", true},        {"64:ff9b::1", true},   {"8.8.8.8", true},
      {"::ffff:203.0.113.7", true}, {"not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPublicAddr(c.ip), c.pub) << c.ip;
}

TEST(OAuthGuard, ResolvedAddressCheck) {
  struct {
    const char* address;
    const char* error;  // "" passes
  } cases[] = {
      {"203.0.113.7:443", ""},
      {"[2001:db8::1]:443", ""},
      {"127.0.0.1:443", "OAuth endpoint resolves to non-public address 127.0.0.1"},
      {"[::ffff:10.0.0.1]:443", "OAuth endpoint resolves to non-public address 10.0.0.1"},
      {"[fd00::1]:8443", "OAuth endpoint resolves to non-public address fd00::1"},
      {"example.com:443", "OAuth endpoint address \"example.com\" is not an IP"},
      {"203.0.113.7",
       "OAuth endpoint address \"203.0.113.7\" is malformed: address 203.0.113.7: missing port in address"},
  };
  for (const auto& c : cases) {
    auto s = checkResolvedAddress(c.address);
    if (*c.error == 0) {
      EXPECT_TRUE(s) << c.address << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.address;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(OAuthGuard, EndpointChecks) {
  EXPECT_TRUE(checkOAuthEndpointURL("HTTPS://auth.example.com/token"));
  EXPECT_TRUE(checkOAuthEndpointURLString("", "token"));
  auto http = checkOAuthEndpointURLString("http://auth.example.com/token", "token");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().text(), "token: OAuth endpoint http://auth.example.com/token must use https");
  auto secret = checkOAuthEndpointURL("http://user:pw@auth.example.com/x");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text(), "OAuth endpoint http://user:xxxxx@auth.example.com/x must use https");
}

TEST(OAuthGuard, RedirectRule) {
  auto policy = OAuthRedirectPolicy();
  std::vector<net::HTTPRequest> via;
  net::HTTPRequest next;
  next.url = "https://a.example/";
  // The first and three redirects made: a fourth redirect is followed.
  for (int i = 0; i < 4; ++i) {
    via.push_back(next);
    EXPECT_TRUE(policy(next, via)) << i;
  }
  via.push_back(next);
  auto fifth = policy(next, via);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().text(), "too many redirects (5) during OAuth flow");
  net::HTTPRequest plainNext;
  plainNext.url = "http://a.example/";
  auto plain = policy(plainNext, {next});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "OAuth endpoint http://a.example/ must use https");
}

namespace {

net::HTTPRequest Req(std::string method, std::string url, std::string body = "") {
  net::HTTPRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// A token endpoint in memory: counts requests and answers each with a
// fresh token.
class FakeTokenEndpoint : public net::HTTPClient {
 public:
  core::Result<net::HTTPResponse> Do(const core::Context&, const net::HTTPRequest& req) override {
    int n = ++requests;
    {
      std::lock_guard lk(mu);
      bodies.push_back(req.body);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (refuse)
      return net::HTTPResponse{400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})", req.url};
    std::string body = R"({"access_token":"fresh-)" + std::to_string(n) +
                       R"(","token_type":"Bearer","expires_in":3600)" +
                       (withRefresh ? R"(,"refresh_token":"r2"})" : "}");
    return net::HTTPResponse{200, {{"Content-Type", "application/json; charset=utf-8"}}, body, req.url};
  }
  std::atomic<int> requests{0};
  bool withRefresh = false;
  bool refuse = false;
  std::mutex mu;
  std::vector<std::string> bodies;
};

struct TokenFixture {
  std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
  std::shared_ptr<SecretsServerStore> store = NewKeyringSecretsServerStore(keychain);
  std::shared_ptr<FakeTokenEndpoint> endpoint = std::make_shared<FakeTokenEndpoint>();
  const std::string url = "https://mcp.example.com/mcp";
  TokenFixture() {
    SetOAuthHTTPClientForTest([ep = endpoint] { return ep; });
  }
  ~TokenFixture() { SetOAuthHTTPClientForTest(nullptr); }
  void Store(std::string access, std::string refresh, std::optional<std::chrono::seconds> expiresIn) {
    ServerSecrets s;
    s.metadata = {{"kept", "yes"}};
    OAuthData d;
    d.accessToken = std::move(access);
    d.refreshToken = std::move(refresh);
    if (expiresIn) d.expiry = OAuthTime::Local(std::chrono::system_clock::now() + *expiresIn);
    d.config = {.clientID = "cid",
                .clientSecret = "",
                .authURL = "https://as.example/auth",
                .tokenURL = "https://as.example/token",
                .authStyle = 1};
    s.oauth = d;
    ASSERT_TRUE(store->Save(core::Context(), url, s));
  }
  ServerSecrets Stored() {
    auto s = store->Load(core::Context(), url);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : ServerSecrets{};
  }
};

}  // namespace

TEST(ResolveAccessToken, WhenToRefresh) {
  struct {
    const char* name;
    std::string access, refresh;
    std::optional<std::chrono::seconds> expiresIn;
    std::string want;  // the token, or the error text
    int refreshes;
  } cases[] = {
      {"zero expiry is good for ever", "a1", "r1", std::nullopt, "a1", 0},
      {"a minute left is good", "a1", "r1", std::chrono::seconds(60), "a1", 0},
      {"five seconds left refreshes", "a1", "r1", std::chrono::seconds(5), "fresh-1", 1},
      {"empty access token refreshes", "", "r1", std::nullopt, "fresh-1", 1},
      {"expired without refresh token", "a1", "", std::chrono::seconds(-5),
       "mcp: server requires OAuth authentication: token expired and no refresh token available", 0},
  };
  for (const auto& c : cases) {
    TokenFixture f;
    f.Store(c.access, c.refresh, c.expiresIn);
    auto tok = ResolveAccessToken(core::Context(), f.store, f.url, "srv");
    if (c.want.rfind("mcp:", 0) == 0) {
      ASSERT_FALSE(tok) << c.name;
      EXPECT_EQ(tok.error().text(), c.want) << c.name;
      EXPECT_TRUE(tok.error().Is(ErrServerRequiresOAuth())) << c.name;
    } else {
      ASSERT_TRUE(tok) << c.name << ": " << tok.error().text();
      EXPECT_EQ(*tok, c.want) << c.name;
    }
    EXPECT_EQ(f.endpoint->requests.load(), c.refreshes) << c.name;
    if (c.refreshes) {
      auto saved = f.Stored();
      ASSERT_TRUE(saved.oauth);
      EXPECT_EQ(saved.oauth->accessToken, "fresh-1") << c.name;
      EXPECT_EQ(saved.oauth->refreshToken, "r1") << c.name << ": a reply without refresh_token keeps the old one";
      EXPECT_EQ(saved.metadata.at("kept"), "yes") << c.name;
      EXPECT_NE(f.endpoint->bodies[0].find("grant_type=refresh_token&refresh_token=r1&client_id=cid"),
                std::string::npos)
          << f.endpoint->bodies[0];
    }
  }
}

TEST(ResolveAccessToken, Failures) {
  TokenFixture f;
  auto none = ResolveAccessToken(core::Context(), f.store, f.url, "srv");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "mcp: server requires OAuth authentication");
  EXPECT_FALSE(HasStoredOAuthToken(core::Context(), f.store, f.url, "srv"));

  auto bad = ResolveAccessToken(core::Context(), f.store, "relative/path", "srv");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrServerRequiresOAuth()));
  EXPECT_EQ(bad.error().text().rfind("mcp: bad server key: invalid server URL: ", 0), 0u) << bad.error().text();

  f.Store("a1", "r1", std::chrono::seconds(-60));
  f.endpoint->refuse = true;
  auto refused = ResolveAccessToken(core::Context(), f.store, f.url, "srv");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrServerRequiresOAuth()));
  EXPECT_EQ(
      refused.error().text().rfind("mcp: server requires OAuth authentication: token refresh failed: oauth2: ", 0), 0u)
      << refused.error().text();
  EXPECT_EQ(f.Stored().oauth->accessToken, "a1") << "a failed refresh leaves the item as it was";
  // An expired, unrefreshable item still counts as stored.
  EXPECT_TRUE(HasStoredOAuthToken(core::Context(), f.store, f.url, "srv"));

  f.keychain->failWith = "keychain locked";
  auto unreadable = ResolveAccessToken(core::Context(), f.store, f.url, "srv");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Is(ErrServerRequiresOAuth()));
  EXPECT_NE(unreadable.error().text().find(": load OAuth secrets: "), std::string::npos);
}

TEST(ResolveAccessToken, ConcurrentResolutionsShareOneRefresh) {
  TokenFixture f;
  f.endpoint->withRefresh = true;
  f.Store("old", "r1", std::chrono::seconds(-1));
  std::vector<std::string> got(6);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i)
    ts.emplace_back([&, i] {
      auto t = ResolveAccessToken(core::Context(), f.store, f.url, "srv");
      got[i] = t ? *t : t.error().text();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(f.endpoint->requests.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "fresh-1");
  EXPECT_EQ(f.Stored().oauth->refreshToken, "r2");
}

TEST(ResolveAccessToken, CancelledCallerStillSavesTheRefresh) {
  TokenFixture f;
  f.Store("old", "r1", std::chrono::seconds(-1));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // The endpoint answers after 50 ms; cancel while the save is pending is
  // not observable here, so cancel right after the reply: the save uses a
  // context detached from the caller's.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    c();
  });
  auto tok = ResolveAccessToken(ctx, f.store, f.url, "srv");
  t.join();
  ASSERT_TRUE(tok) << tok.error().text();
  EXPECT_EQ(f.Stored().oauth->accessToken, "fresh-1");
}

TEST(OAuthClient, PKCEAndTokenReplies) {
  // RFC 7636 appendix B.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto v = GenerateVerifier();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 43u);
  auto form =
      ParseTokenReply("application/x-www-form-urlencoded", "access_token=a%2Bb&token_type=bearer&expires_in=60");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->accessToken, "a+b");
  EXPECT_EQ(form->expiresIn, 60);
  auto json = ParseTokenReply("application/json", R"({"access_token":"x","expires_in":"120","refresh_token":"r"})");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->expiresIn, 120);
  EXPECT_EQ(json->refreshToken, "r");
  EXPECT_FALSE(ParseTokenReply("application/json", R"({"token_type":"bearer"})"));
  EXPECT_EQ(EncodeSortedQuery({{"state", "s"}, {"client_id", "c d"}, {"code_challenge", "x"}}),
            "client_id=c+d&code_challenge=x&state=s");
}

TEST(OAuthGuard, LoopbackDialRefusedBeforeAnyByte) {
  // A listener on loopback that never sees a connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/token";

  auto client = newOAuthHTTPClient(std::chrono::seconds(5));
  auto r = client->Do(core::Context(), Req("POST", url, "x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("OAuth endpoint resolves to non-public address 127.0.0.1"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(net::ErrorKindOf(r.error()), net::HTTPErrorKind::DialRefused);
  // Nothing is waiting to be accepted.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);
  ::close(fd);
}
