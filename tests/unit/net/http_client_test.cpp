#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "net/http_server.h"
#include "support/loopback_http.h"
#include "support/self_signed.h"
#include "support/wait.h"

using namespace quillmar::core;
using quillmar::net::ErrUseLastResponse;
using quillmar::net::HTTPClientOptions;
using quillmar::net::HTTPHeaders;
using quillmar::net::HTTPRequest;
using quillmar::net::LimitRedirects;
using quillmar::net::NewHTTPClient;
using quillmar::net::RedirectPolicy;
using quillmar::net::SockaddrText;
namespace net = quillmar::net;
using namespace std::chrono_literals;
using testsupport::LoopbackHTTP;
using testsupport::RawRequest;
using testsupport::Response;

namespace {

HTTPRequest Req(std::string method, std::string url, std::string body = "", HTTPHeaders headers = {}) {
  HTTPRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

template <typename F>
HTTPClientOptions Opts(F set) {
  HTTPClientOptions o;
  set(o);
  return o;
}

// Routes of the test server.
std::optional<std::string> Routes(const RawRequest& r) {
  if (r.target == "/echo") {
    return Response(201, r.method + " " + r.body, "X-Seen-Auth: " + r.Header("X-Auth") + "\r\n");
  }
  if (r.target == "/big") return Response(200, std::string(5000, 'x'));
  if (r.target == "/hang") return std::nullopt;
  if (r.target == "/to-echo") return Response(302, "moved", "Location: /echo\r\n");
  if (r.target == "/keep-method") return Response(307, "", "Location: echo\r\n");
  if (r.target == "/loop") return Response(302, "", "Location: /loop\r\n");
  if (r.target == "/elsewhere")
    return Response(302, "", "Location: http://localhost:" + r.Header("X-Port") + "/echo\r\n");
  return Response(404, "not found");
}

// An answer of wantStatus with wantBody, or (wantStatus 0) an error whose
// text holds wantBody. True when an answer came as expected.
bool ExpectAnswer(const Result<net::HTTPResponse>& resp, int wantStatus, const std::string& wantBody) {
  if (wantStatus == 0) {
    EXPECT_FALSE(resp);
    if (!resp) {
      EXPECT_NE(resp.error().text().find(wantBody), std::string::npos) << resp.error().text();
    }
    return false;
  }
  EXPECT_TRUE(resp) << resp.error().text();
  if (!resp) return false;
  EXPECT_EQ(resp->status, wantStatus);
  EXPECT_EQ(resp->body, wantBody);
  return true;
}

TEST(HTTPClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  LoopbackHTTP srv(Routes);
  auto c = NewHTTPClient();
  auto resp = c->Do(Context(), Req("PUT", srv.URL("/echo"), "hello", {{"X-Auth", "k1"}}));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "PUT hello");
  EXPECT_EQ(resp->Header("x-seen-auth"), "k1");
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].Header("Expect"), "");  // no 100-continue round trip
  EXPECT_NE(srv.Requests()[0].Header("User-Agent").find("quillmar-helper/"), std::string::npos);

  auto notFound = c->Do(Context(), Req("GET", srv.URL("/nothing")));
  ASSERT_TRUE(notFound);  // a 404 is an answer, not an error
  EXPECT_EQ(notFound->status, 404);
}

TEST(HTTPClient, EndsWhenTheContextEndsOrTheTimeoutPasses) {
  LoopbackHTTP srv(Routes);
  {
    // Cancelled once the request waits for the answer.
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<Clock::rep> cancelledAt{0};
    std::thread later([c = cancel, &cancelledAt, &srv, caller = testsupport::ThreadId()] {
      // The server holds the request and the caller sleeps on the answer.
      testsupport::Eventually([&] { return srv.Connections() >= 1 && testsupport::Asleep(caller); });
      cancelledAt = Clock::now().time_since_epoch().count();
      c();
    });
    auto resp = NewHTTPClient()->Do(ctx, Req("POST", srv.URL("/hang"), "x"));
    later.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrCanceled()));
    EXPECT_EQ(resp.error().text(), "Post \"" + srv.URL("/hang") + "\": context canceled");
    // Woken at once, not at the next progress tick a second after the wait began.
    EXPECT_LT(Clock::now() - Clock::time_point(Clock::duration(cancelledAt.load())), 500ms);
  }
  {
    auto start = Clock::now();
    auto resp = NewHTTPClient(Opts([](auto& o) { o.timeout = 150ms; }))->Do(Context(), Req("GET", srv.URL("/hang")));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrDeadlineExceeded()));
    EXPECT_NE(resp.error().text().find("client timeout exceeded"), std::string::npos);
    EXPECT_LT(Clock::now() - start, 700ms);
  }
  {
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    auto resp = NewHTTPClient()->Do(ctx, Req("GET", srv.URL("/echo")));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrCanceled()));
    // The server may count the timed-out request's connection a little
    // after the client gave up on it; the ended context made none.
    EXPECT_TRUE(testsupport::Eventually([&] { return srv.Connections() >= 2; }));
    EXPECT_EQ(srv.Connections(), 2);
  }
}

TEST(HTTPClient, LimitsTheResponseBody) {
  LoopbackHTTP srv(Routes);
  auto small = NewHTTPClient(Opts([](auto& o) { o.maxBodyBytes = 1000; }))->Do(Context(), Req("GET", srv.URL("/big")));
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().text().find("response body exceeds 1000 bytes"), std::string::npos);

  size_t streamed = 0;
  HTTPRequest req = Req("GET", srv.URL("/big"));
  req.onBody = [&](std::string_view piece) -> Status {
    streamed += piece.size();
    return {};
  };
  auto ok = NewHTTPClient(Opts([](auto& o) { o.maxBodyBytes = 5000; }))->Do(Context(), req);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(streamed, 5000u);
  EXPECT_TRUE(ok->body.empty());

  req.onBody = [](std::string_view) -> Status { return Fail("disk full"); };
  auto failed = NewHTTPClient()->Do(Context(), req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Get \"" + srv.URL("/big") + "\": disk full");
}

TEST(HTTPClient, DialCheckRefusesAnAddressBeforeConnecting) {
  LoopbackHTTP srv(Routes);
  std::string seen;
  auto c = NewHTTPClient(Opts([&](auto& o) {
    o.dialCheck = [&](const sockaddr* a, socklen_t len) -> Status {
      seen = SockaddrText(a, len);
      return Fail("address " + seen + " is not allowed");
    };
  }));
  auto resp = c->Do(Context(), Req("GET", srv.URL("/echo")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(seen, "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_NE(resp.error().text().find("address 127.0.0.1:" + std::to_string(srv.port()) + " is not allowed"),
            std::string::npos);
  EXPECT_EQ(srv.Connections(), 0);
}

TEST(HTTPClient, RedirectsFollowOnlyThroughThePolicy) {
  LoopbackHTTP srv(Routes);
  std::string port = std::to_string(srv.port());
  struct Case {
    const char* name;
    RedirectPolicy policy;
    HTTPRequest req;
    int wantStatus;
    std::string wantBody;  // or the error text's tail when wantStatus is 0
  };
  std::vector<Case> cases = {
      {"not followed by default", nullptr, Req("POST", srv.URL("/to-echo"), "b"), 302, "moved"},
      {"302 turns POST into GET", LimitRedirects(3), Req("POST", srv.URL("/to-echo"), "b"), 201, "GET "},
      {"307 keeps method and body, relative Location", LimitRedirects(3), Req("POST", srv.URL("/keep-method"), "b"),
       201, "POST b"},
      {"a loop stops at the limit", LimitRedirects(3), Req("GET", srv.URL("/loop")), 0, "stopped after 3 redirects"},
      {"use last response",
       [](const HTTPRequest&, const std::vector<HTTPRequest>&) -> Status { return Fail(ErrUseLastResponse()); },
       Req("GET", srv.URL("/to-echo")), 302, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = NewHTTPClient(Opts([&](auto& o) { o.redirectPolicy = c.policy; }))->Do(Context(), c.req);
    ExpectAnswer(resp, c.wantStatus, c.wantBody);
  }

  // Credentials do not follow a redirect to another host.
  auto resp =
      NewHTTPClient(Opts([](auto& o) {
        o.redirectPolicy = LimitRedirects(3);
      }))->Do(Context(), Req("GET", srv.URL("/elsewhere"), "", {{"X-Port", port}, {"Authorization", "Bearer t"}}));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->url, "http://localhost:" + port + "/echo");
  auto reqs = srv.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[reqs.size() - 2].Header("Authorization"), "Bearer t");
  EXPECT_EQ(reqs.back().Header("Authorization"), "");
}

// A body made piece by piece: sent with its length, from the start again
// after a 307, dropped when a 302 turns the request into a GET, and a clear
// error when its source gives out early.
TEST(HTTPClient, SendsABodyMadePieceByPiece) {
  LoopbackHTTP srv(Routes);
  std::string body(300001, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  struct Case {
    const char* name;
    std::string path;
    int64_t endsAt;  // where the source stops giving bytes
    int wantStatus;
    std::string wantBody;  // or the error text's tail when wantStatus is 0
  };
  int64_t size = static_cast<int64_t>(body.size());
  std::vector<Case> cases = {
      {"whole", "/echo", size, 201, "POST " + body},
      {"307 sends it again", "/keep-method", size, 201, "POST " + body},
      {"302 drops it", "/to-echo", size, 201, "GET "},
      {"source ends early", "/echo", 70000, 0, "http: request body ended after 70000 of 300001 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest req = Req("POST", srv.URL(c.path));
    req.bodySize = size;
    std::vector<std::pair<int64_t, size_t>> calls;
    req.bodyAt = [&](int64_t offset, char* dst, size_t n) -> size_t {
      calls.emplace_back(offset, n);
      if (offset >= c.endsAt) return 0;
      n = std::min(n, static_cast<size_t>(c.endsAt - offset));
      std::memcpy(dst, body.data() + offset, n);
      return n;
    };
    size_t before = srv.Requests().size();
    auto resp = NewHTTPClient(Opts([](auto& o) { o.redirectPolicy = LimitRedirects(3); }))->Do(Context(), req);
    if (!ExpectAnswer(resp, c.wantStatus, c.wantBody)) continue;
    auto reqs = srv.Requests();
    ASSERT_GT(reqs.size(), before);
    EXPECT_EQ(reqs[before].Header("Content-Length"), std::to_string(size));
    EXPECT_EQ(reqs[before].Header("Transfer-Encoding"), "");
    EXPECT_EQ(reqs[before].Header("Expect"), "");
    // Each send of the body runs from 0 up without gaps.
    int64_t next = 0;
    for (auto [offset, n] : calls) {
      if (offset == 0) next = 0;
      EXPECT_EQ(offset, next);
      next = offset + static_cast<int64_t>(n);
    }
  }
}

TEST(HTTPClient, KeepsItsConnectionsAliveBetweenRequests) {
  // The server answers with the client's address: one port, one connection.
  auto router = std::make_shared<net::Router>();
  router->Handle("GET", "/peer", [](const net::Request& r, net::Response& w) { w.body = r.remoteAddress; });
  net::Server server(router);
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  std::thread serving([&] { (void)server.Serve(); });
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/peer";

  auto client = NewHTTPClient();
  auto first = client->Do(Context(), Req("GET", url));
  auto second = client->Do(Context(), Req("GET", url));
  auto elsewhere = NewHTTPClient()->Do(Context(), Req("GET", url));
  (void)server.Shutdown(2s);
  serving.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_EQ(second->body, first->body) << "the second request opened a new connection";
  EXPECT_NE(elsewhere->body, first->body) << "another client's connection was borrowed";
}

// A loopback TLS server answering "secret" with a self-signed certificate
// for 127.0.0.1 (dir + "/cert.pem").
struct SelfSignedServer {
  std::string dir = testsupport::TempDir();
  std::shared_ptr<net::Router> router = std::make_shared<net::Router>();
  net::Server server{router};
  std::thread serving;
  std::string url;

  // Empty when the server could not be started.
  std::string Start() {
    testsupport::Pem pem = testsupport::MakeSelfSigned(dir);
    if (pem.cert.empty()) return "openssl could not make a certificate";
    router->Handle("GET", "/", [](const net::Request&, net::Response& w) { w.body = "secret"; });
    if (auto st = server.SetTls(pem.cert, pem.key); !st) return st.error().text();
    auto port = server.Listen("127.0.0.1:0");
    if (!port) return port.error().text();
    serving = std::thread([this] { (void)server.Serve(); });
    url = "https://127.0.0.1:" + std::to_string(*port) + "/";
    return "";
  }
  ~SelfSignedServer() {
    if (serving.joinable()) {
      (void)server.Shutdown(2s);
      serving.join();
    }
    std::filesystem::remove_all(dir);
  }
};

TEST(HTTPClient, RefusesCertificatesNoTrustedAuthoritySigned) {
  // The client reads the system's CA store once and hands it to each TLS
  // connection; a self-signed certificate must still be refused, on the
  // connection that loads the store and on a later one that reuses it.
  SelfSignedServer tls;
  ASSERT_EQ(tls.Start(), "");
  auto client = NewHTTPClient();
  auto first = client->Do(Context(), Req("GET", tls.url));
  auto second = client->Do(Context(), Req("GET", tls.url));
  for (const auto* r : {&first, &second}) {
    ASSERT_FALSE(*r) << "answered: " << (*r)->body;
    EXPECT_NE(r->error().text().find("certificate"), std::string::npos) << r->error().text();
  }
}

// The roots named by SSL_CERT_FILE are read when the first TLS connection
// is set up and handed to every later one; a bundle that cannot be read
// fails the first connection with the same text as the later ones, which
// libcurl's own loading refuses.
TEST(HTTPClient, ReadsTheRootsOnceAtTheFirstTLSConnection) {
  SelfSignedServer tls;
  ASSERT_EQ(tls.Start(), "");
  const std::string& dir = tls.dir;
  const std::string& url = tls.url;
  struct {
    const char* name;
    std::string bundle;
    bool trusted;
  } cases[] = {
      {"the server's own certificate", dir + "/cert.pem", true},
      {"a bundle that does not exist", dir + "/missing.pem", false},
  };
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string before = saved ? saved : "";
  for (const auto& c : cases) {
    setenv("SSL_CERT_FILE", c.bundle.c_str(), 1);
    auto client = NewHTTPClient();
    // A request that ends before any TLS handshake changes nothing for the
    // ones after it.
    auto refused = client->Do(Context(), Req("GET", "https://127.0.0.1:1/"));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(net::ErrorKindOf(refused.error()), net::HTTPErrorKind::Network) << c.name;
    auto first = client->Do(Context(), Req("GET", url));
    auto second = client->Do(Context(), Req("GET", url));
    if (c.trusted) {
      for (const auto* r : {&first, &second}) {
        ASSERT_TRUE(*r) << c.name << ": " << r->error().text();
        EXPECT_EQ((*r)->body, "secret") << c.name;
      }
      continue;
    }
    ASSERT_FALSE(first) << c.name;
    ASSERT_FALSE(second) << c.name;
    EXPECT_NE(first.error().text().find("error setting certificate file: " + c.bundle), std::string::npos)
        << first.error().text();
    EXPECT_EQ(first.error().text(), second.error().text());
    EXPECT_EQ(net::ErrorKindOf(first.error()), net::ErrorKindOf(second.error()));
  }
  if (saved) setenv("SSL_CERT_FILE", before.c_str(), 1);
  else unsetenv("SSL_CERT_FILE");
}

TEST(HTTPClient, RefusesSchemesOtherThanHTTP) {
  auto resp = NewHTTPClient()->Do(Context(), Req("GET", "file:///etc/passwd"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text().rfind("Get \"file:///etc/passwd\": ", 0), 0u);
}

TEST(HTTPClient, UsesTheProxyFromTheEnvironment) {
  LoopbackHTTP proxy([](const RawRequest&) { return Response(200, "via proxy"); });
  setenv("http_proxy", proxy.URL("").c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto resp = NewHTTPClient()->Do(Context(), Req("GET", "http://upstream.invalid/path"));
  unsetenv("http_proxy");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://upstream.invalid/path");
}

}  // namespace

TEST(HTTPClient, CutsTheBodyAtTheLimitWhenAsked) {
  LoopbackHTTP srv(Routes);
  auto cut = NewHTTPClient(Opts([](auto& o) {
               o.maxBodyBytes = 1000;
               o.cutBodyAtLimit = true;
             }))->Do(Context(), Req("GET", srv.URL("/big")));
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(1000, 'x'));
  // A body within the limit is whole.
  auto whole = NewHTTPClient(Opts([](auto& o) {
                 o.maxBodyBytes = 5000;
                 o.cutBodyAtLimit = true;
               }))->Do(Context(), Req("GET", srv.URL("/big")));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 5000u);
}
