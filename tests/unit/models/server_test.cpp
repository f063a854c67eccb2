// The local inference Server in process: hub authorisation and its one
// retry, the download-size cache and enrichment bounds, the endpoint
// providers against a loopback OpenAI-compatible stand-in, and the sidecar
// handle around real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/subprocess.h"
#include "models/localinference/server.h"
#include "net/http_client.h"
#include "support/capture.h"
#include "support/loopback_http.h"
#include "support/shared_file.h"

namespace li = quillmar::models::localinference;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::core::Context;
using testsupport::LoopbackHTTP;
using testsupport::RawRequest;
using testsupport::Response;

namespace {

// Runs the local inference server in process against loopback HTTP servers and real child
// processes. An isolated environment clears the token and endpoint variables and gives each test
// its own models folder and configuration file. The hub tests count requests and read their
// headers, so caching, retries and limits are judged by what was sent. The endpoint tests follow a
// name from readiness to environment variables, first for an external server and then for a
// managed process. The last tests cover the HTTP client's hooks and the configuration file under
// its lock.
struct Env {
  testsupport::EnvGuard env;
  fs::path dir;
  Env() {
    std::string t = (fs::temp_directory_path() / "li-srv-XXXXXX").string();
    dir = mkdtemp(t.data());
    // Values from the developer's shell would add an Authorization header or switch to an external
    // server, so they are removed before a server is built.
    for (const char* k : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "QUILLMAR_LOCAL_INFERENCE_BASE_URL",
                          "QUILLMAR_LOCAL_INFERENCE_API_KEY", "QUILLMAR_LOCAL_INFERENCE_MODEL"})
      env.Set(k, std::nullopt);
    env.Set("QUILLMAR_LOCAL_INFERENCE_MODELS_DIR", (dir / "models").string());
  }
  ~Env() { fs::remove_all(dir); }
  // Gives the server a configuration file inside the test's folder, so no test reads or writes the
  // user's own.
  li::Server::Options Options(const std::string& hub = "") {
    li::Server::Options o;
    o.configPath = (dir / "local-inference.json").string();
    o.hfBaseURL = hub;
    return o;
  }
};

// The two sizes add up to the 1010 bytes that the tests below expect.
const char* kTree =
    R"([{"type":"file","path":"model.safetensors","size":1000},{"type":"file","path":"config.json","size":10}])";

}  // namespace

// A token is taken from HF_TOKEN, then the second variable, then the connector, and blanks count
// as absent. A refused request is repeated at most once and without the header. A search repeats
// on 401 but not on 403, while a model lookup repeats on both. Just the connector's token is
// invalidated, because one from the environment is not the helper's to discard.
TEST(LocalInferenceHub, TokenChoiceAndOneRetry) {
  struct Case {
    const char* name;
    const char* hfToken;
    const char* hubToken;
    const char* connector;
    std::vector<int> statuses;  // answers in order
    const char* route;          // "search" or "info"
    // One entry per expected hub request, so the length also fixes how many there were. An empty
    // text means the header was missing.
    std::vector<std::string> wantAuth;
    int invalidations;
    std::string wantErr;  // empty: success
  } cases[] = {
      {"no token", nullptr, nullptr, nullptr, {200}, "search", {""}, 0, ""},
      {"blank HF_TOKEN falls to the second variable", "   ", "two", nullptr, {200}, "search", {"Bearer two"}, 0, ""},
      {"connector token", nullptr, nullptr, " conn ", {200}, "search", {"Bearer conn"}, 0, ""},
      {"search 403 with a token is not retried",
       "env",
       nullptr,
       nullptr,
       {403},
       "search",
       {"Bearer env"},
       0,
       "searching Hugging Face models failed: HTTP 403"},
      {"search 401 retried once without the header",
       nullptr,
       nullptr,
       "conn",
       {401, 200},
       "search",
       {"Bearer conn", ""},
       1,
       ""},
      {"info 401 without a token is gated at once",
       nullptr,
       nullptr,
       nullptr,
       {401},
       "info",
       {""},
       0,
       "model requires ToS acceptance"},
      {"info 403 with env token retried, then 404",
       "env",
       nullptr,
       nullptr,
       {403, 404},
       "info",
       {"Bearer env", ""},
       0,
       "hugging face model \"o/n\" was not found"},
      {"info 401 twice is gated",
       "env",
       nullptr,
       nullptr,
       {401, 401},
       "info",
       {"Bearer env", ""},
       0,
       "model requires ToS acceptance"},
  };
  for (const auto& c : cases) {
    Env e;
    e.env.Set("HF_TOKEN", c.hfToken ? std::optional<std::string>(c.hfToken) : std::nullopt);
    e.env.Set("HUGGING_FACE_HUB_TOKEN", c.hubToken ? std::optional<std::string>(c.hubToken) : std::nullopt);
    std::atomic<size_t> n{0};
    LoopbackHTTP hub([&](const RawRequest& r) -> std::optional<std::string> {
      // File lists are answered before the counter moves, so fetching sizes does not use up a
      // scripted status.
      if (r.target.find("/tree/main") != std::string::npos) return Response(200, kTree);
      size_t i = n++;
      // The last status repeats when more requests arrive than were scripted, so a surplus retry
      // shows up in the header list instead of reading past the end.
      int status = c.statuses[std::min(i, c.statuses.size() - 1)];
      if (status != 200) return Response(status, "{}");
      if (std::string(c.route) == "search")
        return Response(200, R"([{"id":"o/n"},{"id":"o/n"},{"id":"p/q","private":true},{}])");
      return Response(200, R"({"id":"o/n"})");
    });
    int invalidations = 0;
    auto o = e.Options(hub.URL("/"));
    // Left unset when the case has no connector, so the server also runs without a token callback.
    if (c.connector) o.huggingFaceToken = [&](const Context&) { return std::string(c.connector); };
    o.invalidateHuggingFaceToken = [&](const Context&) -> quillmar::core::Status {
      ++invalidations;
      // Failing here shows that the retry does not depend on a successful invalidation.
      return quillmar::core::Fail("keychain locked");  // logged; the retry goes on
    };
    li::Server s(o);
    quillmar::core::Status st;
    if (std::string(c.route) == "search") {
      auto r = s.SearchHuggingFaceModels({}, "llama", (e.dir / "models").string(), "", {});
      if (r) {
        EXPECT_EQ(r->size(), 1u) << c.name;
        // The search answer carries no sizes; 1010 comes from the additional file list request.
        EXPECT_EQ((*r)[0].downloadBytes, 1010) << c.name;
      } else {
        st = quillmar::core::Fail(r.error());
      }
    } else {
      auto r = s.FetchHuggingFaceModel({}, "o/n", (e.dir / "models").string(), "");
      if (!r) st = quillmar::core::Fail(r.error());
    }
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.wantErr) << c.name;
      if (c.wantErr == "model requires ToS acceptance") {
        // Callers identify this error by its kind, so the text alone is not enough.
        EXPECT_TRUE(st.error().Is(li::ErrGatedModel()));
      }
    }
    std::vector<std::string> auth;
    for (const auto& r : hub.Requests()) {
      // Size requests are left out, because the table lists just the search and lookup requests.
      if (r.target.find("/tree/main") == std::string::npos) auth.push_back(r.Header("Authorization"));
    }
    EXPECT_EQ(auth, c.wantAuth) << c.name;
    EXPECT_EQ(invalidations, c.invalidations) << c.name;
  }
}

// Each answer has status 200 but the wrong content: no JSON at all, an object instead of a list,
// and a text where tags must be a list. The errors must say which request could not be decoded.
TEST(LocalInferenceHub, AnswersThatAreNotTheExpectedJSON) {
  Env e;
  LoopbackHTTP hub([](const RawRequest& r) -> std::optional<std::string> {
    if (r.target.rfind("/api/models?", 0) == 0) return Response(200, "<html>");
    if (r.target.find("/tree/main") != std::string::npos) return Response(200, R"({"not":"a list"})");
    return Response(200, R"({"id":"o/n","tags":"mlx"})");
  });
  li::Server s(e.Options(hub.URL("/")));
  auto search = s.SearchHuggingFaceModels({}, "q", (e.dir / "models").string(), "", {});
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().text().rfind("decoding Hugging Face model search: ", 0), 0u) << search.error().text();
  auto files = s.FetchMatchingFiles({}, "o/n");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text().rfind("decoding Hugging Face file list: json: cannot unmarshal object", 0), 0u)
      << files.error().text();
  auto info = s.FetchHuggingFaceModel({}, "o/n", (e.dir / "models").string(), "");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text().rfind("decoding Hugging Face model \"o/n\": json: cannot unmarshal string", 0), 0u)
      << info.error().text();
}

// A failed size lookup is remembered for about five minutes and a successful one for at least 23
// hours. The request count shows whether an answer came from the cache.
TEST(LocalInferenceHub, SizeCacheWithFakeClock) {
  Env e;
  std::atomic<bool> fail{true};
  LoopbackHTTP hub(
      [&](const RawRequest&) -> std::optional<std::string> { return fail ? Response(500, "") : Response(200, kTree); });
  // The clock is read through a reference, so moving this variable ages the cache without waiting.
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto o = e.Options(hub.URL("/"));
  o.clock = [&] { return now; };
  li::Server s(o);
  EXPECT_EQ(s.CachedDownloadBytes({}, "o/n"), (std::pair<int64_t, bool>{0, false}));
  // The hub would succeed from here on, so a repeated failure can come only from the cache.
  fail = false;
  now += std::chrono::minutes(4);
  EXPECT_EQ(s.CachedDownloadBytes({}, "o/n"), (std::pair<int64_t, bool>{0, false}));  // remembered failure
  EXPECT_EQ(hub.Requests().size(), 1u);
  // 4 minutes plus 1 minute and 1 second is just past five minutes, so the second request goes
  // out.
  now += std::chrono::minutes(1) + std::chrono::seconds(1);
  EXPECT_EQ(s.CachedDownloadBytes({}, "o/n"), (std::pair<int64_t, bool>{1010, true}));
  now += std::chrono::hours(23);
  EXPECT_EQ(s.CachedDownloadBytes({}, "o/n"), (std::pair<int64_t, bool>{1010, true}));
  EXPECT_EQ(hub.Requests().size(), 2u);
  // An invalid id is answered without a request.
  EXPECT_EQ(s.CachedDownloadBytes({}, "not a repo"), (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(hub.Requests().size(), 2u);

  std::vector<li::LocalInferenceModel> ms(2);
  ms[0].repoId = "o/n";
  ms[1].repoId = "x/y";
  // This variant reads the cache and never asks the hub: the known model gets its size, the
  // unknown one stays at 0.
  s.EnrichModelDownloadBytesFromCache(ms);
  EXPECT_EQ(ms[0].downloadBytes, 1010);
  EXPECT_EQ(ms[1].downloadBytes, 0);
  EXPECT_EQ(hub.Requests().size(), 2u);
}

// Eight lookups share at most four requests at a time, and one that hangs must not cost the others
// their result.
TEST(LocalInferenceHub, EnrichmentBounds) {
  Env e;
  std::atomic<int> inFlight{0}, most{0};
  LoopbackHTTP hub([&](const RawRequest& r) -> std::optional<std::string> {
    int now = ++inFlight;
    // Raises the maximum without a lock. When another thread got in first, the failed exchange
    // reloads m and the loop compares again.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {}
    // The counter is not lowered on this path, since the request stays open and keeps occupying
    // its place.
    if (r.target.find("/slow") != std::string::npos) return std::nullopt;  // never answers
    // Holds the requests long enough to overlap; without the delay the limit might not be reached.
    std::this_thread::sleep_for(100ms);
    --inFlight;
    return Response(200, kTree);
  });
  li::Server s(e.Options(hub.URL("/")));
  std::vector<li::LocalInferenceModel> ms(8);
  for (size_t i = 0; i < ms.size(); ++i) ms[i].repoId = "o/m" + std::to_string(i);
  ms[7].repoId = "o/slow";
  auto start = std::chrono::steady_clock::now();
  s.EnrichModelDownloadBytes({}, ms);
  auto took = std::chrono::steady_clock::now() - start;
  // Checks the upper bound alone, as the overlap actually reached depends on scheduling.
  EXPECT_LE(most.load(), 4);
  EXPECT_LT(took, 30s);  // the request that never answers is cut by the budget
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(ms[i].downloadBytes, 1010) << i;
  EXPECT_EQ(ms[7].downloadBytes, 0);

  // All sized, or none valid: no request at all.
  size_t before = hub.Requests().size();
  std::vector<li::LocalInferenceModel> none(2);
  none[0].repoId = "o/a";
  // A model that already has a size needs no lookup, and the other one has an invalid id.
  none[0].downloadBytes = 5;
  none[1].repoId = "bad";
  s.EnrichModelDownloadBytes({}, none);
  EXPECT_EQ(hub.Requests().size(), before);
}

// Readiness is asked through the models path with the trimmed key. A refusal means not ready, but
// silence past the deadline counts as ready, because a busy server may be slow to answer.
TEST(LocalInferenceEndpoint, ExternalServerProviders) {
  struct Case {
    const char* name;
    const char* apiKey;
    int status;  // 0: never answers
    bool ready;
    const char* wantAuth;
  } cases[] = {
      {"ready", "sekret", 200, true, "Bearer sekret"},
      {"401 is not ready", "sekret", 401, false, "Bearer sekret"},
      {"silent past the probe deadline is ready", "", 0, true, ""},
      {"blank key sends no header", "   ", 200, true, ""},
  };
  for (const auto& c : cases) {
    Env e;
    LoopbackHTTP srv([&](const RawRequest&) -> std::optional<std::string> {
      if (!c.status) return std::nullopt;
      return Response(c.status, R"({"data":[]})");
    });
    // The odd spelling of the path must be normalised, so that the request goes to /v1/models and
    // not to a doubled v1.
    e.env.Set("QUILLMAR_LOCAL_INFERENCE_BASE_URL", srv.URL("/V1//"));
    e.env.Set("QUILLMAR_LOCAL_INFERENCE_API_KEY", c.apiKey);
    li::Server s(e.Options());
    auto ready = s.AgentServerReady({}, "local");
    ASSERT_TRUE(ready) << c.name;
    EXPECT_EQ(*ready, c.ready) << c.name;
    // Counted before the environment is requested, so this is the probe alone.
    ASSERT_EQ(srv.Requests().size(), 1u) << c.name;
    EXPECT_EQ(srv.Requests()[0].target, "/v1/models") << c.name;
    EXPECT_EQ(srv.Requests()[0].Header("Authorization"), c.wantAuth) << c.name;
    auto env = s.AgentServerEnv({}, "local");
    ASSERT_TRUE(env && *env) << c.name;
    EXPECT_EQ((**env).at("QUILLMAR_STANDALONE_BASE_URL"), "http://127.0.0.1:" + std::to_string(srv.port()));
    // A blank key sends no header, yet the environment still receives a fixed non-empty key. The
    // search also finds nothing in an empty text, so both blank cases take this branch.
    std::string key = std::string(c.apiKey).find_first_not_of(' ') == std::string::npos ? "brisket-wander" : c.apiKey;
    EXPECT_EQ((**env).at("QUILLMAR_API_KEY"), key);
    EXPECT_EQ((**env).at("QUILLMAR_STANDALONE_MODEL"), li::kFallbackModelID);
    EXPECT_EQ(s.RuntimeState("x").status, "external");
  }
}

TEST(LocalInferenceEndpoint, OtherNamesAndThisPlatform) {
  Env e;
  li::Server s(e.Options());
  // Just the exact name local is handled. Other spellings succeed with no environment and count as
  // ready, so they do not block an agent that uses another server.
  for (const char* name : {"Local", "local ", "default"}) {
    auto env = s.AgentServerEnv({}, name);
    // Two layers: the result says the call succeeded, the optional inside says whether there is
    // anything to set.
    ASSERT_TRUE(env);
    EXPECT_FALSE(env->has_value()) << name;
    EXPECT_TRUE(*s.AgentServerReady({}, name)) << name;
  }
  auto env = s.AgentServerEnv({}, "local");
  // The same name without an external URL needs the managed sidecar, which this platform does not
  // offer. The environment call fails with the reason, while readiness reports a plain false.
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().text(), "local MLX inference requires an Apple Silicon Mac");
  EXPECT_FALSE(*s.AgentServerReady({}, "local"));
  auto rt = s.RuntimeState("m");
  EXPECT_EQ(rt.status, "unavailable");
  EXPECT_EQ(rt.unavailableReason, "local MLX inference requires an Apple Silicon Mac");

  // A damaged file fails the environment even with an external URL.
  std::ofstream(e.dir / "local-inference.json") << "[";
  e.env.Set("QUILLMAR_LOCAL_INFERENCE_BASE_URL", "http://127.0.0.1:9");
  auto bad = s.AgentServerEnv({}, "local");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("local inference config: parsing ", 0), 0u);
}

namespace {
// Starts a real program and wraps it as the sidecar the server would manage. The input is a pipe
// because closing it is the polite request to stop. The watcher is started last, when process and
// address are already set, and it is what signals done once the program ends.
std::shared_ptr<li::ManagedSidecar> StartSidecar(const std::string& program, std::vector<std::string> args,
                                                 const std::string& baseURL) {
  quillmar::core::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  cmd.stdin_ = quillmar::core::Stdio::Pipe();
  auto p = quillmar::core::Start(cmd);
  EXPECT_TRUE(p);
  auto s = std::make_shared<li::ManagedSidecar>();
  s->process.emplace(std::move(*p));
  s->baseURL = baseURL;
  s->apiKey = "k";
  li::WatchSidecarExit(s);
  return s;
}
}  // namespace

// Three programs stand for three endings: cat stops when its input closes, sleep has to be killed,
// and true is already gone. The loopback server answers the HTTP side, so the process and the
// endpoint are independent here.
TEST(LocalInferenceEndpoint, ManagedSidecarLifecycle) {
  Env e;
  std::atomic<int> unloadStatus{200};
  LoopbackHTTP srv([&](const RawRequest& r) -> std::optional<std::string> {
    if (r.target == "/health")
      return Response(200, R"({"loadedModel":"m","idleSeconds":3,"idleUnloadAfterSeconds":600,"memoryBytes":1234})");
    if (r.target == "/admin/unload") return Response(unloadStatus, "");
    return Response(200, "{}");
  });
  auto base = "http://127.0.0.1:" + std::to_string(srv.port());

  // cat ends when its input closes: shut down without the kill.
  {
    li::Server s(e.Options());
    auto side = StartSidecar("/bin/cat", {}, base);
    s.InstallSidecarForTest(side);
    EXPECT_TRUE(*s.AgentServerReady({}, "local"));
    EXPECT_TRUE(s.RefreshResidency({}, side));
    // The activity time is derived from idleSeconds and moves a little between the two calls. That
    // stays within the 2 second tolerance, so no change is reported.
    EXPECT_FALSE(s.RefreshResidency({}, side));  // same figures
    auto rt = s.RuntimeState("m");
    EXPECT_EQ(rt.status, "running");
    EXPECT_EQ(rt.loadedModelId, "m");
    EXPECT_EQ(rt.loadedMemoryBytes, 1234);
    EXPECT_EQ(rt.idleUnloadSeconds, 600);
    auto env = s.AgentServerEnv({}, "local");
    ASSERT_TRUE(env && *env);
    EXPECT_EQ((**env).at("QUILLMAR_STANDALONE_BASE_URL"), base);
    EXPECT_EQ((**env).at("QUILLMAR_API_KEY"), "k");
    auto st = s.UnloadModel({});
    ASSERT_TRUE(st) << st.error().text();
    // The handler reads this value at each request, so the same sidecar now refuses to unload.
    unloadStatus = 404;
    auto failed = s.UnloadModel({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "local MLX sidecar: unloading model: HTTP 404");
    ASSERT_TRUE(s.Close());
    EXPECT_TRUE(side->done->WaitFor(5s));
    // Distinguishes a requested stop from a crash.
    EXPECT_TRUE(side->expectedExit);
    EXPECT_EQ(side->process->State().String(), "exit status 0");  // it ended on its input, before any kill
    EXPECT_EQ(s.RuntimeState("m").status, "unavailable");
  }
  // sleep ignores its input: the kill follows after 2 seconds.
  {
    li::Server s(e.Options());
    auto side = StartSidecar("/bin/sleep", {"30"}, base);
    s.InstallSidecarForTest(side);
    // Called directly on the handle instead of through Close, and it still succeeds although the
    // process had to be killed.
    ASSERT_TRUE(s.ShutdownSidecar(side));
    EXPECT_TRUE(side->done->WaitFor(5s));
    EXPECT_EQ(side->process->State().String(), "signal: killed");
  }
  // An exited sidecar is not ready and is cleared.
  {
    li::Server s(e.Options());
    auto side = StartSidecar("/bin/true", {}, base);
    // Waiting before the install makes sure the server sees a process that has already ended, and
    // not one about to.
    ASSERT_TRUE(side->done->WaitFor(5s));
    s.InstallSidecarForTest(side);
    EXPECT_FALSE(*s.AgentServerReady({}, "local"));
    // The readiness call has removed the dead sidecar, so the state is that of the platform again.
    EXPECT_EQ(s.RuntimeState("m").status, "unavailable");
  }
}

TEST(HTTPClientHooks, HeadersBeforeBodyAndSubdomainCredentials) {
  LoopbackHTTP target([](const RawRequest& r) -> std::optional<std::string> {
    if (r.target == "/range") return Response(206, "tail", "Content-Range: bytes 6-9/10\r\nETag: \"t\"\r\n");
    return Response(200, "ok");
  });
  // Redirects to the same host name or to another name for the same machine. Both lead to the same
  // target, so just the host text in the Location differs. It is declared after the target because
  // its handler needs that port.
  LoopbackHTTP first([&](const RawRequest& r) -> std::optional<std::string> {
    std::string to = r.target == "/same" ? "http://127.0.0.1:" : "http://localhost:";
    return "HTTP/1.1 302 Found\r\nLocation: " + to + std::to_string(target.port()) +
           "/final\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  quillmar::net::HTTPClientOptions o;
  o.redirectPolicy = quillmar::net::LimitRedirects(10);
  o.credentialsToSubdomains = true;
  auto client = quillmar::net::NewHTTPClient(o);

  // The hook sees the final answer once, before any body byte.
  std::vector<std::string> events;
  quillmar::net::HTTPRequest req;
  req.url = first.URL("/same");
  req.headers.emplace_back("Authorization", "Bearer t");
  req.onHeaders = [&](int status, const quillmar::net::HTTPHeaders&) -> quillmar::core::Status {
    events.push_back("headers " + std::to_string(status));
    return {};
  };
  req.onBody = [&](std::string_view b) -> quillmar::core::Status {
    events.push_back("body " + std::string(b));
    return {};
  };
  ASSERT_TRUE(client->Do({}, req));
  // The 302 does not appear in the events, so hooks run for the final answer alone.
  EXPECT_EQ(events, (std::vector<std::string>{"headers 200", "body ok"}));
  // Same host name on another port keeps the credential; another host drops it.
  EXPECT_EQ(target.Requests().back().Header("Authorization"), "Bearer t");
  req.url = first.URL("/other");
  ASSERT_TRUE(client->Do({}, req));
  EXPECT_EQ(target.Requests().back().Header("Authorization"), "");

  // A hook's error ends the request before the body.
  events.clear();
  quillmar::net::HTTPRequest ranged;
  ranged.url = target.URL("/range");
  ranged.onHeaders = [&](int status, const quillmar::net::HTTPHeaders& h) -> quillmar::core::Status {
    events.push_back(std::to_string(status) + " " + quillmar::net::HeaderValue(h, "Content-Range"));
    // Refusing here is how a caller rejects an unwanted range before any of its bytes are handled;
    // the error text travels on to the result.
    return quillmar::core::Fail("not this range");
  };
  ranged.onBody = [&](std::string_view) -> quillmar::core::Status {
    events.push_back("body");
    return {};
  };
  auto r = client->Do({}, ranged);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not this range"), std::string::npos);
  EXPECT_EQ(events, (std::vector<std::string>{"206 bytes 6-9/10"}));
}

// Deleting the default model resets the default, as the file holds it once
// the lock is taken: a default another helper chose meanwhile stays, the
// deleted one is replaced.
TEST(LocalInferenceConfig, DeleteJudgesTheDefaultUnderTheLock) {
  // The file starts with acme/tiny in both cases. In the first, a decision made before the lock
  // would see the deleted model as default and overwrite acme/other with the fallback.
  struct {
    const char* name;
    const char* otherHelperWrites;
    std::string want;  // the default afterwards
  } cases[] = {
      {"another default chosen meanwhile stays", R"({"defaultModelId": "acme/other"})", "acme/other"},
      {"the deleted default is replaced", R"({"defaultModelId": "acme/tiny"})", li::kFallbackModelID},
  };
  for (const auto& c : cases) {
    Env e;
    auto o = e.Options();
    o.fetchRemoteMetadata = false;
    li::Server server(o);
    // The model needs a folder, so the test can also see that the deletion really took place.
    fs::create_directories(e.dir / "models" / "acme" / "tiny");
    std::ofstream(o.configPath) << R"({"defaultModelId": "acme/tiny"})";
    // Carries the outcome out of the callback, where an ASSERT would leave just the callback and
    // not the test.
    quillmar::core::Status got;
    EXPECT_TRUE(testsupport::ChangeWhileAnotherHelperHoldsTheLock(
        o.configPath,
        [&] {
          auto r = server.DeleteModel(Context(), {"acme/tiny"});
          if (!r) got = quillmar::core::Fail(r.error());
        },
        [&] { std::ofstream(o.configPath, std::ios::trunc) << c.otherHelperWrites; }))
        << c.name;
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_FALSE(fs::exists(e.dir / "models" / "acme" / "tiny")) << c.name;
    auto configured = server.LoadConfig();
    ASSERT_TRUE(configured) << c.name;
    EXPECT_EQ(*configured, c.want) << c.name;
  }
}

// A model id names the model's folder: one holding a NUL would act on the
// folder of its prefix, so every method refuses it before anything is read,
// downloaded or deleted.
TEST(LocalInferenceConfig, AModelIdWithANULIsRefused) {
  Env e;
  auto o = e.Options();
  o.fetchRemoteMetadata = false;
  li::Server server(o);
  fs::create_directories(e.dir / "models" / "acme" / "tiny");
  std::ofstream(e.dir / "models" / "acme" / "tiny" / "config.json") << "{}";
  // A default other than acme/tiny, so a wrong change by any of the four calls is visible at the
  // end.
  std::ofstream(o.configPath) << R"({"defaultModelId": "acme/other"})";
  // Nine characters, the NUL and the x make 11. Without the length the text would end at the NUL
  // and name the existing model acme/tiny.
  const std::string id = std::string("acme/tiny\0x", 11);
  struct {
    const char* method;
    std::function<quillmar::core::Result<li::LocalInferenceState>()> call;
  } cases[] = {
      {"setDefaultModel", [&] { return server.SetDefaultModel(Context(), {id}); }},
      {"downloadModel", [&] { return server.DownloadModel(Context(), {id}); }},
      {"cancelDownload", [&] { return server.CancelDownload(Context(), {id}); }},
      {"deleteModel", [&] { return server.DeleteModel(Context(), {id}); }},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.method;
    auto wire = r.error().AsWire();
    // The refusal must be an error with a code for the client, not an internal one; the message
    // shows the plain text if it is not.
    ASSERT_TRUE(wire.has_value()) << c.method << ": " << r.error().text();
    EXPECT_EQ(wire->code, -32602) << c.method;
    EXPECT_EQ(wire->message, "modelId must not contain NUL") << c.method;
  }
  // The folder of the prefix and the configured default are unchanged after all four calls.
  EXPECT_TRUE(fs::exists(e.dir / "models" / "acme" / "tiny" / "config.json"));
  auto configured = server.LoadConfig();
  ASSERT_TRUE(configured);
  EXPECT_EQ(*configured, "acme/other");
}
