// The whisper-server child: finding the program, starting it, waiting for it to be ready, watching and stopping it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/child_groups.h"
#include "core/dirs.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "core/tasks.h"
#include "models/util.h"
#include "models/voice/internal.h"
#include "models/voice/server.h"

namespace quillmar::models::voice {

using internal::DirName;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Follows symlinks and refuses directories and empty files. Any one of the three execute bits is
// enough, so a hit does not prove that this user may run the file.
bool ExecutableFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && (st.st_mode & 0111) != 0;
}

// Tries the fixed names in order, then any other file carrying the prefix. A folder that cannot be
// opened sets ec, which ends the scan with no matches and gives nullopt.
std::optional<std::string> WhisperServerInDir(const std::string& dir) {
  for (const char* name : {"quillmar-whisper-server", "whisper-server", "quillmar-whisper-server-linux-amd64"}) {
    std::string p = core::JoinPath(dir, name);
    if (ExecutableFileExists(p)) return p;
  }
  std::vector<std::string> matches;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The dot test leaves out names with an extension, such as "quillmar-whisper-server-x.txt".
    if (name.rfind("quillmar-whisper-server-", 0) == 0 && name.find('.') == std::string::npos) matches.push_back(name);
  }
  // Directory order is unspecified; sorting makes the same file win on every run.
  std::sort(matches.begin(), matches.end());
  for (const auto& name : matches) {
    std::string p = core::JoinPath(dir, name);
    if (ExecutableFileExists(p)) return p;
  }
  return std::nullopt;
}

// Whether err's text or a cause's is the process layer's "already reaped".
bool IsProcessFinished(const Error& err) {
  // The test is on the message text, so ShutdownSidecar depends on the process layer keeping this
  // wording.
  return err && err.text().find("process already finished") != std::string::npos;
}

// Binds to port 0 on loopback so that the kernel picks a free port, reads the number back with
// getsockname, and closes the socket so that whisper-server can bind the port itself.
Result<int> ReserveLocalPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Errno("socket", "", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail("listen tcp 127.0.0.1:0: " + core::ErrnoText(e));
  }
  socklen_t len = sizeof a;
  int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  if (rc != 0 || a.sin_family != AF_INET) return Fail("unexpected listener address");
  return static_cast<int>(ntohs(a.sin_port));
}

// Logs the lines of one output stream of whisper-server until it ends. A
// line over the limit is logged cut to the limit and the rest of it is
// skipped; the stream is always read to its end, so the child never blocks
// on a full pipe.
void DrainSidecarOutput(const char* stream, core::UniqueFd fd) {
  // For example, a line of 70000 bytes is logged as its first 65536; the other 4464 are dropped
  // until the newline clears skipping.
  std::string line;
  bool skipping = false;
  char buf[8192];
  auto emit = [&] {
    core::log::Debug("voice input: whisper-server", {{"stream", stream}, {"line", line}});
    line.clear();
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!skipping) emit();
        skipping = false;
        line.clear();
        continue;
      }
      if (skipping) continue;
      line += c;
      if (line.size() >= kMaxOutputLineBytes) {
        emit();
        skipping = true;
      }
    }
  }
  // Output may end without a newline; this logs that last partial line unless its start was
  // already logged at the limit.
  if (!skipping && !line.empty()) emit();
}

}  // namespace

// Given to a caller of EnsureSidecar that was waiting on another caller's start when the child
// ended with no readiness result recorded.
QUILLMAR_SENTINEL(ErrSidecarExited, "voice input: whisper-server exited before it became ready")

ProgramSearch ProgramSearchFromEnvironment() {
  ProgramSearch s;
  s.explicitPath = EnvTrim("QUILLMAR_WHISPER_SERVER");
  std::error_code ec;
  // The link names the running binary itself, whatever the working directory or argv[0]. If it
  // cannot be read, executableDir stays "" and FindWhisperServer skips that step.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) s.executableDir = exe.parent_path().string();
  s.pathList = Env("PATH");
  return s;
}

std::optional<std::string> FindWhisperServer(const ProgramSearch& search) {
  if (!search.explicitPath.empty()) {
    // An explicit path that is not a usable file is not an error: the search goes on to the
    // helper's folder and then the search path.
    if (ExecutableFileExists(search.explicitPath)) return search.explicitPath;
  }
  if (!search.executableDir.empty()) {
    if (auto p = WhisperServerInDir(search.executableDir)) return p;
  }
  auto onPath = core::LookPath("whisper-server", search.pathList);
  if (onPath && ExecutableFileExists(*onPath)) return *onPath;
  return std::nullopt;
}

// ------------------------------------------------------ the whisper-server

Status ShutdownSidecar(const std::shared_ptr<ManagedWhisperServer>& s) {
  // Nothing to stop counts as success, so callers may pass null or a child that has already ended.
  if (!s || !s->cmd || s->done.Raised()) return {};
  if (s->cmd->Signal(SIGINT) && s->done.WaitFor(std::chrono::seconds(2))) return {};
  Status k = s->cmd->Signal(SIGKILL);
  // The child can be reaped between the wait and the kill; that failure means it is gone, which is
  // the wanted result.
  if (!k && !IsProcessFinished(k.error()))
    return Fail(Error::WrapWithText(k.error(), "voice input: stopping whisper-server: " + k.error().text()));
  return {};
}

void Server::StopSidecar(const std::shared_ptr<ManagedWhisperServer>& s) {
  {
    std::lock_guard lk(mu_);
    // Cleared before the child is signalled, so WaitSidecar finds another value in sidecar_ and
    // does not report this exit as unexpected. The comparison keeps a newer server in place.
    if (sidecar_ == s) sidecar_.reset();
  }
  if (auto st = ShutdownSidecar(s); !st)
    core::log::Warn("voice input: whisper-server cleanup failed", {{"err", st.error()}});
}

// Runs as one background task per child, started by EnsureSidecar. It reaps the child, publishes
// the exit to those waiting, and reports it if nobody had asked for it.
void Server::WaitSidecar(std::shared_ptr<ManagedWhisperServer> s) {
  Status st = s->cmd->Wait();
  core::UnregisterChildGroup(s->pid);
  // Set before done is raised, so code that sees done raised can read it.
  s->exitResult = st ? Error() : st.error();
  s->done.Raise();
  { std::lock_guard lk(s->readyMu); }
  // The empty lock just above closes a gap: a waiter that checked done before it was raised is by
  // now asleep on readyCv and gets this wake-up.
  s->readyCv.notify_all();
  bool unexpected = false;
  {
    std::lock_guard lk(mu_);
    // Still being the current server means that no stop or replacement took it out of sidecar_
    // first.
    if (sidecar_ == s) {
      sidecar_.reset();
      unexpected = true;
    }
  }
  if (unexpected) {
    Error err =
        s->exitResult ? s->exitResult : Error::New("voice input: whisper-server exited unexpectedly with status 0");
    core::log::Warn("voice input: whisper-server exited", {{"err", err}});
    ReportError("sidecar_exit", err);
  }
  // The last use of this server by the watcher.
  std::lock_guard lk(mu_);
  --watchers_;
  // Notified with mu_ held, so a destructor waiting for the count cannot go on to destroy the
  // condition variable during this call.
  watchersDone_.notify_all();
}

Status Server::WaitForSidecarReady(const Context& parent, const std::shared_ptr<ManagedWhisperServer>& s) {
  auto [ctx, cancel] = core::WithTimeout(parent, opts_.readinessLimit);
  auto client = net::DefaultHTTPClient();
  Error last;
  for (;;) {
    net::HTTPRequest req;
    req.url = s->baseURL + "/";
    // The body of the answer is not read.
    req.onBody = [](std::string_view) -> Status { return Fail(net::ErrStopBody()); };
    auto resp = client->Do(ctx, req);
    // Any status below 500 counts as ready, even a 404 for "/": it shows that the server is
    // answering.
    if (resp && resp->status < 500) break;
    last = resp ? Error::New("readiness returned status " + std::to_string(resp->status)) : resp.error();
    // A whisper-server that has exited will not become ready: stop waiting
    // at once rather than probing a closed port until the limit.
    if (s->done.Raised() || !core::Sleep(ctx, opts_.readinessInterval)) {
      cancel();
      return Fail(Error::WrapWithText(last, "voice input: whisper-server did not become ready: " + last.text()));
    }
  }
  cancel();
  return {};
}

// Returns a ready server for modelPath, sharing the current one if it runs that model and
// otherwise replacing it. The caller that starts a child also decides its readiness for everyone
// waiting on it.
Result<std::shared_ptr<ManagedWhisperServer>> Server::EnsureSidecar(const Context& ctx, const std::string& modelPath) {
  auto program = FindWhisperServer(ProgramSearchFromEnvironment());
  if (!program) return Fail(kNotFoundReason);

  std::shared_ptr<ManagedWhisperServer> previous, s;
  {
    std::unique_lock lk(mu_);
    if (sidecar_ && !sidecar_->done.Raised() && sidecar_->modelPath == modelPath) {
      s = sidecar_;
      // Released before the wait, which can be long: StopSidecar and WaitSidecar need mu_ in the
      // meantime.
      lk.unlock();
      // Started by another transcription: wait for the readiness it decides.
      std::unique_lock rl(s->readyMu);
      // done is part of the condition so that a child's exit also ends the wait.
      if (!core::WaitUntil(ctx, s->readyCv, rl, [&] { return s->readyDecided || s->done.Raised(); }))
        return Fail(ctx.Err());
      if (s->readyDecided && s->readyErr) return Fail(s->readyErr);
      if (!s->readyDecided) return Fail(Error::WrapWithText(ErrSidecarExited(), ErrSidecarExited().text()));
      return s;
    }
    // Leaves sidecar_ null, so the old child's watcher treats its exit as expected. mu_ stays held
    // until the new child is stored, which keeps two callers from both starting one.
    previous = std::move(sidecar_);
    auto stopPrevious = [&] {
      if (previous) {
        if (auto st = ShutdownSidecar(previous); !st)
          core::log::Warn("voice input: whisper-server cleanup failed", {{"err", st.error()}});
      }
    };
    auto port = ReserveLocalPort();
    if (!port) {
      lk.unlock();
      stopPrevious();
      return Fail(port.error());
    }
    core::Command cmd;
    cmd.path = *program;
    cmd.args = {"-m",        modelPath, "--host", "127.0.0.1", "--port", std::to_string(*port), "--inference-path",
                "/inference"};
    cmd.dir = DirName(modelPath);
    cmd.stdin_ = core::Stdio::Null();
    cmd.stdout_ = core::Stdio::Pipe();
    cmd.stderr_ = core::Stdio::Pipe();
    auto proc = core::Start(cmd);
    if (!proc) {
      lk.unlock();
      stopPrevious();
      return Fail(Error::WrapWithText(proc.error(), "voice input: starting " + *program + ": " + proc.error().text()));
    }
    s = std::make_shared<ManagedWhisperServer>();
    s->pid = proc->Pid();
    if (!core::RegisterChildGroup(s->pid))
      core::log::Warn("voice input: whisper-server is not on the list of children stopped at exit",
                      {{"pid", static_cast<int64_t>(s->pid)}});
    // The pipes are taken out before proc is moved into s->cmd below.
    core::UniqueFd out = proc->TakeStdout();
    core::UniqueFd err = proc->TakeStderr();
    s->cmd.emplace(std::move(*proc));
    s->baseURL = "http://127.0.0.1:" + std::to_string(*port);
    s->modelPath = modelPath;
    sidecar_ = s;
    // UniqueFd is move-only; holding it through a shared_ptr keeps the lambda copyable.
    core::Go([fd = std::make_shared<core::UniqueFd>(std::move(out))]() mutable {
      DrainSidecarOutput("stdout", std::move(*fd));
    });
    core::Go([fd = std::make_shared<core::UniqueFd>(std::move(err))]() mutable {
      DrainSidecarOutput("stderr", std::move(*fd));
    });
    // Counted under mu_ before the task starts, so the watcher's decrement cannot come first.
    ++watchers_;
    core::Go([this, s] { WaitSidecar(s); });
    lk.unlock();
    // Stopping the old child can take 2 s or more, so it happens after mu_ is released.
    stopPrevious();
  }

  Status ready = WaitForSidecarReady(ctx, s);
  {
    // Written under readyMu, which waiters hold while testing readyDecided, so none of them misses
    // the change.
    std::lock_guard rl(s->readyMu);
    s->readyDecided = true;
    s->readyErr = ready ? Error() : ready.error();
  }
  s->readyCv.notify_all();
  if (!ready) {
    StopSidecar(s);
    return Fail(ready.error());
  }
  return s;
}

}  // namespace quillmar::models::voice
