/*
 * Runs one agent server as a child process and speaks ACP with it over its standard input and
 * output. EnsureStarted settles the configuration, spawns the child and completes the initialize
 * handshake before publishing it; two detached watchers then wait for its exit and for the end of
 * its connection, and MarkEnded lets just one of them report. mu_ guards the state; detached
 * threads reach the object through the anchor, taking anchor->mu before mu_. Sessions and prompts
 * work on the current child, and their state is dropped with it.
 */
#include "agents/process.h"

#include <signal.h>

#include <atomic>

#include "agents/registry.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "core/tasks.h"
#include "core/version.h"

namespace quillmar::agents {

using core::Error;
using core::Fail;

namespace {

class RealClock : public SupervisorClock {
 public:
  core::Clock::time_point Now() override { return core::Clock::now(); }
  core::Status Sleep(const core::Context& ctx, core::Clock::duration d) override { return core::Sleep(ctx, d); }
};

QUILLMAR_SENTINEL(ErrNotInitialized, "acpproxy: not initialized; call initialize first")
QUILLMAR_SENTINEL(ErrPeerDisconnected, "ACP peer disconnected")

std::atomic<uint64_t> gNextChildId{1};

std::string FirstField(const std::string& s) {
  auto sp = s.find(' ');
  return sp == std::string::npos ? s : s.substr(0, sp);
}

std::string CommandText(const std::string& path, const std::vector<std::string>& args) {
  std::string out = "[" + path;
  for (const auto& a : args) out += " " + a;
  return out + "]";
}

}  // namespace

std::shared_ptr<SupervisorClock> SupervisorClock::Real() {
  static auto* clock = new std::shared_ptr<SupervisorClock>(std::make_shared<RealClock>());
  return *clock;
}

// Held by shared_ptr because the watchers and Stop go on using it after child_ has been reset.
// Late reports are matched by id, since the system may reuse a pid.
struct AgentProcess::Child {
  uint64_t id = gNextChildId.fetch_add(1);
  std::string name;
  core::Process proc;
  core::Command cmd;  // as started, standard streams aside
  pid_t pid = 0;
  std::shared_ptr<ACPConnection> conn;
  core::Context exited;  // ends once the child has been waited for
  core::CancelFunc markWaited;
  ExitHook onExit;

  explicit Child(core::Process p) : proc(std::move(p)) {
    pid = proc.Pid();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    exited = ctx;
    markWaited = cancel;
  }
};

Json DefaultInitializeRequest() {
  return Json{
      {"protocolVersion", kACPProtocolVersion},
      {"clientCapabilities",
       {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"elicitation", {{"form", Json::object()}}}}},
      {"clientInfo", {{"name", "quillmar-helper"}, {"version", FirstField(core::Human())}}}};
}

// Fills in a protocolVersion that is absent or 0, and an elicitation capability that is absent or
// null. An empty object gains those two and nothing else, so no fs capability is claimed for the
// caller. Anything but an object counts as empty.
Json PrepareInitializeRequest(const Json& request) {
  Json out = request.is_object() ? request : Json::object();
  if (auto v = out.find("protocolVersion"); v == out.end() || (v->is_number() && v->get<double>() == 0))
    out["protocolVersion"] = kACPProtocolVersion;
  Json& caps = out["clientCapabilities"];
  if (!caps.is_object()) caps = Json::object();
  if (auto e = caps.find("elicitation"); e == caps.end() || e->is_null())
    caps["elicitation"] = {{"form", Json::object()}};
  return out;
}

AgentProcess::AgentProcess(SupervisorDeps deps) : deps_(std::move(deps)) {
  clock_ = deps_.clock ? deps_.clock : SupervisorClock::Real();
  anchor_->self = this;
}

// Clearing self under anchor->mu waits out a watcher that is using the object; later ones find
// null and leave. A watcher holds that lock while it runs the exit hook, so the hook must not
// destroy this object.
AgentProcess::~AgentProcess() {
  (void)Stop();
  std::lock_guard lk(anchor_->mu);
  anchor_->self = nullptr;
}

// The id is copied under a lock of its own so that ActiveSession answers even while mu_ is held
// through a long step such as the handshake.
void AgentProcess::SetSessionLocked(const std::string& id, bool probe) {
  session_ = id;
  sessionIsProbe_ = probe;
  std::lock_guard lk(sessionCopyMu_);
  sessionCopy_ = id;
}

std::string AgentProcess::ActiveSession() const {
  std::lock_guard lk(sessionCopyMu_);
  return sessionCopy_;
}

// Drops what belongs to one child. The caller sets state_ and exitedAt_ itself; serverName_ and
// initReq_ stay, so Name and InitializeRequest still answer for the last child. The prompt cancel
// functions are dropped without being called.
void AgentProcess::ResetLocked() {
  child_.reset();
  initResp_.reset();
  SetSessionLocked("", false);
  onStop_ = nullptr;
  claudeAuthVerified_ = false;
  promptRuntimeErr_ = Error();
  promptCancels_.clear();
}

core::Status AgentProcess::EnsureStarted(const core::Context& ctx, const ConfigFn& config, const std::string& name,
                                         const AgentClientBinding& client, const std::optional<Json>& request,
                                         ExitHook onExit) {
  std::lock_guard lk(mu_);
  if (state_ == ProcessStateKind::Running) return {};

  // An end marked by a watcher delays the next start; Stop leaves Idle and so no delay. After an
  // exit 300 ms ago, the sleep is kRestartBackoff less 300 ms.
  if (state_ == ProcessStateKind::Exited) {
    auto since = clock_->Now() - exitedAt_;
    if (since < kRestartBackoff)
      if (auto s = clock_->Sleep(ctx, kRestartBackoff - since); !s) return s;
  }

  HandlerConfig hc = config ? config() : HandlerConfig{};
  AgentServerMap servers = NormalizeAgentServers(hc.agentServers);
  auto it = servers.find(name);
  if (it == servers.end()) return Fail("acpproxy: unknown agent server " + core::GoQuote(name));
  AgentServerConfig cfg = it->second;

  // An entry under one of these two names with neither command nor binary is launched from the
  // registry's default agent. It keeps its own type and default options, and its env entries win
  // over the registry's.
  if (cfg.type != "registry" && cfg.command.empty() && cfg.binary.empty() &&
      (name == kDefaultAgentServer || name == kLocalAgentServer)) {
    if (!deps_.registryConfig) return Fail("acpproxy: registry agent configurations are not available");
    auto reg = deps_.registryConfig(ctx, kDefaultAgentServer);
    if (!reg) return Fail(AgentInstallLaunchError(reg.error(), kDefaultAgentServer));
    AgentServerConfig merged = *reg;
    merged.type = cfg.type;
    merged.defaultConfigOptions = cfg.defaultConfigOptions;
    for (const auto& [k, v] : cfg.env) merged.env[k] = v;
    cfg = std::move(merged);
  }

  // Later sources overwrite earlier ones: registry, the entry's own env, the provider's, then the
  // prepared build's. A key set in all four ends with the prepared build's value.
  if (hc.envProvider) {
    auto extra = hc.envProvider(ctx, name);
    if (!extra)
      return Fail(Error::Wrap(extra.error(), "acpproxy: agent server " + core::GoQuote(name) + " environment"));
    for (const auto& [k, v] : *extra) cfg.env[k] = v;
  }

  if (cfg.command.empty() && cfg.binary.empty())
    return Fail("acpproxy: agent server " + core::GoQuote(name) + " command is required");

  StartConfig sc;
  sc.serverName = name;
  if (!cfg.binary.empty()) {
    if (!deps_.prepareBinary) return Fail("acpproxy: registry agent builds are not available");
    auto prepared = deps_.prepareBinary(ctx, name, cfg.binary);
    if (!prepared) return Fail(AgentInstallLaunchError(prepared.error(), name));
    sc.binary = prepared->program;
    sc.extraArgs = prepared->args;
    for (const auto& [k, v] : prepared->env) cfg.env[k] = v;
  } else {
    sc.binary = cfg.command;
    sc.extraArgs = cfg.args;
  }
  sc.env = cfg.env;
  sc.processDir = hc.workingDir;
  sc.onExit = std::move(onExit);

  Json req = request ? PrepareInitializeRequest(*request) : DefaultInitializeRequest();
  return StartLocked(ctx, sc, req, client);
}

// Called with mu_ held. A second attempt follows only a failed handshake with ctx still live, and
// only once the npx cache entry has been cleared; otherwise the first error is returned.
core::Status AgentProcess::StartLocked(const core::Context& ctx, const StartConfig& sc, const Json& request,
                                       const AgentClientBinding& client) {
  if (state_ == ProcessStateKind::Running) return {};
  auto first = SpawnAndInitializeLocked(ctx, sc, request, client);
  if (first || !first.error().Is(ErrInitializeHandshake()) || ctx.Done()) return first;
  std::string cacheDir = deps_.env.npmCacheDir ? deps_.env.npmCacheDir() : QuillmarNPMCacheDir();
  if (auto cleared = ClearNpxCacheEntry(sc, cacheDir); !cleared) {
    core::log::Debug("acpproxy: initialize failed; not retrying",
                     {{"server", sc.serverName}, {"reason", cleared.error()}});
    return first;
  }
  core::log::Warn("acpproxy: initialize failed; cleared npx cache entry and retrying once",
                  {{"server", sc.serverName}, {"error", first.error()}});
  return SpawnAndInitializeLocked(ctx, sc, request, client);
}

core::Status AgentProcess::SpawnAndInitializeLocked(const core::Context& ctx, const StartConfig& sc,
                                                    const Json& request, const AgentClientBinding& client) {
  auto env = BuildProcessEnv(sc, deps_.env);
  if (!env) return Fail(env.error());
  auto path = ResolveExecutablePath(sc.binary, *env);
  if (!path) return Fail(MissingRuntimeLaunchError(sc.serverName, sc.binary, path.error()));
  core::log::Info("acpproxy: starting subprocess",
                  {{"server", sc.serverName}, {"cmd", CommandText(*path, sc.extraArgs)}, {"cwd", sc.processDir}});

  core::Command command{.path = *path,
                        .args = sc.extraArgs,
                        .env = *env,
                        .dir = sc.processDir,
                        .stdin_ = core::Stdio::Pipe(),
                        .stdout_ = core::Stdio::Pipe(),
                        .stderr_ = core::Stdio::Pipe()};
  auto started = core::Start(command);
  if (!started) return Fail(Error::Wrap(started.error(), "acpproxy: start"));
  auto child = std::make_shared<Child>(std::move(*started));
  child->cmd = std::move(command);
  child->name = sc.serverName;
  child->onExit = sc.onExit;
  core::log::Info("acpproxy: subprocess started",
                  {{"server", sc.serverName}, {"pid", static_cast<int64_t>(child->pid)}});

  // Standard error: logged, its last lines kept for a failed handshake.
  auto tail = std::make_shared<LineTail>(kStderrTailLines);
  auto [stderrDone, markStderrDone] = core::WithCancel(core::Context::Background());
  {
    auto fd = std::make_shared<core::UniqueFd>(child->proc.TakeStderr());
    uint64_t childId = child->id;
    std::string name = sc.serverName;
    auto anchor = anchor_;
    // The thread may outlive this object, so it holds the anchor and the child's id instead of
    // this; FailActivePromptsFor drops a report from a child that is no longer current.
    core::Go([anchor, fd, tail, markStderrDone, childId, name] {
      ScanStderr(name, fd->get(), tail.get(), [anchor, childId](const Error& e) {
        std::lock_guard lk(anchor->mu);
        if (anchor->self) anchor->self->FailActivePromptsFor(childId, e);
      });
      markStderrDone();
    });
  }

  // Standard output: the ACP connection, each line shown to the sniffer first.
  ACPConnection::Options opts;
  opts.serverName = sc.serverName;
  opts.lineObserver = [name = sc.serverName, notify = client.notify](std::string_view line) {
    ScanAuthUpdateLine(name, line, notify);
  };
  child->conn = ACPConnection::New(child->proc.TakeStdout(), child->proc.TakeStdin(), client.handler, opts);
  child->conn->Start();

  auto [hctx, hcancel] = core::WithTimeout(ctx, kInitializeTimeout);
  auto resp = child->conn->Call(hctx, "initialize", request);
  hcancel();
  // The child is not in child_ yet and has no watchers, so this path must kill and reap it itself.
  // The exit hook is not called, and state_ is left as it was.
  if (!resp) {
    (void)child->conn->CloseWrite();
    (void)SignalProcessTree(child->pid, SIGKILL);
    (void)child->proc.Wait();
    child->markWaited();
    // Gives the last stderr lines time to reach tail before the error is built. The wait is
    // bounded because the scanner may itself be blocked on mu_, held by this thread, or a
    // descendant may keep the pipe open.
    stderrDone.WaitFor(std::chrono::milliseconds(100));
    child->conn->Close();
    return Fail(InitializeError(resp.error(), tail->String()));
  }

  serverName_ = sc.serverName;
  child_ = child;
  initResp_ = *resp;
  initReq_ = request;
  std::string name = sc.serverName;
  // Stop reports through this with an empty error, the watchers through child->onExit. Each path
  // first resets child_ under mu_, so the hook runs at most once for a child.
  onStop_ = [name, hook = sc.onExit] {
    core::log::Info("acpproxy: subprocess stopped", {{"server", name}});
    if (hook) hook(name, Error());
  };
  state_ = ProcessStateKind::Running;
  exitedAt_ = {};
  core::Go([anchor = anchor_, child] { WatchExit(anchor, child); });
  core::Go([anchor = anchor_, child] { WatchDisconnect(anchor, child); });
  std::string protocol;
  if (auto v = resp->find("protocolVersion"); resp->is_object() && v != resp->end()) protocol = v->dump();
  core::log::Info("acpproxy: connected", {{"server", sc.serverName}, {"protocol", protocol}});
  return {};
}

// Decides who reports the end of a child. The first caller resets child_, so the other watcher, or
// one left over from a child replaced since, no longer matches and gets false.
bool AgentProcess::MarkEnded(const std::shared_ptr<Child>& child, bool requireRunning) {
  std::lock_guard lk(mu_);
  if (child_ != child || (requireRunning && state_ != ProcessStateKind::Running)) return false;
  ResetLocked();
  state_ = ProcessStateKind::Exited;
  exitedAt_ = clock_->Now();
  return true;
}

void AgentProcess::WatchExit(std::shared_ptr<Anchor> anchor, std::shared_ptr<Child> child) {
  core::Status waited = child->proc.Wait();
  Error err = waited ? Error() : waited.error();
  child->markWaited();
  // A descendant may still hold the agent's output open.
  child->conn->Close();
  // Held while the hook runs, which keeps the object from being destroyed under it; mu_ is already
  // free again, so the hook may call State or Pid.
  std::lock_guard lk(anchor->mu);
  if (!anchor->self || !anchor->self->MarkEnded(child, false)) return;
  if (err) {
    core::log::Info("acpproxy: subprocess exited", {{"server", child->name}, {"error", err}});
  } else {
    core::log::Info("acpproxy: subprocess exited", {{"server", child->name}});
  }
  if (child->onExit) child->onExit(child->name, err);
}

void AgentProcess::WatchDisconnect(std::shared_ptr<Anchor> anchor, std::shared_ptr<Child> child) {
  child->conn->ClosedContext().Wait();
  // Output that ended because the child exited is reported by its exit.
  if (child->exited.WaitFor(std::chrono::milliseconds(250))) return;
  std::lock_guard lk(anchor->mu);
  if (!anchor->self || !anchor->self->MarkEnded(child, true)) return;
  // An agent that closed its output but runs on can no longer answer, so its process tree is
  // killed. The exited test is there because a reaped pid may have a new owner. WatchExit still
  // reaps the child, but finds it already marked and reports nothing.
  if (child->pid > 0 && !child->exited.Done()) (void)SignalProcessTree(child->pid, SIGKILL);
  core::log::Info("acpproxy: subprocess connection closed",
                  {{"server", child->name}, {"error", "ACP peer disconnected"}});
  if (child->onExit) child->onExit(child->name, ErrPeerDisconnected());
}

// Closing stdin asks the agent to leave; SIGTERM follows after kStopGrace and SIGKILL after a
// further kTerminateGrace. The returned status is that of closing stdin alone, so a forced kill
// does not show in it. With nothing running it still turns Exited into Idle, which cancels the
// restart delay.
core::Status AgentProcess::Stop() {
  std::shared_ptr<Child> child;
  std::function<void()> onStop;
  core::Status result;
  {
    std::lock_guard lk(mu_);
    if (state_ == ProcessStateKind::Running && child_) {
      result = child_->conn->CloseWrite();
      child = child_;
      onStop = onStop_;
    }
    // Resetting child_ before the wait makes the watchers' MarkEnded return false, so the stop is
    // not also reported as an exit. They need mu_ for that check, hence the wait below runs
    // without it.
    ResetLocked();
    state_ = ProcessStateKind::Idle;
    exitedAt_ = {};
  }
  if (onStop) onStop();
  if (child && child->pid > 0) {
    if (!child->exited.WaitFor(kStopGrace)) {
      core::log::Warn("acpproxy: subprocess still running after stdin close; terminating",
                      {{"server", child->name}, {"pid", static_cast<int64_t>(child->pid)}, {"after", "2s"}});
      (void)SignalProcessTree(child->pid, SIGTERM);
      if (!child->exited.WaitFor(kTerminateGrace)) {
        core::log::Warn("acpproxy: subprocess ignored terminate; killing",
                        {{"server", child->name}, {"pid", static_cast<int64_t>(child->pid)}, {"after", "1s"}});
        (void)SignalProcessTree(child->pid, SIGKILL);
      }
    }
    child->conn->Close();
  }
  return result;
}

bool AgentProcess::IsRunning() {
  std::lock_guard lk(mu_);
  return state_ == ProcessStateKind::Running;
}

ProcessStateKind AgentProcess::State() {
  std::lock_guard lk(mu_);
  return state_;
}

std::string AgentProcess::Name() {
  std::lock_guard lk(mu_);
  return serverName_;
}

pid_t AgentProcess::Pid() {
  std::lock_guard lk(mu_);
  return child_ ? child_->pid : 0;
}

core::Result<std::shared_ptr<ACPConnection>> AgentProcess::InitializedConn() {
  std::lock_guard lk(mu_);
  if (state_ != ProcessStateKind::Running || !child_) return Fail(ErrNotInitialized());
  return child_->conn;
}

// Both are read under one lock, so the session belongs to the connection returned with it; the id
// is empty before a session exists.
core::Result<std::pair<std::shared_ptr<ACPConnection>, std::string>> AgentProcess::ConnForSession() {
  std::lock_guard lk(mu_);
  if (state_ != ProcessStateKind::Running || !child_) return Fail(ErrNotInitialized());
  return std::make_pair(child_->conn, session_);
}

std::optional<Json> AgentProcess::InitializeRequest() {
  std::lock_guard lk(mu_);
  return initReq_;
}

core::Result<Json> AgentProcess::InitializeResponse() {
  std::lock_guard lk(mu_);
  if (!initResp_) return Fail("acpproxy: initialize response unavailable");
  return *initResp_;
}

// Closing counts as supported only if the session can also be brought back, by resume or by load.
// With close as {} and loadSession true the answer is true; with close alone, or close null, it is
// false.
bool AgentProcess::SupportsSessionClose() {
  std::lock_guard lk(mu_);
  if (!initResp_ || !initResp_->is_object()) return false;
  auto caps = initResp_->find("agentCapabilities");
  if (caps == initResp_->end() || !caps->is_object()) return false;
  auto has = [](const Json& o, const char* key) { return o.is_object() && o.contains(key) && !o[key].is_null(); };
  Json sc = caps->contains("sessionCapabilities") ? (*caps)["sessionCapabilities"] : Json();
  if (!has(sc, "close")) return false;
  bool load =
      caps->contains("loadSession") && (*caps)["loadSession"].is_boolean() && (*caps)["loadSession"].get<bool>();
  return has(sc, "resume") || load;
}

// Gives a prompt a context that FailActivePromptsFor can end with a cause. It is refused when conn
// is from an earlier child, and while promptRuntimeErr_ is set. The caller must run the returned
// function to remove the map entry, without holding mu_ and before this object is destroyed, since
// it captures this.
core::Result<std::pair<core::Context, std::function<void()>>> AgentProcess::ContextForPrompt(
    const core::Context& ctx, const std::shared_ptr<ACPConnection>& conn) {
  std::lock_guard lk(mu_);
  if (state_ != ProcessStateKind::Running || !child_ || child_->conn != conn) return Fail(ErrNotInitialized());
  if (promptRuntimeErr_) return Fail(promptRuntimeErr_);
  auto [pctx, cancel] = core::WithCancelCause(ctx);
  // The counter runs on across restarts, so a release left over from an earlier child cannot erase
  // a newer prompt's entry.
  uint64_t id = ++nextPromptID_;
  promptCancels_[id] = cancel;
  auto release = [this, id, cancel] {
    {
      std::lock_guard g(mu_);
      promptCancels_.erase(id);
    }
    cancel(Error());
  };
  return std::make_pair(pctx, std::function<void()>(release));
}

// Records the error so that later prompts are refused too, then ends the current ones. The cancel
// functions are copied and called after mu_ is let go, because the release of a prompt that ends
// takes mu_.
void AgentProcess::FailActivePromptsFor(uint64_t childId, const Error& err) {
  if (!err) return;
  std::vector<core::CancelCauseFunc> cancels;
  {
    std::lock_guard lk(mu_);
    if (state_ != ProcessStateKind::Running || !child_ || child_->id != childId) return;
    promptRuntimeErr_ = err;
    for (auto& [id, c] : promptCancels_) cancels.push_back(c);
  }
  for (auto& c : cancels) c(err);
}

core::Result<Json> AgentProcess::SessionCallLocked(const core::Context& ctx, const char* method, const char* context,
                                                   const Json& request, bool load) {
  if (state_ != ProcessStateKind::Running || !child_) return Fail(ErrNotInitialized());
  bool probe = false;
  if (request.is_object())
    if (auto m = request.find("_meta"); m != request.end() && m->is_object())
      if (auto p = m->find("quillmar/configProbe"); p != m->end() && p->is_boolean()) probe = p->get<bool>();
  // A real session starts without the last one's runtime error; a probe must not hide it.
  if (!probe) promptRuntimeErr_ = Error();
  auto resp = child_->conn->Call(ctx, method, request);
  if (!resp) return Fail(PreserveACPError(context, resp.error()));
  std::string id;
  // On load and resume the id is the one asked for; a new session's id comes from the reply, and
  // is empty when the reply has none.
  if (load) {
    if (auto s = request.find("sessionId"); s != request.end() && s->is_string()) id = s->get<std::string>();
  } else if (resp->is_object()) {
    if (auto s = resp->find("sessionId"); s != resp->end() && s->is_string()) id = s->get<std::string>();
  }
  // A probe does not displace a real session: with real s1 current, a probe returning p1 leaves s1
  // in place, while over an empty id or an earlier probe p1 is stored. A real session replaces
  // either kind.
  if (!probe || session_.empty() || sessionIsProbe_) SetSessionLocked(id, probe);
  return resp;
}

core::Result<Json> AgentProcess::NewSessionLocked(const core::Context& ctx, const Json& request) {
  auto r = SessionCallLocked(ctx, "session/new", "acpproxy: new session", request, false);
  if (r) {
    std::string id = r->is_object() ? r->value("sessionId", std::string()) : "";
    core::log::Info("acpproxy: session created", {{"session_id", id}, {"resp", core::DumpJson(*r)}});
  }
  return r;
}

core::Result<Json> AgentProcess::LoadSessionLocked(const core::Context& ctx, const Json& request) {
  auto r = SessionCallLocked(ctx, "session/load", "acpproxy: load session", request, true);
  if (r) core::log::Info("acpproxy: session loaded", {{"session_id", request.value("sessionId", std::string())}});
  return r;
}

core::Result<Json> AgentProcess::ResumeSessionLocked(const core::Context& ctx, const Json& request) {
  auto r = SessionCallLocked(ctx, "session/resume", "acpproxy: resume session", request, true);
  if (r) core::log::Info("acpproxy: session resumed", {{"session_id", request.value("sessionId", std::string())}});
  return r;
}

void AgentProcess::SetClaudeAuthVerified(bool v) {
  std::lock_guard lk(mu_);
  claudeAuthVerified_ = v;
}

bool AgentProcess::ClaudeAuthVerified() {
  std::lock_guard lk(mu_);
  return claudeAuthVerified_;
}

// A copy, so the caller can use the command without mu_. The child's id goes along to be handed
// back to MarkClaudeAuthStatusVerified.
std::optional<AgentProcess::CommandSnapshot> AgentProcess::Snapshot() {
  std::lock_guard lk(mu_);
  if (!child_ || child_->cmd.path.empty()) return std::nullopt;
  return CommandSnapshot{child_->cmd.path, child_->cmd.args, child_->cmd.env, child_->cmd.dir, child_->id};
}

// True while the current child is unverified, its reply names this one agent, and it lists at
// least one auth method. A missing name reads as null and does not match.
bool AgentProcess::NeedsClaudeAuthStatusCheck() {
  std::lock_guard lk(mu_);
  if (claudeAuthVerified_ || !initResp_ || !initResp_->is_object()) return false;
  auto info = initResp_->find("agentInfo");
  if (info == initResp_->end() || !info->is_object() ||
      info->value("name", Json()) != "@agentclientprotocol/claude-agent-acp")
    return false;
  auto methods = initResp_->find("authMethods");
  return methods != initResp_->end() && methods->is_array() && !methods->empty();
}

// A check may finish after a restart: a result for child 7 is ignored once child 8 is current, so
// the new child still needs its own check.
void AgentProcess::MarkClaudeAuthStatusVerified(uint64_t identity) {
  std::lock_guard lk(mu_);
  if (child_ && child_->id == identity) claudeAuthVerified_ = true;
}

}  // namespace quillmar::agents
