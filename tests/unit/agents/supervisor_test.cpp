// Real agents: small agents on the ACP SDK (tests/e2e/agents) started by the
// supervisor through node, and the client side answering them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agents/approvals.h"
#include "agents/client.h"
#include "agents/process.h"
#include "core/subprocess.h"
#include "rpc/server.h"
#include "support/capture.h"
#include "support/files.h"

using namespace quillmar::agents;
namespace nav = quillmar::nav;
using namespace std::chrono_literals;
using quillmar::core::Error;
using quillmar::core::Json;
namespace fs = std::filesystem;
namespace core = quillmar::core;

namespace {

const std::string kAgentScript = std::string(QUILLMAR_TEST_DATA_DIR) + "/../e2e/agents/scripted-agent.mjs";
// A line the tests have the agent print to standard error. The supervisor takes it as a sign that
// connector credentials were rejected, so its wording must fit what the supervisor looks for.
const std::string kMarker =
    "ERROR rmcp::transport::worker: Worker quit with fatal: AuthRequired(AuthRequiredError { www_authenticate_header "
    "})";

fs::path TempDir() { return testsupport::MakeTempDir("quillmar-agents"); }

// Gone, or a zombie nobody has reaped yet.
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process can be signalled. A zombie still
  // passes that check, so its state has to be read from /proc below.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself contain spaces or a closing one, so the
  // search starts at the end. In "12 (node) Z 1" the state letter is two characters after the last
  // parenthesis. If the file cannot be read the answer is false, and a polling caller tries again.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls every 10 ms until the condition holds or the limit has passed. The condition runs on the
// calling thread and has to take whatever locks it needs itself.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit, so a condition that became true during the final sleep still
  // counts.
  return pred();
}

// Records the notifications in the order they arrive and ignores route and size. Tests read items
// under mu, because Enqueue can run on another thread.
struct FakeQueue : NotificationQueue {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> items;
  void Enqueue(const std::string& method, Json params, QueueRoute, size_t) override {
    std::lock_guard lk(mu);
    items.emplace_back(method, std::move(params));
  }
};

// A clock for back-off tests. Sleep returns at once but records the requested duration and moves
// the time forward, so the caller finds the time it expects afterwards.
class FakeClock : public SupervisorClock {
 public:
  core::Clock::time_point Now() override {
    std::lock_guard lk(mu);
    return now;
  }
  core::Status Sleep(const core::Context& ctx, core::Clock::duration d) override {
    std::lock_guard lk(mu);
    // An ended context fails before anything is recorded or advanced, so slept lists completed
    // waits only.
    if (auto e = ctx.Err()) return core::Fail(e);
    slept.push_back(d);
    now += d;
    return {};
  }
  void Advance(core::Clock::duration d) {
    std::lock_guard lk(mu);
    now += d;
  }
  std::mutex mu;
  core::Clock::time_point now = core::Clock::time_point(1000h);
  std::vector<core::Clock::duration> slept;
};

// Runs a real node agent under the supervisor. A test calls Build to choose the agent's mode,
// Start to launch it and shake hands, then Drive or ClientCall to make it act. Results come back
// in three ways: the answers, the JSON lines the agent writes to outFile, and the callbacks that
// fill the fields guarded by mu.
class AgentTest : public testing::Test {
 protected:
  void SetUp() override {
    auto node = core::LookPath("node", std::getenv("PATH") ? std::getenv("PATH") : "");
    // The skip leaves SetUp before dir is set, which is why TearDown checks it for being empty.
    if (!node) GTEST_SKIP() << "node is not installed";
    nodePath = *node;
    dir = TempDir();
    outFile = (dir / "agent-out.jsonl").string();
    clock = std::make_shared<FakeClock>();
  }
  void TearDown() override {
    // The supervisor has to go first. Its callbacks use mu and the lists declared after proc, and
    // members are destroyed in reverse order, so without this reset those would be gone before it.
    // The agent also writes into the folder removed next.
    proc.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Builds the supervisor, the client side and the configuration.
  void Build(const std::string& mode, std::map<std::string, std::string> env = {}, bool fakeClock = false) {
    // The script learns its behaviour and its output file from these two variables. They are set
    // last, so they replace entries of the same name passed by a test.
    env["SCRIPTED_AGENT_MODE"] = mode;
    env["SCRIPTED_AGENT_OUT"] = outFile;
    servers = {{"test", AgentServerConfig{.command = nodePath, .args = {kAgentScript}, .env = env}}};
    SupervisorDeps deps;
    // Keeps the npm cache inside the test's folder, so the test that has a cache entry cleared
    // cannot touch the real one.
    deps.env.npmCacheDir = [this] { return (dir / "npm").string(); };
    if (fakeClock) deps.clock = clock;
    proc = std::make_unique<AgentProcess>(deps);
    ACPClient::Hooks hooks;
    // A value is the unsaved text of an open document and takes the place of the file. No value
    // means the file is read from disk.
    hooks.editorText = [this](const core::Context&, const std::string& path) -> std::optional<std::string> {
      std::lock_guard lk(mu);
      if (auto it = openDocs.find(path); it != openDocs.end()) return it->second;
      return std::nullopt;
    };
    hooks.lspNotify = [this](const core::Context&, const std::string& method, const Json& params) {
      std::lock_guard lk(mu);
      shown.push_back({{"method", method}, {"params", params}});
    };
    // Holds a plain pointer to the supervisor built just above, which is valid for as long as that
    // one lives. Build replaces client and supervisor together for this reason.
    hooks.activeSession = [p = proc.get()] { return p->ActiveSession(); };
    // A patch without WaitingForUser is recorded as done, just like one that sets it to false.
    hooks.liveStatus = [this](const core::Context&, const std::string&, const std::string& session,
                              const nav::ConversationLiveStatusPatch& patch) -> core::Status {
      std::lock_guard lk(mu);
      live.push_back(session + (patch.WaitingForUser.value_or(false) ? ":waiting" : ":done"));
      return {};
    };
    hooks.approvals = store;
    hooks.queue = queue;
    client = std::make_shared<ACPClient>("test", hooks);
  }

  // Reads servers when the supervisor calls the function, not when it is created, so a test may
  // replace the map after Build.
  ConfigFn Config(AgentServerEnvProvider provider = nullptr) {
    return [this, provider] {
      return HandlerConfig{.workingDir = dir.string(), .agentServers = servers, .envProvider = provider};
    };
  }

  // Records the name and the error text with a bar between them. An exit without an error leaves
  // nothing after the bar, as in "test|".
  ExitHook Hook() {
    return [this](const std::string& name, const Error& err) {
      std::lock_guard lk(mu);
      exits.push_back(name + "|" + err.text());
      cv.notify_all();
    };
  }

  // Without a request argument the supervisor makes up its own initialize request, whose content
  // the handshake test checks. Returns once the handshake has succeeded or failed.
  core::Status Start(AgentServerEnvProvider provider = nullptr, std::optional<Json> request = std::nullopt,
                     core::Context ctx = core::Context()) {
    NotifyFn forward = [this](const core::Context&, const std::string& method, const Json& params) {
      std::lock_guard lk(mu);
      forwarded.push_back({{"method", method}, {"params", params}});
    };
    return proc->EnsureStarted(ctx, Config(provider), "test", {client, forward}, request, Hook());
  }

  std::vector<std::string> Exits() {
    std::lock_guard lk(mu);
    return exits;
  }
  bool WaitExits(size_t n) {
    return Eventually([&] { return Exits().size() >= n; });
  }

  // Sends an extension request to the agent.
  core::Result<Json> Drive(const std::string& method, const Json& params) {
    // An agent that is not running or not initialised gives an error here, before anything is
    // sent.
    auto conn = proc->InitializedConn();
    if (!conn) return core::Fail(conn.error());
    // Bounds the call, so an agent that does not answer fails the test instead of hanging it.
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 20s);
    auto r = (*conn)->Call(ctx, method, params);
    cancel();
    return r;
  }
  // Has the agent send a request back to the client and relay the reply. A client-side failure
  // therefore arrives as an "error" member in a successful result; the outer result fails only if
  // the relay itself does. With cancelAfterMs the agent withdraws its request after that time.
  core::Result<Json> ClientCall(const std::string& method, const Json& params, std::optional<int> cancelAfterMs = {}) {
    Json p = {{"method", method}, {"params", params}};
    if (cancelAfterMs) p["cancelAfterMs"] = *cancelAfterMs;
    return Drive("_test/call", p);
  }

  // The agent writes one JSON value per line. A file that does not exist yet gives an empty list,
  // so callers may poll.
  std::vector<Json> OutRecords() {
    std::ifstream f(outFile);
    std::vector<Json> out;
    for (std::string line; std::getline(f, line);) out.push_back(Json::parse(line));
    return out;
  }

  std::string nodePath;
  fs::path dir;
  std::string outFile;
  std::shared_ptr<FakeClock> clock;
  AgentServerMap servers;
  // The store and the queue are made once per test and outlive a second Build, so whatever was
  // left in them carries over.
  std::shared_ptr<ApprovalStore> store = std::make_shared<ApprovalStore>();
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::shared_ptr<ACPClient> client;
  std::unique_ptr<AgentProcess> proc;

  // Guards the lists and the map below, which callbacks fill from other threads while the test
  // reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> exits;
  std::map<std::string, std::string> openDocs;
  std::vector<Json> shown;
  std::vector<Json> forwarded;
  std::vector<std::string> live;
};

TEST_F(AgentTest, HandshakeAndTheEnvironmentTheAgentSees) {
  // The settings are put into the test's own process, since the agent inherits its environment.
  // TLS_CERT and TLS_KEY are taken over by the call below and must not reach the agent.
  testsupport::EnvGuard env;
  env.Set("TLS_CERT", "cert-pem");
  env.Set("TLS_KEY", "key-pem");
  quillmar::rpc::TakeTlsFromEnvironment();
  env.Set("CLAUDECODE", "1");
  env.Set("CLAUDE_CODE_ENTRYPOINT", "cli");
  // Shares its prefix with a name that gets removed but has to pass through, so removal must not
  // go by prefix.
  env.Set("CLAUDE_CONFIG_DIR", "/claude-config");
  Build("", {{"FROM_CONFIG", "configured"}, {"OVERRIDDEN", "configured"}});
  // OVERRIDDEN is set both in the configuration and here, and the value from the provider has to
  // win.
  auto provider = [](const core::Context&,
                     const std::string& name) -> core::Result<std::map<std::string, std::string>> {
    EXPECT_EQ(name, "test");
    return std::map<std::string, std::string>{{"OVERRIDDEN", "provider"}};
  };
  auto s = Start(provider);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(proc->IsRunning());
  EXPECT_EQ(proc->Name(), "test");

  auto records = OutRecords();
  ASSERT_FALSE(records.empty());
  // The first record is written by the agent itself, so it shows what really arrived after all
  // sources were merged.
  const Json& seen = records[0]["env"];
  for (const char* gone : {"TLS_CERT", "TLS_KEY", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"})
    EXPECT_FALSE(seen.contains(gone)) << gone;
  EXPECT_EQ(seen["CLAUDE_CONFIG_DIR"], "/claude-config");
  EXPECT_EQ(seen["FROM_CONFIG"], "configured");
  EXPECT_EQ(seen["OVERRIDDEN"], "provider");
  EXPECT_FALSE(seen.contains("npm_config_cache"));  // node is not npx
  const Json& init = records[0]["initialize"];
  EXPECT_EQ(init["protocolVersion"], 1);
  EXPECT_EQ(init["clientInfo"]["name"], "quillmar-helper");
  EXPECT_EQ(init["clientCapabilities"]["elicitation"], (Json{{"form", Json::object()}}));
  EXPECT_EQ(init["clientCapabilities"]["fs"], (Json{{"readTextFile", true}, {"writeTextFile", true}}));

  EXPECT_EQ(proc->InitializeResponse().value()["agentInfo"]["name"], "scripted-agent");
  EXPECT_TRUE(proc->SupportsSessionClose());
  // A second start finds it running and starts nothing.
  ASSERT_TRUE(Start());
  // A second process would have added a record of its own, so a single record shows that the
  // running agent was reused.
  EXPECT_EQ(OutRecords().size(), 1u);

  // Has to be read before the stop, as it serves afterwards to check that the process is gone.
  pid_t pid = proc->Pid();
  ASSERT_TRUE(proc->Stop());
  // A requested stop is reported through the exit hook as well, once and with an empty error.
  EXPECT_EQ(Exits(), (std::vector<std::string>{"test|"}));
  EXPECT_FALSE(proc->IsRunning());
  // After a stop the request is still available while the response, which belonged to the ended
  // process, is not.
  EXPECT_TRUE(proc->InitializeRequest().has_value());
  EXPECT_FALSE(proc->InitializeResponse());
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
  // Stopping an idle record does nothing.
  ASSERT_TRUE(proc->Stop());
  EXPECT_EQ(Exits().size(), 1u);
}

TEST_F(AgentTest, WhereTheProgramComesFrom) {
  Build("");
  // The registry stands in with the scripted agent itself.
  AgentServerConfig registry{.command = nodePath,
                             .args = {kAgentScript},
                             .env = {{"FROM_REGISTRY", "r"}, {"SHARED", "registry"}, {"SCRIPTED_AGENT_OUT", outFile}}};
  // Cases without wantErr must start, and wantEnv lists the variables that tell which source was
  // used. In the first case the registry's SHARED is replaced by the configured one and the
  // configured arguments are not used.
  struct Case {
    const char* name;
    std::string server;
    AgentServerConfig configured;
    bool binary = false;
    std::string wantErr;  // empty: starts
    std::map<std::string, std::string> wantEnv{};
  };
  Case cases[] = {
      {"a built-in self entry takes the registry's, its own variables on top",
       "quillmar",
       {.type = "custom", .command = "{{SELF}}", .args = {"ignored"}, .env = {{"SHARED", "configured"}}},
       false,
       "",
       {{"FROM_REGISTRY", "r"}, {"SHARED", "configured"}}},
      {"local without command does too", "local", {}, false, "", {{"FROM_REGISTRY", "r"}}},
      {"a registry entry without command or build",
       "quillmar",
       {.type = "registry"},
       false,
       "acpproxy: agent server \"quillmar\" command is required"},
      {"another name keeps the placeholder as a program",
       "mine",
       {.command = "{{SELF}}"},
       false,
       "acpproxy: resolve executable \"{{SELF}}\": exec: \"{{SELF}}\": executable file not found in $PATH"},
      {"an installed build",
       "built",
       {.binary = {{"linux-x86_64", {.archive = "https://x/a.tgz", .cmd = "./agent"}}}},
       true,
       "",
       {{"FROM_BUILD", "b"}}},
  };
  for (const auto& c : cases) {
    servers = {{c.server, c.configured}};
    SupervisorDeps deps;
    deps.registryConfig = [&](const core::Context&, const std::string& id) -> core::Result<AgentServerConfig> {
      // The id is "quillmar" for the server called "local" too: without a command, that one also
      // resolves to the registry's built-in entry.
      EXPECT_EQ(id, "quillmar");
      return registry;
    };
    // Stands in for installing a build and returns node with the agent script. Its variables
    // include the output path, because this configuration did not come from Build.
    deps.prepareBinary =
        [&](const core::Context&, const std::string& name,
            const std::map<std::string, AgentServerBinaryDistribution>& bin) -> core::Result<PreparedBinary> {
      EXPECT_EQ(name, c.server);
      EXPECT_EQ(bin.size(), 1u);
      return PreparedBinary{nodePath, {kAgentScript}, {{"FROM_BUILD", "b"}, {"SCRIPTED_AGENT_OUT", outFile}}};
    };
    // Without this, records[0] could come from an agent of an earlier case.
    fs::remove(outFile);
    AgentProcess p(deps);
    auto s = p.EnsureStarted(core::Context(), Config(), c.server, {client, nullptr}, std::nullopt, nullptr);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().text();
    auto records = OutRecords();
    ASSERT_FALSE(records.empty()) << c.name;
    for (const auto& [k, v] : c.wantEnv) EXPECT_EQ(records[0]["env"][k], v) << c.name << ": " << k;
    (void)p.Stop();
  }
  // The map is not empty but lacks the requested name, so the error is about the name and not
  // about missing configuration.
  servers = {{"someone", {}}};
  auto s = proc->EnsureStarted(core::Context(), Config(), "nobody", {client, nullptr}, std::nullopt, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "acpproxy: unknown agent server \"nobody\"");
}

TEST_F(AgentTest, FailedHandshakeCarriesTheStderrTail) {
  Build("fail-init");
  auto s = Start();
  ASSERT_FALSE(s);
  // The error must start with the failing step and end with what the agent printed. The text
  // between them is left open, so only the two ends are compared.
  const std::string text = s.error().text();
  EXPECT_EQ(text.rfind("acpproxy: initialize: ", 0), 0u) << text;
  const std::string tailPart = "; subprocess stderr:\nboom";
  ASSERT_GE(text.size(), tailPart.size());
  EXPECT_EQ(text.substr(text.size() - tailPart.size()), tailPart) << text;
  // The added stderr text must not hide the kind of error, since callers recognise it with Is.
  EXPECT_TRUE(s.error().Is(ErrInitializeHandshake()));
  EXPECT_EQ(proc->State(), ProcessStateKind::Idle);
  // Gives a late exit report time to show up. A failed start is told through the returned error
  // alone, so the hook must stay silent.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Exits().empty());
}

TEST_F(AgentTest, NpxHandshakeFailureRetriesOnceAfterClearingTheCacheEntry) {
  Build("");
  // A fake npx that adds a line to the count file, prints an error and exits with 1. The handshake
  // thus fails at each launch, and the number of lines is the number of launches.
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  std::string count = (dir / "launches").string();
  {
    std::ofstream f(bin / "npx");
    f << "#!/bin/sh\necho launch >> " << count << "\necho 'npm ERR! broken install' >&2\nexit 1\n";
  }
  fs::permissions(bin / "npx", fs::perms::owner_all);
  servers = {{"test", AgentServerConfig{.command = (bin / "npx").string(), .args = {"-y", "some-agent@1"}}}};
  // The cache entry the supervisor is expected to work out for this package: below the npm folder
  // set in Build, under the name derived from the package argument.
  fs::path entry = dir / "npm" / "_npx" / NpxInstallDirName("some-agent@1");
  fs::create_directories(entry);
  std::ofstream(entry / "package.json") << "{}";
  auto launches = [&] {
    std::ifstream f(count);
    int n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
  };
  testsupport::LogCapture logs(core::log::Level::Debug);
  auto s = Start();
  ASSERT_FALSE(s);
  // The first launch fails, the cache entry is cleared, and the one retry fails too, which makes
  // 2. The later start finds no entry to clear and adds a single launch, which makes 3.
  EXPECT_EQ(launches(), 2);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(logs.WithMessage("acpproxy: initialize failed; cleared npx cache entry and retrying once").size(), 1u);
  // Nothing left to clear: one launch, no retry.
  ASSERT_FALSE(Start());
  EXPECT_EQ(launches(), 3);
  EXPECT_EQ(logs.WithMessage("acpproxy: initialize failed; not retrying").size(), 1u);
}

TEST_F(AgentTest, ExitsAreReportedOnce) {
  // The exit code decides the text after the bar: 0 gives none and 3 gives "exit status 3".
  // Closing standard output ends the connection while the process lives on, so that case names the
  // connection.
  struct Case {
    const char* name;
    const char* method;
    Json params;
    std::string want;
  };
  Case cases[] = {
      {"clean exit", "_test/exit", {{"code", 0}}, "test|"},
      {"crash", "_test/exit", {{"code", 3}}, "test|exit status 3"},
      {"standard output closed while alive", "_test/close_stdout", Json::object(), "test|ACP peer disconnected"},
  };
  for (const auto& c : cases) {
    Build("");
    ASSERT_TRUE(Start()) << c.name;
    // Read while the agent is alive, for the check below that the process really ended. That check
    // matters most when only standard output was closed.
    pid_t pid = proc->Pid();
    ASSERT_TRUE(Drive(c.method, c.params)) << c.name;
    ASSERT_TRUE(WaitExits(1)) << c.name;
    std::this_thread::sleep_for(400ms);  // a second report would come from the other watcher by now
    EXPECT_EQ(Exits(), (std::vector<std::string>{c.want})) << c.name;
    // An exit nobody asked for leaves the state at Exited, whereas Stop leaves it at Idle. The
    // difference decides whether the next start has to wait.
    EXPECT_EQ(proc->State(), ProcessStateKind::Exited) << c.name;
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); })) << c.name << ": the agent was not killed";
    auto conn = proc->InitializedConn();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "acpproxy: not initialized; call initialize first");
    // The supervisor goes before the list is cleared, so a report made while it shuts down is
    // cleared too. The next case then waits for its first report from an empty list.
    proc.reset();
    std::lock_guard lk(mu);
    exits.clear();
  }
}

TEST_F(AgentTest, StopReachesAStubbornAgentAndItsDetachedGrandchild) {
  Build("stubborn");
  ASSERT_TRUE(Start());
  pid_t pid = proc->Pid();
  pid_t grandchild = 0;
  // The agent reports its child in a record of its own, which may come after the handshake, so the
  // file is polled.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : OutRecords())
      if (r.contains("grandchild")) grandchild = r["grandchild"].get<pid_t>();
    return grandchild > 0;
  }));
  testsupport::LogCapture logs;
  auto s = proc->Stop();
  EXPECT_TRUE(s) << s.error().text();
  // Stop goes from closing standard input to a terminate signal to a kill. This mode ignores the
  // first two, so both messages must appear, once each.
  EXPECT_EQ(logs.WithMessage("acpproxy: subprocess still running after stdin close; terminating").size(), 1u);
  EXPECT_EQ(logs.WithMessage("acpproxy: subprocess ignored terminate; killing").size(), 1u);
  // The grandchild is detached from the agent, so ending the agent alone would leave it running.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid) && ProcessGone(grandchild); }));
  std::this_thread::sleep_for(300ms);
  // The agent was killed, yet the report has an empty error because the stop was asked for. The
  // pause before it gives a second report time to appear.
  EXPECT_EQ(Exits(), (std::vector<std::string>{"test|"}));
  EXPECT_EQ(proc->State(), ProcessStateKind::Idle);
}

TEST_F(AgentTest, RestartBackoffAfterAnExit) {
  // With the fake clock the waits cost no real time and can be read from slept.
  Build("", {}, /*fakeClock=*/true);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Drive("_test/exit", {{"code", 0}}));
  ASSERT_TRUE(WaitExits(1));
  clock->Advance(1s);
  ASSERT_TRUE(Start());
  // The wait counts from the exit. One second has passed and two more are slept, so three seconds
  // lie between the exit and the new start.
  ASSERT_EQ(clock->slept.size(), 1u);
  EXPECT_EQ(clock->slept[0], 2s);

  // A context that ends during the wait ends the start.
  ASSERT_TRUE(Drive("_test/exit", {{"code", 0}}));
  ASSERT_TRUE(WaitExits(2));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // Cancelled before the start begins, so the result does not depend on timing. The fake Sleep
  // refuses and records nothing.
  cancel();
  auto s = Start(nullptr, std::nullopt, ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "context canceled");

  // A stop forgets the wait.
  ASSERT_TRUE(proc->Stop());
  ASSERT_TRUE(Start());
  // Still the one wait from the first restart: the cancelled start recorded none, and after Stop
  // the agent started without waiting.
  EXPECT_EQ(clock->slept.size(), 1u);
}

TEST_F(AgentTest, CurrentSessionRulesForProbes) {
  Build("");
  ASSERT_TRUE(Start());
  // A session call with this mark is a probe. It may become the current session when there is
  // none, but must not push out a session made by a real call.
  const Json probeMeta = {{"quillmar/configProbe", true}};
  struct Step {
    const char* call;  // new, load
    bool probe;
    std::string sessionId;  // for load
    std::string wantCurrent;
  };
  Step steps[] = {
      {"new", true, "", "sess-1"},    // no current session: a probe's is taken
      {"new", false, "", "sess-2"},   // a real call displaces a probe's
      {"new", true, "", "sess-2"},    // a probe never displaces a real one
      {"load", false, "old", "old"},  // load names its session
      {"load", true, "probe-load", "old"},
  };
  // The steps build on each other, as one agent and one current session run through all of them.
  // That is why the third still expects sess-2 from the second.
  for (const auto& st : steps) {
    Json req = {{"cwd", dir.string()}, {"mcpServers", Json::array()}};
    if (st.probe) req["_meta"] = probeMeta;
    // The Locked calls require the caller to hold this lock. It is released before the two queries
    // below, which are made without it.
    auto lock = proc->Lock();
    // The comma expression in the load branch first sets the session id in req and then passes req
    // itself on.
    core::Result<Json> r = std::string(st.call) == "new"
                               ? proc->NewSessionLocked(core::Context(), req)
                               : proc->LoadSessionLocked(core::Context(), (req["sessionId"] = st.sessionId, req));
    lock.unlock();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(proc->ActiveSession(), st.wantCurrent);
    EXPECT_EQ(proc->ConnForSession().value().second, st.wantCurrent);
  }
}

TEST_F(AgentTest, RejectedCredentialsFailPromptsUntilARealSessionCall) {
  Build("");
  ASSERT_TRUE(Start());
  auto conn = proc->InitializedConn().value();
  // Returns a context for a prompt together with a function to call when the prompt is over. The
  // context ends early if the supervisor learns that the prompt cannot succeed.
  auto running = proc->ContextForPrompt(core::Context(), conn);
  ASSERT_TRUE(running);
  auto [promptCtx, release] = *running;

  ASSERT_TRUE(Drive("_test/stderr", {{"line", kMarker}}));
  // Waits for the running prompt's context to end. The line on standard error is read separately
  // from the answer to Drive, so the end may come a little later.
  ASSERT_TRUE(promptCtx.WaitFor(10s));
  EXPECT_TRUE(promptCtx.Cause().Is(ErrMCPConnectorCredentials()));
  release();

  auto refused = proc->ContextForPrompt(core::Context(), conn);
  // The rejection is remembered, so a new prompt fails at once and not after a wait.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrMCPConnectorCredentials()));

  // Makes a session under the lock, which is released when the lambda returns.
  auto session = [&](bool probe) {
    Json req = {{"cwd", dir.string()}, {"mcpServers", Json::array()}};
    if (probe) req["_meta"] = {{"quillmar/configProbe", true}};
    auto lock = proc->Lock();
    return proc->NewSessionLocked(core::Context(), req);
  };
  ASSERT_TRUE(session(true));
  // The probe session was created, but it does not lift the refusal; only the real session call
  // after it does.
  EXPECT_FALSE(proc->ContextForPrompt(core::Context(), conn));
  ASSERT_TRUE(session(false));
  auto again = proc->ContextForPrompt(core::Context(), conn);
  ASSERT_TRUE(again);
  again->second();
}

TEST_F(AgentTest, FileReadsAndWritesThroughTheAgent) {
  Build("");
  ASSERT_TRUE(Start());
  std::string disk = (dir / "disk.txt").string();
  std::ofstream(disk) << "l1\nl2\nl3\n";
  std::string edited = (dir / "edited.txt").string();
  std::ofstream(edited) << "on disk";
  {
    std::lock_guard lk(mu);
    // Differs from the text on disk, so the answer shows which of the two was read.
    openDocs[edited] = "unsaved\nchanges";
  }
  // No writer ever opens this FIFO, so an ordinary read would block. The expected answer is an
  // error that names the path.
  std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string written = (dir / "made" / "by" / "agent.txt").string();
  struct Case {
    const char* name;
    const char* method;
    Json params;
    Json want;  // the relayed answer
  };
  Case cases[] = {
      {"disk", "fs/read_text_file", {{"sessionId", "s"}, {"path", disk}}, {{"result", {{"content", "l1\nl2\nl3\n"}}}}},
      {"range",
       "fs/read_text_file",
       {{"sessionId", "s"}, {"path", disk}, {"line", 2}, {"limit", 1}},
       {{"result", {{"content", "l2"}}}}},
      {"editor text",
       "fs/read_text_file",
       {{"sessionId", "s"}, {"path", edited}},
       {{"result", {{"content", "unsaved\nchanges"}}}}},
      {"a FIFO answered at once",
       "fs/read_text_file",
       {{"sessionId", "s"}, {"path", fifo}},
       {{"error",
         {{"code", -32603},
          {"message", "Internal error"},
          {"data", {{"error", "read " + fifo + ": not a regular file"}}}}}}},
      {"write creating folders",
       "fs/write_text_file",
       {{"sessionId", "s"}, {"path", written}, {"content", "hello"}},
       {{"result", Json::object()}}},
  };
  for (const auto& c : cases) {
    auto r = ClientCall(c.method, c.params);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // The relayed answer to a write is empty, so the file is read back to prove that the text and
  // its folders were created.
  std::ifstream f(written);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "hello");
}

TEST_F(AgentTest, PermissionsThroughTheStore) {
  Build("");
  ASSERT_TRUE(Start());
  Json request = {{"sessionId", "s1"},
                  {"toolCall", {{"toolCallId", "call-1"}, {"title", "rm -rf build"}}},
                  {"options",
                   {{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                    {{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}}}};
  // Returns true as soon as exactly n approvals are waiting. A permission request shows up only
  // after it has travelled from the agent to the store.
  auto pendingCount = [&](size_t n) { return Eventually([&] { return store->Pending().size() == n; }); };

  // Answered, with override rules.
  auto answered = std::async(std::launch::async, [&] { return ClientCall("session/request_permission", request); });
  ASSERT_TRUE(pendingCount(1));
  EXPECT_EQ(store->Pending()[0].permission->toolCall.value()["title"], "rm -rf build");
  // The request is matched by server, session, kind and id, and for a permission the id is the
  // tool call's. The override rules travel back to the agent under _meta.
  EXPECT_EQ(store->Respond({.agentServer = "test",
                            .sessionId = "s1",
                            .kind = "permission",
                            .id = "call-1",
                            .optionId = "allow",
                            .overrideRules = {"Bash(rm:*)"}}),
            "accepted");
  EXPECT_EQ(answered.get().value(),
            (Json{{"result",
                   {{"outcome",
                     {{"outcome", "selected"},
                      {"optionId", "allow"},
                      {"_meta", {{"quillmar/permission_override_rules", {"Bash(rm:*)"}}}}}}}}}));

  // Cancelled with its session.
  auto cancelled = std::async(std::launch::async, [&] { return ClientCall("session/request_permission", request); });
  ASSERT_TRUE(pendingCount(1));
  // Ends the waiting request without a choice. The agent gets the outcome "cancelled" as a normal
  // result, not as an error.
  store->CancelSession("test", "s1");
  EXPECT_EQ(cancelled.get().value(), (Json{{"result", {{"outcome", {{"outcome", "cancelled"}}}}}}));

  // Withdrawn by the agent.
  auto withdrawn = ClientCall("session/request_permission", request, 300);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(*withdrawn, (Json{{"result", {{"outcome", {{"outcome", "cancelled"}}}}}}));
  EXPECT_TRUE(pendingCount(0));

  // Three requests give three pairs: each one marks its session as waiting and later as done,
  // whether it was answered, cancelled or withdrawn.
  std::lock_guard lk(mu);
  EXPECT_EQ(live,
            (std::vector<std::string>{"s1:waiting", "s1:done", "s1:waiting", "s1:done", "s1:waiting", "s1:done"}));
}

TEST_F(AgentTest, ElicitationsInFormAndUrlMode) {
  Build("");
  ASSERT_TRUE(Start());
  auto pending = [&] { return Eventually([&] { return store->Pending().size() == 1; }); };

  Json form = {{"sessionId", "s"},
               {"mode", "form"},
               {"message", "Your name?"},
               {"requestedSchema", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}};
  // The call returns only after the answer, so it runs on its own thread while the test plays the
  // user.
  auto f = std::async(std::launch::async, [&] { return ClientCall("elicitation/create", form); });
  ASSERT_TRUE(pending());
  ACPApproval a = store->Pending()[0];
  EXPECT_EQ(a.kind, "elicitation");
  EXPECT_EQ(a.id.size(), 36u);  // a fresh UUID
  // The schema has to reach the approval unchanged, since it describes the form the user is asked
  // to fill in.
  EXPECT_EQ(a.elicitation->requestedSchema.value(), form["requestedSchema"]);
  EXPECT_EQ(store->Respond({.agentServer = "test",
                            .sessionId = "s",
                            .kind = "elicitation",
                            .id = a.id,
                            .action = "accept",
                            .content = {{"name", "Ada"}}}),
            "accepted");
  EXPECT_EQ(f.get().value(), (Json{{"result", {{"action", "accept"}, {"content", {{"name", "Ada"}}}}}}));

  Json url = {{"sessionId", "s"},
              {"mode", "url"},
              {"message", "Sign in"},
              {"elicitationId", "u-1"},
              {"url", "https://example.test/login"}};
  auto u = std::async(std::launch::async, [&] { return ClientCall("elicitation/create", url); });
  ASSERT_TRUE(pending());
  // In URL mode the agent reports the end itself, with a notification that carries the same
  // elicitationId. The waiting request then gets "accept" without content, and nobody calls
  // Respond.
  ASSERT_TRUE(Drive("_test/notify", {{"method", "elicitation/complete"}, {"params", {{"elicitationId", "u-1"}}}}));
  EXPECT_EQ(u.get().value(), (Json{{"result", {{"action", "accept"}}}}));

  // Withdrawn before any answer: cancel.
  auto w = ClientCall("elicitation/create", form, 300);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (Json{{"result", {{"action", "cancel"}}}}));
  EXPECT_TRUE(Eventually([&] { return store->Pending().empty(); }));
}

TEST_F(AgentTest, ExtensionMethodsAndUpdates) {
  Build("");
  ASSERT_TRUE(Start());
  // The client turns this into an editor message: the word "warning" becomes the number 2, the
  // value for a warning in the Language Server Protocol. The check at the end compares it.
  auto shownMsg = ClientCall("_quillmar/show_message", {{"type", "warning"}, {"message", "careful"}});
  ASSERT_TRUE(shownMsg);
  EXPECT_EQ(*shownMsg, (Json{{"result", nullptr}}));
  // An unknown request has to be answered, here with the JSON-RPC code for a method that was not
  // found.
  auto unknown = ClientCall("_vendor/unknown", {{"a", 1}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown,
            (Json{{"error",
                   {{"code", -32601}, {"message", "Method not found"}, {"data", {{"method", "_vendor/unknown"}}}}}}));

  Json update = {
      {"sessionId", "s"},
      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "hi"}}}}}};
  // An unknown notification gets no answer and is dropped. The single item expected in the queue
  // below shows that it was not passed on as an update.
  ASSERT_TRUE(Drive("_test/notify", {{"method", "_vendor/notice"}, {"params", {{"x", 1}}}}));
  ASSERT_TRUE(Drive("_test/notify", {{"method", "session/update"}, {"params", update}}));
  // Notifications are handled before the answer that follows them.
  {
    std::lock_guard lk(queue->mu);
    ASSERT_EQ(queue->items.size(), 1u);
    EXPECT_EQ(queue->items[0].first, "session/update");
    EXPECT_EQ(queue->items[0].second, update);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (Json{{"method", "window/showMessage"}, {"params", {{"type", 2}, {"message", "careful"}}}}));
}

TEST_F(AgentTest, AuthUpdatesAreForwardedAndPendingRequestsEndWithTheConnection) {
  Build("");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Drive("_test/notify", {{"method", "authenticate/update"}, {"params", {{"state", "signed_in"}}}}));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0], (Json{{"method", "authenticate/update"}, {"params", {{"state", "signed_in"}}}}));
  }
  Json request = {{"sessionId", "s1"},
                  {"toolCall", {{"toolCallId", "call-1"}}},
                  {"options", {{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}}}};
  // The request must still be waiting when the agent is stopped, so nothing answers it.
  auto waiting = std::async(std::launch::async, [&] { return ClientCall("session/request_permission", request); });
  ASSERT_TRUE(Eventually([&] { return store->Pending().size() == 1; }));
  // The agent goes away while its request waits: the request leaves the set.
  ASSERT_TRUE(proc->Stop());
  EXPECT_TRUE(Eventually([&] { return store->Pending().empty(); }));
  // The relay call has no value, because the connection carrying it ended with the agent.
  EXPECT_FALSE(waiting.get());
}

TEST_F(AgentTest, InputAskedWithoutASessionDuringTheHandshakeIsAnswered) {
  Build("elicit-on-init");
  // Start returns only after the handshake, and the agent asks its question during it. Calling
  // Start on this thread would leave nobody to answer.
  auto started = std::async(std::launch::async, [&] { return Start(); });
  ASSERT_TRUE(Eventually([&] { return store->Pending().size() == 1; }));
  ACPApproval a = store->Pending()[0];
  // No session exists during the handshake, so the approval has an empty session id, and the
  // response has to name the same empty id.
  EXPECT_EQ(a.sessionId, "");
  EXPECT_EQ(store->Respond({.agentServer = "test",
                            .sessionId = "",
                            .kind = "elicitation",
                            .id = a.id,
                            .action = "accept",
                            .content = {{"model", "m1"}}}),
            "accepted");
  auto s = started.get();  // the handshake's own limit bounds it
  ASSERT_TRUE(s) << s.error().text();
  // The agent copies the answer it got into its initialize response, which shows that the answer
  // reached it before the handshake ended.
  EXPECT_EQ(proc->InitializeResponse().value()["_meta"]["elicitation"],
            (Json{{"action", "accept"}, {"content", {{"model", "m1"}}}}));
}

TEST_F(AgentTest, InputAskedWithoutASessionDuringSessionNewIsAnswered) {
  Build("elicit-on-new");
  ASSERT_TRUE(Start());
  auto created = std::async(std::launch::async, [&] {
    // Bounded, so that a session call that waits on itself fails instead of hanging.
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 30s);
    // The lock stays held while the agent waits for its answer, so neither the elicitation nor the
    // response from the other thread may need it. If they did, the call would run into its 30 s
    // limit.
    auto lock = proc->Lock();
    auto r = proc->NewSessionLocked(ctx, {{"cwd", dir.string()}, {"mcpServers", Json::array()}});
    cancel();
    return r;
  });
  ASSERT_TRUE(Eventually([&] { return store->Pending().size() == 1; }));
  ACPApproval a = store->Pending()[0];
  EXPECT_EQ(
      store->Respond(
          {.agentServer = "test", .sessionId = a.sessionId, .kind = "elicitation", .id = a.id, .action = "decline"}),
      "accepted");
  auto r = created.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["sessionId"], "sess-1");
  // Declining carries no content, and the session is still created and becomes the current one.
  EXPECT_EQ((*r)["_meta"]["elicitation"], (Json{{"action", "decline"}}));
  EXPECT_EQ(proc->ActiveSession(), "sess-1");
}

}  // namespace
