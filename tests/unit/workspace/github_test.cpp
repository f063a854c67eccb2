#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/loopback_http.h"
#include "workspace/github/github.h"
#include "workspace/github/server.h"

namespace gh = quillmar::workspace::github;
namespace net = quillmar::net;
using quillmar::core::Context;
using quillmar::core::Fail;
using quillmar::core::Json;
using quillmar::core::Result;
using quillmar::core::Status;

namespace {

// ---------------------------------------------------------------- remotes and hosts

TEST(GitHubRemote, ParsesTheRemoteForms) {
  struct Case {
    const char* text;
    std::optional<gh::repoRef> want;
  };
  const Case cases[] = {
      {"git@github.com:owner/repo.git", gh::repoRef{"github.com", "owner", "repo"}},
      {"git@github.com:owner/repo", gh::repoRef{"github.com", "owner", "repo"}},
      {"  https://github.com/owner/repo.git\n", gh::repoRef{"github.com", "owner", "repo"}},
      {"https://user:secret@GitHub.com/Owner/Repo.git", gh::repoRef{"github.com", "Owner", "Repo"}},
      {"ssh://git@ghe.corp.example:2222/team/tool.git", gh::repoRef{"ghe.corp.example:2222", "team", "tool"}},
      {"https://ghe.localhost:8443/owner/repo.git", gh::repoRef{"ghe.localhost:8443", "owner", "repo"}},
      {"https://github.com/owner/repo/tree/main", gh::repoRef{"github.com", "owner", "repo"}},
      {"https://github.com//owner/repo//", gh::repoRef{"github.com", "owner", "repo"}},
      // Only one ".git" comes off.
      {"https://github.com/owner/repo.git.git", gh::repoRef{"github.com", "owner", "repo.git"}},
      {"github.com:owner/repo.git", std::nullopt},
      {"/srv/git/repo.git", std::nullopt},
      {"https://github.com/owner", std::nullopt},
      {"https://github.com/owner/", std::nullopt},
      {"git@github.com", std::nullopt},
      {"https:///owner/repo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = gh::parseRemoteURL(c.text);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(GitHubRemote, SupportedHosts) {
  struct Case {
    const char* host;
    bool supported;
  };
  const Case cases[] = {
      {"github.com", true},     {"GitHub.COM", true},         {"github.corp.example", true},
      {"code-GITHUB.io", true}, {"ghe.localhost:8443", true}, {"GHE.example", true},
      {"gitlab.com", false},    {"myghe.example", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gh::isSupportedHost(c.host), c.supported) << c.host;
  EXPECT_EQ(gh::graphQLEndpoint(""), "https://api.github.com/graphql");
  EXPECT_EQ(gh::graphQLEndpoint("github.com"), "https://api.github.com/graphql");
  EXPECT_EQ(gh::graphQLEndpoint("ghe.localhost:8443"), "https://ghe.localhost:8443/api/graphql");
}

// ---------------------------------------------------------------- conversions

gh::gqlPR PR(const char* state, bool draft, const char* decision, std::optional<const char*> rollup) {
  gh::gqlPR pr;
  pr.number = 7;
  pr.title = "t";
  pr.url = "u";
  pr.state = state;
  pr.isDraft = draft;
  pr.reviewDecision = decision;
  pr.updatedAt = "2024-01-02T03:04:05Z";
  pr.comments.totalCount = 3;
  if (rollup) {
    gh::gqlCommitNode n;
    n.commit.statusCheckRollup = gh::gqlRollup{*rollup, {}};
    pr.commits.nodes.push_back(n);
  }
  return pr;
}

TEST(GitHubConvert, StatusStateChecksAndDecision) {
  struct Case {
    gh::gqlPR pr;
    const char* state;
    const char* checks;
    const char* decision;
  };
  const Case cases[] = {
      {PR("OPEN", false, "APPROVED", "SUCCESS"), "open", "success", "approved"},
      {PR("open", true, "review_required", "failure"), "draft", "failure", "review_required"},
      {PR("CLOSED", true, "CHANGES_REQUESTED", "ERROR"), "closed", "failure", "changes_requested"},
      {PR("MERGED", false, "DISMISSED", "PENDING"), "merged", "pending", ""},
      {PR("SOMETHING", false, "", "EXPECTED"), "open", "pending", ""},
      {PR("OPEN", false, "", "NEUTRAL"), "open", "none", ""},
      {PR("OPEN", false, "", std::nullopt), "open", "none", ""},
  };
  for (const auto& c : cases) {
    auto st = gh::convertStatus(c.pr);
    EXPECT_EQ(st.state, c.state) << c.pr.state;
    EXPECT_EQ(st.checks.status, c.checks) << c.pr.state;
    EXPECT_EQ(st.reviewDecision, c.decision) << c.pr.state;
    EXPECT_EQ(st.checks.total + st.checks.passed + st.checks.failed + st.checks.pending, 0);
    EXPECT_EQ(st.number, 7);
    EXPECT_EQ(st.commentCount, 3);
    EXPECT_EQ(st.updatedAt, "2024-01-02T03:04:05Z");
  }
}

TEST(GitHubConvert, ClassifiesChecks) {
  struct Case {
    const char *status, *conclusion, *state, *want;
  };
  const Case cases[] = {
      {"COMPLETED", "FAILURE", "", "failure"},
      {"COMPLETED", "cancelled", "", "failure"},
      {"COMPLETED", "TIMED_OUT", "", "failure"},
      {"COMPLETED", "ACTION_REQUIRED", "", "failure"},
      {"COMPLETED", "STARTUP_FAILURE", "", "failure"},
      {"COMPLETED", "SUCCESS", "", "success"},
      {"COMPLETED", "NEUTRAL", "", "success"},
      {"COMPLETED", "skipped", "", "success"},
      {"COMPLETED", "STALE", "", "pending"},
      {"COMPLETED", "", "", "success"},
      {"IN_PROGRESS", "", "", "pending"},
      {"queued", "", "FAILURE", "pending"},
      {"", "", "ERROR", "failure"},
      {"", "", "failure", "failure"},
      {"", "", "SUCCESS", "success"},
      {"", "", "PENDING", "pending"},
      {"", "", "", "pending"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gh::classifyCheck(c.status, c.conclusion, c.state), c.want)
        << c.status << "/" << c.conclusion << "/" << c.state;
  }
}

TEST(GitHubConvert, ReviewStates) {
  const std::pair<const char*, const char*> cases[] = {
      {"PENDING", "pending"},
      {"APPROVED", "approved"},
      {"COMMENTED", "commented"},
      {"DISMISSED", "dismissed"},
      {"CHANGES_REQUESTED", "changes_requested"},
      {"Some_New_State", "some_new_state"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gh::normalizeReviewState(in), want) << in;
}

TEST(GitHubConvert, DetailCountsChecksAndThreads) {
  gh::gqlPR pr = PR("OPEN", false, "APPROVED", "FAILURE");
  auto& contexts = pr.commits.nodes.front().commit.statusCheckRollup->contexts.nodes;
  contexts.push_back({"StatusContext", "", "", "", "", "ci/status", "SUCCESS", "https://ci/1"});
  contexts.push_back({"CheckRun", "build", "IN_PROGRESS", "", "https://ci/2", "", "", ""});
  contexts.push_back({"CheckRun", "lint", "COMPLETED", "TIMED_OUT", "https://ci/3", "", "", ""});
  contexts.push_back({"CheckRun", "docs", "COMPLETED", "", "https://ci/4", "", "", ""});
  pr.reviewThreads.nodes = {{{2}}, {{5}}};
  pr.reviews.nodes.push_back({{"rev"}, "CHANGES_REQUESTED", "b", "https://r", "2024-02-01T00:00:00Z"});
  pr.author.login = "alice";

  auto d = gh::convertDetail(pr);
  EXPECT_EQ(d.status.commentCount, 3 + 2 + 5);
  EXPECT_EQ(d.status.checks, (gh::GitHubChecks{"failure", 4, 2, 1, 1}));
  ASSERT_EQ(d.checkRuns.size(), 4u);
  EXPECT_EQ(d.checkRuns[0], (gh::GitHubCheckRun{"ci/status", "completed", "SUCCESS", "https://ci/1"}));
  EXPECT_EQ(d.checkRuns[1], (gh::GitHubCheckRun{"build", "IN_PROGRESS", "", "https://ci/2"}));
  ASSERT_EQ(d.reviews.size(), 1u);
  EXPECT_EQ(d.reviews[0].state, "changes_requested");
  EXPECT_EQ(d.reviews[0].createdAt, "2024-02-01T00:00:00Z");
  EXPECT_EQ(d.author, "alice");
  // The three lists are arrays even when empty.
  Json j = quillmar::core::ToJson(gh::convertDetail(gh::gqlPR{}));
  EXPECT_EQ(j["checkRuns"], Json::array());
  EXPECT_EQ(j["reviews"], Json::array());
  EXPECT_EQ(j["comments"], Json::array());
  EXPECT_EQ(j.begin().key(), "state");
}

// ---------------------------------------------------------------- image addresses

TEST(GitHubImages, AllowedAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://github.com/user-attachments/assets/x.png", true},
      {"https://private-user-images.githubusercontent.com/1/x.png?jwt=a", true},
      {"https://a.b.githubusercontent.com/x", true},
      {"http://github.com/user-attachments/assets/x.png", false},
      {"https://github.com/owner/repo/raw/main/x.png", false},
      {"https://github.com/user-attachmentsx/x.png", false},
      {"https://github.com.evil.example/user-attachments/x", false},
      {"https://githubusercontent.com/x", false},
      {"https://evilgithubusercontent.com/x", false},
      {"https://githubusercontent.com.evil.example/x", false},
      {"https://github.com@127.0.0.1/user-attachments/x", false},
      {"https://github.com\\@127.0.0.1/user-attachments/x", false},
      // The host is what follows "@" for the check and for the request alike.
      {"https://127.0.0.1\\@github.com/user-attachments/x", true},
      // Escapes in the host are decoded before the check, as they are for the request.
      {"https://github.com%2eevil.example/user-attachments/x", false},
      {"https://%67ithub.com/user-attachments/x", true},
      {"HTTPS://GitHub.COM/user-attachments/x", true},
      {"HTTPS://X.GITHUBUSERCONTENT.COM/x", true},
      {"https://github.com:8443/user-attachments/x", true},
      {"https://github.com/user-attachments/../owner/x", false},
      {"https://127.0.0.1/user-attachments/x", false},
      {"https://[::1]/x", false},
      {"github.com/user-attachments/x", false},
      {"https://git hub.com/user-attachments/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gh::allowedGithubImageURL(std::string(c.url)), c.allowed) << c.url;
}

TEST(GitHubImages, SendsTheAddressItChecked) {
  auto p = net::ParseURL("https://127.0.0.1\\@GitHub.com/user-attachments/a/../x.png");
  ASSERT_TRUE(p);
  EXPECT_TRUE(gh::allowedGithubImageURL(*p));
  EXPECT_EQ(p->url, "https://GitHub.com/user-attachments/x.png");
}

TEST(GitHubImages, EveryHopIsChecked) {
  auto policy = gh::imageRedirectPolicy();
  auto hop = [&](const std::string& url, size_t made) {
    net::HTTPRequest next;
    next.url = url;
    std::vector<net::HTTPRequest> via(made);
    return policy(next, via);
  };
  struct Case {
    const char* url;
    size_t made;
    bool followed;
  };
  const Case cases[] = {
      {"https://objects.githubusercontent.com/x.png", 1, true},
      {"https://github.com/user-attachments/y.png", 1, true},
      {"https://127.0.0.1:8443/x.png", 1, false},
      {"http://objects.githubusercontent.com/x.png", 1, false},
      {"https://github.com/owner/repo", 1, false},
      {"https://evil.example/x.png", 1, false},
      {"https://objects.githubusercontent.com/x.png", 10, true},
      {"https://objects.githubusercontent.com/x.png", 11, false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(hop(c.url, c.made)), c.followed) << c.url << " " << c.made;
}

// A proxy setting of the test process, restored afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GitHubImages, ConnectsOnlyToPublicAddressesOrTheProxy) {
  ScopedEnv a("https_proxy", nullptr), b("HTTPS_PROXY", nullptr), c("all_proxy", nullptr), d("ALL_PROXY", nullptr),
      e("no_proxy", nullptr), f("NO_PROXY", nullptr);
  testsupport::LoopbackHTTP srv([](const testsupport::RawRequest&) {
    return std::optional<std::string>(testsupport::Response(502, "no tunnel"));
  });
  auto client = gh::NewImageClient();
  net::HTTPRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x.png";
  auto refused = client->Do(Context(), req);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("is not public"), std::string::npos) << refused.error().text();
  EXPECT_EQ(srv.Connections(), 0);

  // Through the user's proxy the connection goes to the proxy, unchecked.
  ScopedEnv proxy("https_proxy", ("http://127.0.0.1:" + std::to_string(srv.port())).c_str());
  req.url = "https://objects.githubusercontent.com/x.png";
  auto viaProxy = client->Do(Context(), req);
  EXPECT_FALSE(viaProxy);  // the stand-in proxy refuses the tunnel
  EXPECT_EQ(srv.Connections(), 1);
  ASSERT_TRUE(srv.WaitRequests(1));
  EXPECT_EQ(srv.Requests().front().method, "CONNECT");
}

// ---------------------------------------------------------------- a scripted HTTP client

class FakeHTTP : public net::HTTPClient {
 public:
  Result<net::HTTPResponse> Do(const Context&, const net::HTTPRequest& req) override {
    std::lock_guard lk(mu);
    requests.push_back(req);
    if (answers.empty()) return Fail("no answer scripted");
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void Answer(int status, std::string body, net::HTTPHeaders headers = {}) {
    net::HTTPResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    answers.push_back(r);
  }
  std::mutex mu;
  std::vector<net::HTTPRequest> requests;
  std::deque<Result<net::HTTPResponse>> answers;
};

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + "pixels";

TEST(GitHubImages, FetchImageAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    bool ok;
    std::string type;  // of the data URI
  };
  const Case cases[] = {
      {"not found", 404, kPNG, "image/png", false, ""},
      {"html page", 200, "<!DOCTYPE html><html><body>sign in</body></html>", "text/html", false, ""},
      {"png as octets", 200, kPNG, "application/octet-stream", true, "image/png"},
      {"png without a type", 200, kPNG, "", true, "image/png"},
      {"type with parameters", 200, "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml; charset=utf-8", true,
       "image/svg+xml; charset=utf-8"},
      {"upper-case image type", 200, "GIF89a...", "IMAGE/GIF", true, "IMAGE/GIF"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeHTTP>();
    net::HTTPHeaders headers;
    if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
    fake->Answer(c.status, c.body, headers);
    gh::Server srv(gh::ServerOptions{.httpClient = fake, .imageClient = fake});
    auto out = srv.FetchImage(Context(), {"https://github.com/user-attachments/assets/x"});
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out->dataUri.rfind("data:" + c.type + ";base64,", 0), 0u) << c.name << ": " << out->dataUri;
    } else {
      EXPECT_EQ(out->dataUri, "") << c.name;
    }
  }
  // The base64 is standard, with padding.
  auto fake = std::make_shared<FakeHTTP>();
  fake->Answer(200, std::string("\x89PNG\r\n\x1a\n", 8) + "ab?", {{"Content-Type", "image/png"}});
  gh::Server srv(gh::ServerOptions{.imageClient = fake});
  auto out = srv.FetchImage(Context(), {"https://x.githubusercontent.com/x"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dataUri, "data:image/png;base64,iVBORw0KGgphYj8=");
  ASSERT_EQ(fake->requests.size(), 1u);
  EXPECT_EQ(net::HeaderValue(fake->requests[0].headers, "User-Agent"), "quillmar-corvel");
}

TEST(GitHubImages, RefusedAddressesSendNothing) {
  auto fake = std::make_shared<FakeHTTP>();
  gh::Server srv(gh::ServerOptions{.httpClient = fake, .imageClient = fake});
  for (const char* url : {"http://github.com/user-attachments/x", "https://github.com/owner/repo/x.png",
                          "https://evil.example/x.png", "https://github.com@127.0.0.1/user-attachments/x"}) {
    auto out = srv.FetchImage(Context(), {url});
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->ok) << url;
  }
  EXPECT_TRUE(fake->requests.empty());
}

TEST(GitHubImages, TheCutBodyIsEncoded) {
  // The image client cuts at 16 MiB; whatever it hands over is encoded whole.
  auto fake = std::make_shared<FakeHTTP>();
  std::string body = kPNG + std::string(gh::kImageBodyLimit - kPNG.size(), 'p');
  fake->Answer(200, body, {{"Content-Type", "image/png"}});
  gh::Server srv(gh::ServerOptions{.imageClient = fake});
  auto out = srv.FetchImage(Context(), {"https://x.githubusercontent.com/big.png"});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok);
  EXPECT_EQ(out->dataUri.size(), std::string("data:image/png;base64,").size() + 4 * ((body.size() + 2) / 3));

  testsupport::LoopbackHTTP big([](const testsupport::RawRequest&) {
    return std::optional<std::string>(testsupport::Response(200, std::string(gh::kImageBodyLimit + 4096, 'z')));
  });
  net::HTTPClientOptions o;
  o.maxBodyBytes = gh::kImageBodyLimit;
  o.cutBodyAtLimit = true;
  net::HTTPRequest req;
  req.url = big.URL("/big");
  auto resp = net::NewHTTPClient(o)->Do(Context(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body.size(), gh::kImageBodyLimit);
}

// ---------------------------------------------------------------- GraphQL

TEST(GitHubGraphQL, Errors) {
  struct Case {
    const char* name;
    std::optional<int> status;  // none: a transport failure
    std::string body;
    std::string want;
  };
  const std::string longBody = std::string(300, 'a') + "TAIL";
  const Case cases[] = {
      {"transport", std::nullopt, "", "github graphql request: connection refused"},
      {"status", 502, longBody, "github graphql status 502: " + std::string(300, 'a')},
      {"short status body", 401, "Bad credentials", "github graphql status 401: Bad credentials"},
      {"errors", 200, R"({"data":null,"errors":[{"message":"Could not resolve to a Repository"},{"message":"x"}]})",
       "github graphql error: Could not resolve to a Repository"},
      {"bad json", 200, "{not json",
       "decode graphql response: invalid character 'n' looking for beginning of object key string"},
      {"no data", 200, R"({"errors":[]})", "decode graphql data: unexpected end of JSON input"},
      {"bad data", 200, R"({"data":{"viewer":{"login":42}}})",
       "decode graphql data: json: cannot unmarshal number into Go struct field "},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeHTTP>();
    if (c.status) {
      fake->Answer(*c.status, c.body);
    } else {
      fake->answers.push_back(Fail("connection refused"));
    }
    gh::Server srv(gh::ServerOptions{.httpClient = fake});
    gh::gqlViewer v;
    auto st = srv.graphql(Context(), "github.com", "TOKEN", gh::kViewerQuery, Json(), &v);
    ASSERT_FALSE(st) << c.name;
    // The decoder's own words follow the fixed prefix.
    if (std::string_view(c.name) == "bad data") {
      EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << st.error().text();
      EXPECT_NE(st.error().text().find("login of type string"), std::string::npos) << st.error().text();
    } else {
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
}

TEST(GitHubGraphQL, Request) {
  auto fake = std::make_shared<FakeHTTP>();
  fake->Answer(200, R"({"data":{"viewer":{"login":"octo"}}})");
  fake->Answer(200, R"({"data":null})");
  gh::Server srv(gh::ServerOptions{.httpClient = fake});
  gh::gqlViewer v;
  ASSERT_TRUE(srv.graphql(Context(), "", "TOKEN", gh::kViewerQuery, Json(), &v));
  EXPECT_EQ(v.viewer.login, "octo");
  ASSERT_TRUE(srv.graphql(Context(), "ghe.localhost:9", "T2", gh::kListQuery, Json{{"owner", "o"}, {"name", "n"}},
                          static_cast<gh::gqlListResponse*>(nullptr)));
  ASSERT_EQ(fake->requests.size(), 2u);
  const auto& r = fake->requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://api.github.com/graphql");
  EXPECT_EQ(net::HeaderValue(r.headers, "Authorization"), "bearer TOKEN");
  EXPECT_EQ(net::HeaderValue(r.headers, "User-Agent"), "quillmar-corvel");
  EXPECT_EQ(net::HeaderValue(r.headers, "Content-Type"), "application/json");
  EXPECT_EQ(net::HeaderValue(r.headers, "Accept"), "application/json");
  auto body = quillmar::core::ParseJson(r.body);
  ASSERT_TRUE(body);
  EXPECT_TRUE((*body)["variables"].is_null());
  EXPECT_EQ(fake->requests[1].url, "https://ghe.localhost:9/api/graphql");
  EXPECT_EQ(quillmar::core::ParseJson(fake->requests[1].body)->at("variables"), (Json{{"owner", "o"}, {"name", "n"}}));
}

// ---------------------------------------------------------------- the fallback token

class FakeStore : public gh::SecretStore {
 public:
  Result<std::optional<std::string>> Get(const Context&, const std::string& name) override {
    if (getErr) return Fail(*getErr);
    if (name != "github-token" || !value) return std::optional<std::string>();
    return value;
  }
  Status Upsert(const Context&, const std::string& name, const std::string& v, const std::string& desc) override {
    if (v.size() < 4) return Fail("secret value must be between 4 and 2560 bytes");
    calls.push_back("upsert " + name + " " + desc);
    value = v;
    return {};
  }
  Status Delete(const Context&, const std::string& name) override {
    if (deleteErr) return Fail(*deleteErr);
    calls.push_back("delete " + name);
    value.reset();
    return {};
  }
  std::optional<std::string> value;
  std::vector<std::string> calls;
  std::optional<std::string> getErr, deleteErr;
};

TEST(GitHubToken, StoresClearsAndReportsFailures) {
  gh::Server bare(gh::ServerOptions{.httpClient = std::make_shared<FakeHTTP>()});
  auto none = bare.SetToken(Context(), {"ghp_x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "secret store unavailable");

  auto store = std::make_shared<FakeStore>();
  gh::Server srv(gh::ServerOptions{.httpClient = std::make_shared<FakeHTTP>(), .store = store});
  ASSERT_TRUE(srv.SetToken(Context(), {"ghp_token"}));
  EXPECT_EQ(store->value, "ghp_token");
  ASSERT_TRUE(srv.SetToken(Context(), {""}));
  ASSERT_TRUE(srv.SetToken(Context(), {""}));  // clearing what is not stored succeeds
  EXPECT_EQ(store->calls, (std::vector<std::string>{"upsert github-token GitHub token for Quillmar",
                                                    "delete github-token", "delete github-token"}));
  auto shortToken = srv.SetToken(Context(), {"ab"});
  ASSERT_FALSE(shortToken);
  EXPECT_EQ(shortToken.error().text(), "store github token: secret value must be between 4 and 2560 bytes");
  store->deleteErr = "keychain locked";
  auto clear = srv.SetToken(Context(), {""});
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().text(), "clear github token: keychain locked");
}

}  // namespace
