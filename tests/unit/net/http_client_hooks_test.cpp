// The client's hook on the final answer, early end of a body, and the
// response-header time-out.
#include <gtest/gtest.h>

#include <thread>

#include "net/http_client.h"
#include "support/loopback_http.h"

using namespace quillmar;
using namespace std::chrono_literals;
using testsupport::LoopbackHTTP;
using testsupport::RawRequest;
using testsupport::Response;

namespace {

// The hooks log into one list, so comparing it whole checks order as well as content. A hop that
// leaked through from /from would add an "answer 302" entry or a "body xyz" entry and fail the
// match.
TEST(HTTPClientHooks, FinalAnswerReachesHookBeforeBodyAndRedirectsDoNot) {
  LoopbackHTTP srv([&](const RawRequest& r) -> std::optional<std::string> {
    if (r.target == "/from")
      return "HTTP/1.1 302 X\r\nLocation: /to\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz";
    if (r.target == "/empty") return Response(204, "");
    return Response(200, "body", "X-Mark: yes\r\n");
  });
  net::HTTPClientOptions o;
  // Without a policy the client returns the 302 itself as the answer. /from needs one hop, well
  // under the limit.
  o.redirectPolicy = net::LimitRedirects(10);
  auto client = net::NewHTTPClient(o);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{"/from", 200, "body"}, Case{"/to", 200, "body"}, Case{"/empty", 204, ""}}) {
    std::vector<std::string> events;
    net::HTTPRequest req;
    req.url = srv.URL(c.path);
    req.onHeaders = [&](int status, const net::HTTPHeaders& h) -> core::Status {
      events.push_back("answer " + std::to_string(status) + " " + net::HeaderValue(h, "X-Mark"));
      return {};
    };
    req.onBody = [&](std::string_view d) -> core::Status {
      events.push_back("body " + std::string(d));
      return {};
    };
    auto resp = client->Do(core::Context(), req);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << c.path;
    // The /empty answer carries no X-Mark, so its header value is empty and the entry is "answer
    // 204 " with the trailing space kept.
    std::vector<std::string> want = {"answer " + std::to_string(c.status) + (c.status == 200 ? " yes" : " ")};
    // An empty body must not call onBody at all, so /empty expects a single event.
    if (!c.body.empty()) want.push_back("body " + c.body);
    EXPECT_EQ(events, want) << c.path;
  }
}

TEST(HTTPClientHooks, HookErrorEndsTheExchangeBeforeAnyBody) {
  // The answer has a body on purpose: with an empty one, sawBody would stay false whatever the
  // hook returned.
  LoopbackHTTP srv([&](const RawRequest&) -> std::optional<std::string> { return Response(404, "not here"); });
  bool sawBody = false;
  net::HTTPRequest req;
  req.url = srv.URL("/x");
  req.onHeaders = [](int status, const net::HTTPHeaders&) -> core::Status {
    return core::Fail("refused " + std::to_string(status));
  };
  req.onBody = [&](std::string_view) -> core::Status {
    sawBody = true;
    return {};
  };
  auto resp = net::NewHTTPClient()->Do(core::Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("refused 404"), std::string::npos) << resp.error().text();
  EXPECT_FALSE(sawBody);
}

TEST(HTTPClientHooks, StopBodyKeepsWhatWasReadAndSucceeds) {
  std::string big(1 << 20, 'a');
  LoopbackHTTP srv([&](const RawRequest&) -> std::optional<std::string> { return Response(200, big); });
  std::string kept;
  net::HTTPRequest req;
  req.url = srv.URL("/big");
  req.onBody = [&](std::string_view d) -> core::Status {
    // Takes only what is still missing: with 600 bytes kept, a 700-byte piece adds 400. kept never
    // passes 1000, so the unsigned subtraction cannot wrap.
    kept.append(d.substr(0, std::min<size_t>(d.size(), 1000 - kept.size())));
    // This particular error ends the transfer yet leaves Do successful; another error from onBody
    // would make Do fail.
    if (kept.size() >= 1000) return core::Fail(net::ErrStopBody());
    return {};
  };
  auto resp = net::NewHTTPClient()->Do(core::Context(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(kept.size(), 1000u);
}

TEST(HTTPClientHooks, ResponseHeaderTimeout) {
  // The listener holds the connection without answering.
  LoopbackHTTP srv([&](const RawRequest&) -> std::optional<std::string> { return std::nullopt; });
  net::HTTPClientOptions o;
  o.responseHeaderTimeout = 300ms;
  o.tcpKeepAlive = 30s;
  // The 10s deadline is a backstop that keeps the test from hanging if the 300ms header limit does
  // not fire.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 10s);
  net::HTTPRequest req;
  req.url = srv.URL("/slow");
  auto resp = net::NewHTTPClient(o)->Do(ctx, req);
  cancel();
  ASSERT_FALSE(resp);
  // An expired context would fail the request too, so the text is what shows which limit ended it.
  EXPECT_NE(resp.error().text().find("net/http: timeout awaiting response headers"), std::string::npos)
      << resp.error().text();
}

}  // namespace
