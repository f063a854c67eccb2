// The endpoint of the agent server "local": an external OpenAI-compatible
// server the user names, or the MLX sidecar (never started on this build:
// MLX needs Apple silicon), its readiness, health, unload and shut-down.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/dirs.h"
#include "core/gofmt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/tasks.h"
#include "models/localinference/server.h"
#include "models/util.h"

namespace quillmar::models::localinference {

namespace {
constexpr const char* kSidecarName = "quillmar-mlx-sidecar";
// Goes out as QUILLMAR_API_KEY when the chosen server has no key, so that variable is never blank.
constexpr const char* kPlaceholderKey = "brisket-wander";
// 512 MiB, the smallest change in memory use that ResidencyChanged reports.
constexpr int64_t kMemoryMove = 536870912;
}  // namespace

// Reduces "host/v1/" and "host/V1" to "host", because ProbeSidecar adds "/v1/models" itself and
// would otherwise double the version part. Blank text stays empty, which callers read as no
// external server.
std::string NormalizeStandaloneBaseURL(std::string_view text) {
  std::string s = Trim(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.size() >= 3 && Lower(s.substr(s.size() - 3)) == "/v1") {
    s.resize(s.size() - 3);
    while (!s.empty() && s.back() == '/') s.pop_back();
  }
  return s;
}

// Decides whether a new health reading is worth announcing. With no earlier reading, only a loaded
// model counts as a change.
bool ResidencyChanged(const SidecarResidency* before, const SidecarResidency& after) {
  if (!before) return !after.loadedModelID.empty();
  if (before->loadedModelID != after.loadedModelID) return true;
  // lastActivity is worked out from whole idle seconds and the time the answer came, so it shifts
  // a little between polls even when nothing happens. Two seconds of slack absorbs that.
  if (after.lastActivity - before->lastActivity > std::chrono::seconds(2)) return true;
  if (!after.loadedModelID.empty()) {
    int64_t d = after.memoryBytes - before->memoryBytes;
    // Going from 1 GiB to 1.4 GiB is ignored, while 1 GiB to 1.5 GiB just reaches the limit and
    // counts.
    if (d >= kMemoryMove || d <= -kMemoryMove) return true;
  }
  return false;
}

bool ExecutableFileExists(const std::string& path) {
  struct stat st {};
  // Directories and empty files don't count, so the search in SidecarExecutablePath moves on past
  // them.
  return !path.empty() && StatPath(path, &st, true) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The first hit wins, in this order: the environment variable, the directory of the running
// program, then PATH. With no hit, found keeps its default.
SidecarProgram SidecarExecutablePath(const std::string& executablePath) {
  SidecarProgram out;
  auto hit = [&](const std::string& p) {
    if (!ExecutableFileExists(p)) return false;
    out.path = p;
    out.isProgram = true;
    out.found = true;
    return true;
  };
  // A variable that points to no usable file is not an error; the search simply goes on.
  if (std::string env = EnvTrim("QUILLMAR_MLX_SIDECAR"); !env.empty() && hit(env)) return out;
  std::string exe = executablePath;
  if (exe.empty()) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink doesn't end its result with a NUL, so the length it returns is used. If it fails,
    // exe stays empty and the directory search is skipped.
    if (n > 0) exe.assign(buf, static_cast<size_t>(n));
  }
  if (!exe.empty()) {
    std::string dir = exe.substr(0, exe.rfind('/'));
    if (hit(core::JoinPath(dir, kSidecarName))) return out;
    if (hit(core::JoinPath(dir, std::string(kSidecarName) + "-x86_64-unknown-linux-gnu"))) return out;
    for (const auto& n : Glob1(dir, std::string(kSidecarName) + "-*")) {
      if (hit(core::JoinPath(dir, n))) return out;
    }
  }
  const char* path = std::getenv("PATH");
  if (path) {
    auto found = core::LookPath(kSidecarName, path);
    if (found && ExecutableFileExists(*found)) {
      out.path = *found;
      out.isProgram = out.found = true;
      return out;
    }
  }
  return out;
}

std::string SidecarInstallHint() {
  return "set QUILLMAR_MLX_SIDECAR to the sidecar binary or run pnpm -F @quillmarai/desktop-corvel download:binaries";
}

// call_once lets several shut-down paths call this while the process's input is closed only once.
core::Status ManagedSidecar::CloseStdin() {
  std::call_once(stdinOnce_, [this] {
    if (process) process->CloseStdin();
  });
  if (stdinErr_) return core::Fail(stdinErr_);
  return {};
}

void WatchSidecarExit(const std::shared_ptr<ManagedSidecar>& sidecar) {
  // The task holds its own reference, so the sidecar outlives the wait even after the server has
  // dropped it. Raising done is what ShutdownSidecar waits for; without a process it is raised at
  // once.
  core::Go([sidecar] {
    if (sidecar->process) (void)sidecar->process->Wait();
    sidecar->done->Raise();
  });
}

std::chrono::steady_clock::duration Server::ProbeDeadline() const {
  // A zero or negative setting means the default of two seconds.
  return opts_.probeTimeout > std::chrono::steady_clock::duration::zero() ? opts_.probeTimeout
                                                                          : std::chrono::seconds(2);
}

void Server::InstallSidecarForTest(std::shared_ptr<ManagedSidecar> s) {
  std::lock_guard g(mu_);
  sidecar_ = std::move(s);
}

// Only the status matters, so the body is discarded as it arrives. A timeout comes back as an
// error, which AgentServerReady treats differently from other failures.
core::Status Server::ProbeSidecar(const core::Context& ctx, const std::string& baseURL, const std::string& apiKey) {
  auto [pctx, cancel] = core::WithTimeout(ctx, ProbeDeadline());
  net::HTTPRequest req;
  req.url = baseURL + "/v1/models";
  if (!apiKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + apiKey);
  req.onBody = [](std::string_view) -> core::Status { return {}; };
  auto resp = net::DefaultHTTPClient()->Do(pctx, req);
  cancel();
  if (!resp) return core::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return core::Fail("readiness returned status " + std::to_string(resp->status));
  return {};
}

core::Result<std::shared_ptr<ManagedSidecar>> Server::EnsureSidecar(const core::Context&, const std::string&) {
  {
    std::lock_guard g(mu_);
    if (sidecar_ && !sidecar_->done->Raised()) return sidecar_;
  }
  // MLX runs only on Apple silicon; this build never starts a sidecar.
  return core::Fail(kUnsupportedReason);
}

// Gives the environment for the agent server, or an empty optional for names other than "local".
// An external base URL takes precedence over the sidecar.
core::Result<std::optional<std::map<std::string, std::string>>> Server::AgentServerEnv(const core::Context& ctx,
                                                                                       const std::string& name) {
  if (name != "local") return std::optional<std::map<std::string, std::string>>();
  // Loaded even when an external server is set, since the default model may come from it. A broken
  // configuration therefore fails both cases.
  auto configured = LoadConfig();
  if (!configured) return core::Fail(configured.error());
  std::string base = NormalizeStandaloneBaseURL(EnvTrim("QUILLMAR_LOCAL_INFERENCE_BASE_URL")), key;
  if (!base.empty()) {
    key = EnvTrim("QUILLMAR_LOCAL_INFERENCE_API_KEY");
  } else {
    auto s = EnsureSidecar(ctx, *configured);
    if (!s) return core::Fail(s.error());
    base = (*s)->baseURL;
    key = (*s)->apiKey;
  }
  std::string model = EnvTrim("QUILLMAR_LOCAL_INFERENCE_MODEL");
  if (model.empty()) model = DefaultModelID(*configured);
  std::map<std::string, std::string> env{{"QUILLMAR_STANDALONE_BASE_URL", base},
                                         {"QUILLMAR_API_KEY", key.empty() ? kPlaceholderKey : key}};
  if (!model.empty()) env["QUILLMAR_STANDALONE_MODEL"] = model;
  return std::optional(env);
}

// A server that times out counts as ready, because one busy generating may answer slowly; a
// refused connection or an error status does not.
core::Result<bool> Server::AgentServerReady(const core::Context& ctx, const std::string& name) {
  if (name != "local") return true;
  if (std::string base = NormalizeStandaloneBaseURL(EnvTrim("QUILLMAR_LOCAL_INFERENCE_BASE_URL")); !base.empty()) {
    auto st = ProbeSidecar(ctx, base, EnvTrim("QUILLMAR_LOCAL_INFERENCE_API_KEY"));
    if (st) return true;
    // Must come before the timeout check: a deadline of the caller's own would otherwise be taken
    // for a busy server.
    if (ctx.Done()) return core::Fail(ctx.Err());
    if (st.error().Is(core::ErrDeadlineExceeded())) {
      core::log::Info("local inference: external server readiness probe timed out; treating as busy",
                      {{"base_url", base}});
      return true;
    }
    core::log::Info("local inference: external server failed readiness probe",
                    {{"base_url", base}, {"error", st.error()}});
    return false;
  }
  std::shared_ptr<ManagedSidecar> s;
  {
    std::lock_guard g(mu_);
    // Only the pointer is copied under mu_, so the probe below, which may take seconds, doesn't
    // block other users of the lock.
    s = sidecar_;
  }
  if (!s) return false;
  if (s->done->Raised()) {
    StopSidecar(s);
    return false;
  }
  auto st = ProbeSidecar(ctx, s->baseURL, s->apiKey);
  if (st) return true;
  if (ctx.Done()) return core::Fail(ctx.Err());
  // A sidecar that exited during the probe may also look like a timeout, so it is not taken for
  // busy.
  if (st.error().Is(core::ErrDeadlineExceeded()) && !s->done->Raised()) {
    core::log::Info("local MLX sidecar readiness probe timed out; treating busy sidecar as ready",
                    {{"base_url", s->baseURL}});
    return true;
  }
  core::log::Info("local MLX sidecar failed readiness probe", {{"base_url", s->baseURL}, {"error", st.error()}});
  // Unlike an external server, a sidecar that fails its probe belongs to this process and is shut
  // down here.
  StopSidecar(s);
  return false;
}

// Polls the sidecar's health and returns true only when the change is worth announcing. A failed
// request or malformed answer returns false and leaves the last reading in place.
bool Server::RefreshResidency(const core::Context& ctx, const std::shared_ptr<ManagedSidecar>& s) {
  auto [hctx, cancel] = core::WithTimeout(ctx, ProbeDeadline());
  net::HTTPRequest req;
  req.url = s->baseURL + "/health";
  if (!s->apiKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + s->apiKey);
  auto resp = JsonClient()->Do(hctx, req);
  cancel();
  if (!resp || resp->status < 200 || resp->status > 299) return false;
  core::JsonDecoded decoded = core::DecodeJsonText(resp->body);
  const core::Json& j = decoded.value;
  if (!decoded.ok || !j.is_object()) return false;
  // A missing or null field keeps its default and passes; a value that isn't an integer rejects
  // the whole answer.
  auto intOf = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  auto res = std::make_shared<SidecarResidency>();
  int64_t idle = 0;
  if (auto it = j.find("loadedModel"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    res->loadedModelID = it->get<std::string>();
  }
  if (!intOf("idleSeconds", idle) || !intOf("idleUnloadAfterSeconds", res->idleUnloadSeconds) ||
      !intOf("memoryBytes", res->memoryBytes))
    return false;
  // Turns idle time into a point in time: idleSeconds of 30 means the last activity was 30 seconds
  // ago.
  res->lastActivity = std::chrono::system_clock::now() - std::chrono::seconds(idle);
  std::lock_guard g(mu_);
  // The request ran without the lock, so the sidecar may have been replaced meanwhile, and a
  // reading from the old one must not be reported.
  if (sidecar_ != s) return false;
  auto old = s->residency;
  s->residency = res;
  return ResidencyChanged(old.get(), *res);
}

core::Result<LocalInferenceState> Server::UnloadModel(const core::Context& ctx) {
  std::shared_ptr<ManagedSidecar> s;
  {
    std::lock_guard g(mu_);
    s = sidecar_;
  }
  // With no live sidecar there is nothing to unload, so the current state is sent and the call
  // succeeds.
  if (!s || s->done->Raised()) return NotifyState(ctx, &ctx);
  auto [uctx, cancel] = core::WithTimeout(ctx, ProbeDeadline());
  net::HTTPRequest req;
  req.method = "POST";
  req.url = s->baseURL + "/admin/unload";
  if (!s->apiKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + s->apiKey);
  req.onBody = [](std::string_view) -> core::Status { return {}; };
  auto resp = net::DefaultHTTPClient()->Do(uctx, req);
  cancel();
  if (!resp)
    return core::Fail(
        core::Error::WrapWithText(resp.error(), "local MLX sidecar: unloading model: " + resp.error().text()));
  if (resp->status < 200 || resp->status > 299)
    return core::Fail("local MLX sidecar: unloading model: HTTP " + std::to_string(resp->status));
  // Read again at once, so the state returned below reflects the unload. A failure here doesn't
  // fail the call.
  RefreshResidency(ctx, s);
  return NotifyState(ctx, &ctx);
}

// Detaches the sidecar under mu_ before shutting it down. Of several callers only one gets past
// the check, and the wait of up to two seconds happens without the lock.
void Server::StopSidecar(const std::shared_ptr<ManagedSidecar>& s) {
  {
    std::lock_guard g(mu_);
    if (sidecar_ != s) return;
    sidecar_.reset();
  }
  if (auto st = ShutdownSidecar(s); !st) core::log::Warn("local MLX sidecar cleanup failed", {{"err", st.error()}});
}

// Closing the input asks the process to leave by itself; if it hasn't after two seconds, it is
// killed. If closing failed, the wait is skipped and the kill follows directly.
core::Status Server::ShutdownSidecar(const std::shared_ptr<ManagedSidecar>& s) {
  if (!s) return {};
  s->expectedExit = true;
  if (s->done->Raised()) return {};
  auto closed = s->CloseStdin();
  if (s->done->Raised()) return closed;
  if (!s->process) return closed;
  if (closed && s->done->WaitFor(std::chrono::seconds(2))) return {};
  // A signal that fails because the process has just exited is not an error, hence the second look
  // at done. After a kill this returns without waiting for the exit.
  if (auto st = s->process->Signal(SIGKILL); !st && !s->done->Raised()) {
    return core::Fail(core::Error::WrapWithText(st.error(), "local MLX sidecar: stopping: " + st.error().text()));
  }
  return closed;
}

}  // namespace quillmar::models::localinference
