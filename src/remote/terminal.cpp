#include "remote/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "core/tasks.h"
#include "remote/uuid.h"

extern char** environ;

namespace quillmar::remote {

using namespace std::chrono_literals;
using core::Json;

QUILLMAR_SENTINEL(ErrNoSuchTerminal, "remoteterminal: no such terminal")

namespace {

// The length of the valid UTF-8 character at the start of s, or 0 when s
// does not start with one (overlong forms, surrogates and values above
// U+10FFFF are invalid).
size_t DecodeRuneLen(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  return n;
}

// Whether the last character of s (not empty, last byte 0x80 or above)
// fails to decode as a whole character: look back at most three bytes for
// the byte that begins it and decode from there to the end.
bool LastRuneInvalid(std::string_view s) {
  const auto end = static_cast<std::ptrdiff_t>(s.size());
  const std::ptrdiff_t lim = end >= 4 ? end - 4 : 0;
  std::ptrdiff_t start = end - 2;
  for (; start >= lim; --start)
    if ((static_cast<unsigned char>(s[static_cast<size_t>(start)]) & 0xC0) != 0x80) break;
  if (start < 0) start = 0;
  const size_t n = DecodeRuneLen(s.substr(static_cast<size_t>(start)));
  return n == 0 || start + static_cast<std::ptrdiff_t>(n) != end;
}

// The environment of a shell: base, then TERM, then LANG unless base gives
// LANG or LC_ALL a value, then the caller's pairs; a later entry replaces an
// earlier one of the same name.
std::vector<std::string> ShellEnvironment(const std::vector<std::string>& base,
                                          const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t> at;
  auto set = [&](const std::string& entry) {
    auto eq = entry.find('=');
    std::string key = eq == std::string::npos ? entry : entry.substr(0, eq);
    if (auto it = at.find(key); it != at.end()) {
      out[it->second] = entry;
      return;
    }
    at[key] = out.size();
    out.push_back(entry);
  };
  for (const auto& e : base) set(e);
  set("TERM=xterm-256color");
  auto hasValue = [&](const std::string& key) {
    auto it = at.find(key);
    return it != at.end() && out[it->second].size() > key.size() + 1;
  };
  if (!hasValue("LANG") && !hasValue("LC_ALL")) set("LANG=en_US.UTF-8");
  for (const auto& [k, v] : extra) set(k + "=" + v);
  return out;
}

// The last element of a path, as a title ("." for an empty path).
std::string BaseName(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

unsigned short WindowDim(int v, unsigned short fallback) {
  if (v < 1) return fallback;
  return static_cast<unsigned short>(std::min(v, 0xFFFF));
}

}  // namespace

size_t Utf8HoldBack(std::string_view data) {
  size_t moved = 0;
  while (moved < 4 && moved < data.size()) {
    std::string_view rest = data.substr(0, data.size() - moved);
    if (static_cast<unsigned char>(rest.back()) < 0x80 || !LastRuneInvalid(rest)) break;
    ++moved;
  }
  return moved;
}

// The manager's notify function as its terminals reach it: a read loop that
// outlives the manager (a shell that would not die within Close's wait)
// finds it emptied instead of calling into whoever built the manager.
struct Manager::NotifyGate {
  std::shared_mutex mu;  // shared by senders, so terminals do not wait on each other
  ClientNotifyFunc fn;

  void Send(const std::string& to, const char* method, const Json& params) {
    std::shared_lock lk(mu);
    if (fn) fn(to, method, params);
  }
};

struct Manager::Terminal {
  std::string id, cwd, title, createdAt, worktreePath;
  std::shared_ptr<NotifyGate> notify;

  std::mutex mu;
  std::condition_variable cv;
  int master = -1;  // the controlling side; closed by the read loop only
  int writers = 0;  // writes in progress on master
  int wake = -1;    // eventfd that stops the read loop; closed on destruction
  std::optional<core::Process> proc;
  std::string subscriber;
  // The replay buffer is buf from bufOff on: dropping output from its front
  // only moves bufOff, and the dead prefix is compacted away once it is a
  // quarter of the limit, so a full buffer costs no copy per read.
  std::string buf;
  size_t bufOff = 0;
  int64_t bufStart = 0;
  int64_t seq = 0;
  std::string utf8Tail;
  bool killed = false;        // a kill was asked for: nothing more is written
  bool clearPending = false;  // a form feed is waiting for the line editor
  bool exited = false;
  std::optional<int> exitCode;
  bool loopDone = false;

  ~Terminal() {
    if (wake >= 0) ::close(wake);
  }

  bool EndedLocked() const { return exited || killed; }

  RemoteTerminalTab TabLocked() const {
    return RemoteTerminalTab{id, title, cwd, worktreePath, createdAt, exited ? exitCode : std::nullopt};
  }

  // One read's data: hold back an unfinished character, append to the
  // replay buffer (cut forward to a character boundary) and send the chunk.
  void Output(const char* data, size_t n) {
    std::lock_guard lk(mu);
    std::string chunk = std::move(utf8Tail);
    utf8Tail.clear();
    chunk.append(data, n);
    size_t hold = Utf8HoldBack(chunk);
    if (hold > 0) {
      utf8Tail = chunk.substr(chunk.size() - hold);
      chunk.resize(chunk.size() - hold);
    }
    if (chunk.empty()) return;
    buf += chunk;
    seq += static_cast<int64_t>(chunk.size());
    if (buf.size() - bufOff > kBufferLimit) {
      // Cut forward to a character boundary.
      size_t i = buf.size() - bufOff - kBufferLimit;
      while (bufOff + i < buf.size() && (static_cast<unsigned char>(buf[bufOff + i]) & 0xC0) == 0x80) ++i;
      bufOff += i;
      bufStart += static_cast<int64_t>(i);
      if (bufOff >= kBufferLimit / 4) {
        buf.erase(0, bufOff);
        bufOff = 0;
      }
    }
    Json params = Json::object();
    params["terminalId"] = id;
    params["data"] = std::move(chunk);
    params["seq"] = seq;
    notify->Send(subscriber, kTerminalDidWriteMethod, params);
  }

  // Signals the shell's group (and the jobs it put in groups of their own
  // within its session), marks the terminal ended and wakes the loop.
  void Kill() {
    std::lock_guard lk(mu);
    if (killed || exited) return;
    killed = true;
    if (proc) (void)proc->SignalSession(SIGKILL);
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  }

  void ReadLoop() {
    int fd;
    {
      std::lock_guard lk(mu);
      fd = master;
    }
    char chunk[kReadSize];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        Output(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // EIO: the subordinate side is gone; 0 or another failure ends it too
    }
    int code = -1;
    if (proc) {
      (void)proc->Wait();
      auto st = proc->State();
      code = st.exited ? st.code : -1;
    }
    std::string to;
    {
      std::unique_lock lk(mu);
      exited = true;
      exitCode = code;
      to = subscriber;
      // No write may be using the descriptor when it is closed.
      cv.wait(lk, [&] { return writers == 0; });
      ::close(master);
      master = -1;
    }
    Json params = Json::object();
    params["terminalId"] = id;
    params["exitCode"] = code;
    notify->Send(to, kTerminalDidExitMethod, params);
    {
      std::lock_guard lk(mu);
      loopDone = true;
    }
    cv.notify_all();
  }
};

Manager::Manager(Options opts) : opts_(std::move(opts)), gate_(std::make_shared<NotifyGate>()) {
  gate_->fn = opts_.notify;
}

Manager::~Manager() {
  (void)Close();
  std::unique_lock lk(gate_->mu);
  gate_->fn = nullptr;
}

std::shared_ptr<Manager::Terminal> Manager::Find(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = terminals_.find(id);
  return it == terminals_.end() ? nullptr : it->second;
}

core::Result<RemoteTerminalTab> Manager::Create(const std::string& caller, const RemoteTerminalCreateParams& p) {
  if (p.cwd.empty()) return core::Fail("remoteterminal: cwd is required");
  struct stat st {};
  if (::stat(p.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return core::Fail("remoteterminal: cwd is not a directory: " + p.cwd);

  // A shell being started counts against the limit until it is registered,
  // so concurrent creates never start more than the limit.
  {
    std::lock_guard lk(mu_);
    if (terminals_.size() + starting_ >= kMaxTerminals) {
      for (auto it = terminals_.begin(); it != terminals_.end();) {
        bool ended;
        {
          std::lock_guard tl(it->second->mu);
          ended = it->second->exited;
        }
        it = ended ? terminals_.erase(it) : std::next(it);
      }
    }
    if (terminals_.size() + starting_ >= kMaxTerminals)
      return core::Fail("remoteterminal: too many terminals (max " + std::to_string(kMaxTerminals) + ")");
    ++starting_;
  }
  auto release = [this] {
    std::lock_guard lk(mu_);
    --starting_;
  };

  std::string shell = opts_.shell ? opts_.shell() : "";
  if (shell.empty()) shell = "/bin/sh";
  std::vector<std::string> base;
  if (opts_.environment) {
    base = opts_.environment();
  } else {
    for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  }
  core::Command cmd;
  cmd.path = shell;
  cmd.args = p.command.empty() ? std::vector<std::string>{"-l"} : std::vector<std::string>{"-lc", p.command};
  cmd.env = ShellEnvironment(base, p.env);
  cmd.dir = p.cwd;
  cmd.terminal = core::TerminalSize{WindowDim(p.cols, 80), WindowDim(p.rows, 24)};

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    release();
    return core::Fail(core::Error::Wrap(core::Error::Errno("eventfd", "", errno), "remoteterminal: start shell"));
  }
  auto t = std::make_shared<Terminal>();
  t->wake = wake;
  auto proc = core::Start(cmd);
  if (!proc) {
    release();
    return core::Fail(core::Error::Wrap(proc.error(), "remoteterminal: start shell"));
  }
  t->master = proc->TakeTerminal().release();
  // Writes never block a request: a full input queue is waited for with a
  // bound (Write), reads are driven by poll.
  ::fcntl(t->master, F_SETFL, ::fcntl(t->master, F_GETFL) | O_NONBLOCK);
  t->proc.emplace(std::move(*proc));
  t->id = NewUUIDv4();
  t->cwd = p.cwd;
  t->title = BaseName(p.cwd);
  t->createdAt =
      core::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  t->worktreePath = p.cwd;
  t->subscriber = caller;
  t->notify = gate_;
  RemoteTerminalTab tab = t->TabLocked();
  {
    std::lock_guard lk(mu_);
    --starting_;
    terminals_[t->id] = t;
  }
  core::Go([t] { t->ReadLoop(); });
  return tab;
}

core::Status Manager::Write(const core::Context& ctx, const std::string& id, std::string_view data) {
  auto t = Find(id);
  if (!t) return core::Fail(ErrNoSuchTerminal());
  int fd;
  {
    std::lock_guard lk(t->mu);
    if (t->EndedLocked() || t->master < 0) return {};
    fd = t->master;
    ++t->writers;
  }
  core::Status result;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The shell is not reading: wait for room, but give up when the
      // terminal ends or the request does.
      {
        std::lock_guard lk(t->mu);
        if (t->EndedLocked()) break;
      }
      if (ctx.Done()) {
        result = core::Fail(ctx.Err());
        break;
      }
      pollfd pf{fd, POLLOUT, 0};
      (void)::poll(&pf, 1, 50);
      continue;
    }
    result = core::Fail(core::Error::Errno("write", "/dev/ptmx", n < 0 ? errno : EIO));
    break;
  }
  {
    std::lock_guard lk(t->mu);
    --t->writers;
  }
  t->cv.notify_all();
  return result;
}

core::Status Manager::Resize(const std::string& id, int cols, int rows) {
  auto t = Find(id);
  if (!t) return core::Fail(ErrNoSuchTerminal());
  if (cols < 1 || rows < 1) return {};
  std::lock_guard lk(t->mu);
  if (t->EndedLocked() || t->master < 0) return {};
  winsize ws{};
  ws.ws_col = WindowDim(cols, 80);
  ws.ws_row = WindowDim(rows, 24);
  if (::ioctl(t->master, TIOCSWINSZ, &ws) != 0) return core::Fail(core::Error::Errno("ioctl", "/dev/ptmx", errno));
  return {};
}

core::Status Manager::Clear(const std::string& id) {
  auto t = Find(id);
  if (!t) return core::Fail(ErrNoSuchTerminal());
  {
    std::lock_guard lk(t->mu);
    t->buf.clear();
    t->bufOff = 0;
    t->bufStart = t->seq;
    // One waiting form feed serves any number of clears.
    if (t->EndedLocked() || t->clearPending) return {};
    t->clearPending = true;
  }
  // Once the shell's line editor has left line-by-line input (it reads
  // byte by byte while it waits at its prompt), a form feed makes it clear
  // the screen and redraw the prompt.
  core::Go([t] {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      {
        std::lock_guard lk(t->mu);
        if (t->master < 0 || t->EndedLocked()) {
          t->clearPending = false;
          return;
        }
        termios tio{};
        // A failed check ends the wait at once.
        if (::tcgetattr(t->master, &tio) != 0 || (tio.c_lflag & ICANON) == 0 ||
            std::chrono::steady_clock::now() >= deadline) {
          const char ff = 0x0C;
          (void)!::write(t->master, &ff, 1);
          t->clearPending = false;
          return;
        }
      }
      std::this_thread::sleep_for(25ms);
    }
  });
  return {};
}

void Manager::Delete(const std::string& id) {
  std::shared_ptr<Terminal> t;
  {
    std::lock_guard lk(mu_);
    auto it = terminals_.find(id);
    if (it == terminals_.end()) return;
    t = std::move(it->second);
    terminals_.erase(it);
  }
  t->Kill();
}

void Manager::CloseForPath(const std::string& path) {
  if (path.empty() || path == "/") return;
  std::string base = path;
  if (base.back() == '/') base.pop_back();
  const std::string prefix = base + "/";
  std::vector<std::shared_ptr<Terminal>> removed;
  {
    std::lock_guard lk(mu_);
    for (auto it = terminals_.begin(); it != terminals_.end();) {
      const std::string& wp = it->second->worktreePath;
      if (wp == path || (wp + "/").starts_with(prefix)) {
        removed.push_back(std::move(it->second));
        it = terminals_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : removed) t->Kill();
}

std::vector<RemoteTerminalTab> Manager::List() {
  std::lock_guard lk(mu_);
  std::vector<RemoteTerminalTab> out;
  out.reserve(terminals_.size());
  for (const auto& [id, t] : terminals_) {
    std::lock_guard tl(t->mu);
    out.push_back(t->TabLocked());
  }
  return out;
}

std::vector<RemoteTerminalAttachResult> Manager::Attach(const std::string& caller,
                                                        const std::vector<RemoteTerminalAttachSession>& sessions) {
  std::vector<RemoteTerminalAttachResult> out;
  out.reserve(sessions.size());
  // A terminal's backfill goes out once per call: a list naming the same
  // terminal many times would otherwise copy its whole buffer each time.
  std::set<std::string> backfilled;
  for (const auto& s : sessions) {
    RemoteTerminalAttachResult r;
    r.terminalId = s.terminalId;
    auto t = Find(s.terminalId);
    if (!t) {
      out.push_back(std::move(r));
      continue;
    }
    // The subscriber changes and the backfill is taken under the lock the
    // output step holds: every byte goes out exactly once, here or as a
    // later notification.
    std::lock_guard lk(t->mu);
    t->subscriber = caller;
    r.alive = true;
    r.seq = t->seq;
    if (s.sinceSeq < t->seq && backfilled.insert(s.terminalId).second) {
      if (s.sinceSeq < t->bufStart) {
        r.data = t->buf.substr(t->bufOff);
        r.truncated = true;
      } else {
        r.data = t->buf.substr(t->bufOff + static_cast<size_t>(s.sinceSeq - t->bufStart));
      }
    }
    if (t->exited) r.exitCode = t->exitCode;
    out.push_back(std::move(r));
  }
  return out;
}

core::Status Manager::Close() {
  std::map<std::string, std::shared_ptr<Terminal>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(terminals_);
  }
  for (auto& [id, t] : all) t->Kill();
  // The shells were killed with their groups; their read loops reap them and
  // report their ends. Wait a bounded time so that none outlives shut-down.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (auto& [id, t] : all) {
    std::unique_lock lk(t->mu);
    t->cv.wait_until(lk, deadline, [&] { return t->loopDone; });
  }
  return {};
}

int Manager::ShellPid(const std::string& id) {
  auto t = Find(id);
  if (!t) return 0;
  std::lock_guard lk(t->mu);
  return t->proc ? t->proc->Pid() : 0;
}

}  // namespace quillmar::remote
