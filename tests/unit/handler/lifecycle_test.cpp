/*
 * Takes handlers through their life: decoding the options, initialize, configuration changes,
 * shutdown and exit, along with the clean-up list and the profiling server. Paths reach the
 * handler through environment variables, which belong to the whole process, so tests that
 * initialize or build a handler first create a TempHome and set any further variable before the
 * step that reads it. Messages go through Send one at a time, and the tests then look at the
 * handler's state, the files or the socket.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/dirs.h"
#include "handler/method_table.h"
#include "nav/server.h"

using namespace quillmar;
using namespace quillmar::api;
using namespace quillmar::handler;
using core::Json;
namespace fs = std::filesystem;

namespace {

// A temporary home with its own cache folder, for the life of the object.
struct TempHome {
  fs::path dir;
  // Empty when the variable was not set, which the destructor takes as the sign to unset it again.
  std::string oldCache;
  TempHome() {
    // The process id separates test runs going on at the same time, and the random number
    // separates objects within one run.
    dir = fs::temp_directory_path() / ("qlife-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(dir);
    if (const char* c = std::getenv("XDG_CACHE_HOME")) oldCache = c;
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    // Without this variable the navigation database goes to the cache folder set above, and so
    // into the temporary home.
    unsetenv("QUILLMAR_ACP_NAV_DB_PATH");
  }
  ~TempHome() {
    if (oldCache.empty()) unsetenv("XDG_CACHE_HOME");
    else setenv("XDG_CACHE_HOME", oldCache.c_str(), 1);
    fs::remove_all(dir);
  }
};

// Null params are sent as no params at all. hasParams has to be worked out before params is moved
// from.
rpc::Outcome Send(QuillmarHandler& h, const std::string& method, Json params) {
  rpc::Request r;
  r.method = method;
  r.hasParams = !params.is_null();
  r.params = std::move(params);
  r.id = rpc::RequestID::Number(1);
  return h.Handle(r);
}

// Returns a listening loopback socket that the caller must close, or -1 when the port cannot be
// taken.
int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(Lifecycle, ConfigurationDecoding) {
  struct {
    const char* name;
    // Keys match regardless of case and unknown keys are ignored, but a value of the wrong type
    // fails the decoding. Absent options give a default config; a list or a number is refused as
    // not being a map.
    Json options;
    bool ok;
    std::string check;  // host expected when ok, error text prefix otherwise
  } cases[] = {
      {"absent", nullptr, true, ""},
      {"keys in another case", {{"CorvelHost", "desktop"}, {"unknown", 1}}, true, "desktop"},
      {"nested capability", {{"clientCapabilities", {{"mcpOAuthDeepLink", true}, {"other", 1}}}}, true, ""},
      {"a text for a boolean", {{"engagementMetricsEnabled", "true"}}, false, "json: cannot unmarshal string"},
      {"a number for a text", {{"corvelHost", 5}}, false, "json: cannot unmarshal number"},
      {"a list", Json::array({1}), false, "Initialize.initializationOptions was not a map: []interface {}"},
      {"a number", 5, false, "Initialize.initializationOptions was not a map: float64"},
  };
  for (const auto& c : cases) {
    auto cfg = fromInitializationOptions(c.options);
    ASSERT_EQ(cfg.has_value(), c.ok) << c.name;
    // rfind from position 0 can match only at the very start, so the error check is a prefix test.
    if (c.ok) EXPECT_EQ(cfg->corvelHost, c.check) << c.name;
    else EXPECT_EQ(cfg.error().text().rfind(c.check, 0), 0u) << c.name << ": " << cfg.error().text();
  }
  auto full = fromInitializationOptions(
      Json::parse(R"({"agentServers":{"claude":{"type":"custom","command":"claude-acp","args":["--x"]}}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->agentServers.at("claude").command, "claude-acp");
}

TEST(Lifecycle, ConfigurationChangesReplaceOnlyWhatTheyName) {
  TempHome home;
  auto h = *New();
  auto init = Send(*h, "initialize",
                   {{"initializationOptions",
                     {{"corvelHost", "vscode"},
                      {"agentServers", {{"a", {{"type", "custom"}, {"command", "agent-a"}}}}},
                      {"engagementMetricsEnabled", true}}}});
  ASSERT_FALSE(init.err) << init.err.text();
  // Keeps the first config, to show further down that a change publishes a new object and leaves
  // this one alone.
  auto before = h->config();
  // Phones are told when the consent changes.
  std::vector<Json> phoneNotices;
  auto unreg = h->hub().RegisterRemote(
      "remote:d/1",
      [&](const core::Context&, const std::string& m, const Json& p) -> core::Status {
        // Collects the consent notices only; other notifications to the phone are accepted and
        // ignored.
        if (m == "quillmar/engagementMetricsDidChange") phoneNotices.push_back(p);
        return {};
      },
      nullptr);
  auto out = Send(*h, "workspace/didChangeConfiguration", {{"settings", {{"engagementMetricsEnabled", false}}}});
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_FALSE(h->config()->engagementMetricsEnabled);
  EXPECT_EQ(h->config()->agentServers.size(), 1u) << "agentServers untouched";
  EXPECT_EQ(h->config()->corvelHost, "vscode");
  EXPECT_TRUE(before->engagementMetricsEnabled) << "the old snapshot is never changed in place";
  // Naming agentServers with an empty object clears them, whereas the change before left the key
  // out and kept them.
  out = Send(*h, "workspace/didChangeConfiguration", {{"settings", {{"agentServers", Json::object()}}}});
  ASSERT_FALSE(out.err);
  EXPECT_TRUE(h->config()->agentServers.empty());
  out = Send(*h, "workspace/didChangeConfiguration", {{"settings", {{"engagementMetricsEnabled", "no"}}}});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.text().rfind("failed to decode Config: json: cannot unmarshal string", 0), 0u) << out.err.text();
  // The notice may arrive after Send has returned, so wait up to about a second for it.
  for (int i = 0; i < 100 && phoneNotices.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(phoneNotices.empty());
  EXPECT_EQ(phoneNotices.back(), Json::parse(R"({"enabled":false})"));
  // The callback refers to phoneNotices, which is destroyed before h, so it is unregistered while
  // both still exist.
  unreg();
}

TEST(Lifecycle, TheDatabasePathAndItsFailures) {
  TempHome home;
  setenv("QUILLMAR_ACP_NAV_DB_PATH", "", 1);
  auto h = *New();
  auto out = Send(*h, "initialize", Json::object());
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_TRUE(fs::exists(home.dir / "cache" / "quillmar" / "acp-nav-v1.db"))
      << "an empty variable means the cache folder";
  EXPECT_TRUE(h->navServer().HasStore());

  // A database that cannot be opened fails initialize, which may be retried.
  fs::path blocker = home.dir / "not-a-dir";
  { std::ofstream(blocker.string()) << "x"; }
  // The path runs through a regular file, so the database cannot be created there whatever the
  // permissions.
  setenv("QUILLMAR_ACP_NAV_DB_PATH", (blocker / "db.sqlite").c_str(), 1);
  auto h2 = *New();
  auto failed = Send(*h2, "initialize", Json::object());
  EXPECT_TRUE(failed.err);
  // The failed attempt leaves the router uninitialized, which is what lets the second initialize
  // on the same handler succeed.
  EXPECT_FALSE(h2->router().Initialized());
  setenv("QUILLMAR_ACP_NAV_DB_PATH", (home.dir / "ok.db").c_str(), 1);
  auto retried = Send(*h2, "initialize", Json::object());
  EXPECT_FALSE(retried.err) << retried.err.text();
  unsetenv("QUILLMAR_ACP_NAV_DB_PATH");
}

TEST(Lifecycle, ShutdownRunsTheCleanupListAndGoesOnAfterAFailure) {
  TempHome home;
  auto h = *New();
  std::vector<std::string> ran;
  // This step fails on purpose: the second must still run, and shutdown itself must answer without
  // an error.
  h->AddCleanup([&] {
    ran.push_back("first");
    return core::Status(core::Fail("boom"));
  });
  h->AddCleanup([&] {
    ran.push_back("second");
    return core::Status{};
  });
  ASSERT_FALSE(Send(*h, "initialize", Json::object()).err);
  auto out = Send(*h, "shutdown", nullptr);
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.result.is_null());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  // The store stays held with its database closed: later calls fail.
  EXPECT_TRUE(h->navServer().HasStore());
  auto listed = h->navServer().List(core::Context(), nullptr);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "listing projects: sql: database is closed");
  int exitCode = -1;
  // Replaces the real exit, which would end the test process. The starting value -1 shows whether
  // it was called; after a shutdown the code is 0.
  h->exitProcess = [&](int c) { exitCode = c; };
  Send(*h, "exit", nullptr);
  EXPECT_EQ(exitCode, 0);
}

// The clean-up list runs the watchers' stops first, then closes the areas
// in the order that lets each finish with the ones it still needs; the
// remote access server, when one could be made, goes last.
TEST(Lifecycle, CleanupListOrder) {
  const std::vector<std::string> areas = {
      "stop connector watcher",  "stop models watcher",       "close terminals",       "close agent proxy",
      "close engagement client", "close navigation database", "close local inference", "close voice input"};
  struct Case {
    const char* name;
    const char* stateFile;  // contents of the remote access state file; null: none yet
    bool remoteAccess;
  };
  for (const Case& c : {Case{"fresh state", nullptr, true}, Case{"malformed state file", "{not json", false}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    fs::path state = home.dir / "remote-access.json";
    if (c.stateFile) std::ofstream(state.string()) << c.stateFile;
    // Set just around construction, where the handler decides whether a remote access server can
    // be made. A malformed file costs only that server: the handler is still built, with one
    // clean-up step fewer.
    setenv("QUILLMAR_REMOTE_ACCESS_STATE", state.c_str(), 1);
    auto h = *New();
    unsetenv("QUILLMAR_REMOTE_ACCESS_STATE");
    std::vector<std::string> want = areas;
    if (c.remoteAccess) want.push_back("close remote access");
    EXPECT_EQ(h->CleanupSteps(), want);
    EXPECT_EQ(h->remoteAccess() != nullptr, c.remoteAccess);
    // Steps added later run after those of construction.
    h->AddCleanup([] { return core::Status{}; });
    // Steps added through AddCleanup are listed under this fixed name.
    EXPECT_EQ(h->CleanupSteps().back(), "added");
    EXPECT_EQ(h->CleanupSteps().size(), want.size() + 1);
  }
}

TEST(Lifecycle, ProfilingServerTakesTheFirstFreePort) {
  TempHome home;
  // Find four free ports in a row and hold the first three.
  int base = 0;
  std::vector<int> held;
  // Tries runs of four ports, 7 apart, until one is wholly free; base stays 0 if none is.
  for (int candidate = 52000; candidate < 60000 && !base; candidate += 7) {
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      int fd = Listen(candidate + i);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (fds.size() == 4) {
      // Frees the fourth port again. With base 52000, ports 52000 to 52002 stay taken and 52003 is
      // the first one the server can get.
      close(fds[3]);
      fds.pop_back();
      held = fds;
      base = candidate;
    } else {
      // An incomplete run is given up as a whole, so that its ports do not stay taken.
      for (int fd : fds) close(fd);
    }
  }
  ASSERT_NE(base, 0);
  auto h = *New();
  // Must be set before initialize, which starts the server.
  h->profilingBasePort = base;
  ASSERT_FALSE(Send(*h, "initialize", Json::object()).err);
  // The address may still be empty when initialize returns, so poll for up to about three seconds.
  // The three ports stay held until it is known.
  for (int i = 0; i < 300 && h->ProfilingAddress().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(h->ProfilingAddress(), "127.0.0.1:" + std::to_string(base + 3));
  for (int fd : held) close(fd);

  // Its pages answer on loopback.
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(base + 3));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // "Connection: close" makes the server end the connection after its answer; the read loop below
  // depends on that end to stop.
  std::string req = "GET /debug/pprof/tasks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(c);
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("requests in flight: "), std::string::npos) << got;
}
