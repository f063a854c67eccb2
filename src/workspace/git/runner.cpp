/*
 * Runs git as a child process, either collecting its output or streaming it to a handler one line
 * or record at a time. Both ways find git on PATH, count the command in its resolved folder and
 * give it an adjusted environment; the count lasts until the command is over, so a thread that
 * wants a work tree alone can wait for quiet. Streamed bytes pass from poll and read through
 * BufferedReader to readBoundedLine, and Finish reaps the process. The remaining functions count
 * lines in files and join, split, trim and parse text.
 */
#include "workspace/git/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/gofmt.h"

extern char** environ;

namespace quillmar::workspace::git {

QUILLMAR_SENTINEL(errGitNotInstalled, "git is not installed")

namespace {

// Bounds the memory one line or record can take while streaming: 1 MiB, terminator included.
constexpr size_t kStreamLineCap = size_t{1} << 20;

// A fixed set, so trimming doesn't depend on the locale and bytes above 127 need no cast, as
// std::isspace would.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    s += args[i];
  }
  return s;
}

// The git program on the helper's search path, or none.
std::optional<std::string> FindGit() {
  const char* path = std::getenv("PATH");
  auto found = core::LookPath("git", path ? path : "");
  if (!found) return std::nullopt;
  return *found;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether dir is top or a folder below it.
bool Within(std::string_view dir, std::string_view top) {
  // The character after the prefix must be a slash: "/a/bc" starts with "/a/b" but isn't below it.
  // Equality is tested first, so dir[top.size()] is in range whenever it is read.
  return dir == top || (HasPrefix(dir, top) && (top.empty() || top.back() == '/' || dir[top.size()] == '/'));
}

// The folder a command runs in, symbolic links resolved, as git's
// --show-toplevel prints it; the text itself when it cannot be resolved.
std::string RealDir(const std::string& dir) {
  char buf[PATH_MAX];
  if (!dir.empty() && ::realpath(dir.c_str(), buf)) return buf;
  return dir;
}

// The folders the helper's own git commands run in, and the work trees held
// alone by a thread.
class WorkTreeActivity {
 public:
  // Allocated once and never destroyed, so a command that ends during process exit can still call
  // Leave.
  static WorkTreeActivity& Get() {
    static auto* a = new WorkTreeActivity;
    return *a;
  }

  // Counts a command in dir, after waiting while another thread holds the
  // tree dir is in; false when ctx ended first.
  bool Enter(const core::Context& ctx, const std::string& dir) {
    std::unique_lock lk(mu_);
    const auto me = std::this_thread::get_id();
    // A tree held by the calling thread doesn't block it: this lets the function given to
    // withWorkTreeAlone run git in the tree it holds. The same command from another thread waits
    // for Release.
    auto free = [&] {
      for (const auto& [top, holder] : held_)
        if (holder != me && Within(dir, top)) return false;
      return true;
    };
    if (!core::WaitUntil(ctx, cv_, lk, free)) return false;
    ++running_[dir];
    return true;
  }

  void Leave(const std::string& dir) {
    std::lock_guard lk(mu_);
    if (auto it = running_.find(dir); it != running_.end() && --it->second == 0) running_.erase(it);
    cv_.notify_all();
  }

  // Holds top once no command runs in it and no other holder overlaps it,
  // waiting at most wait for that.
  bool TryHold(const std::string& top, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    auto quiet = [&] {
      // Commands of the calling thread count too, so a thread with a stream still open in the tree
      // can't get hold of it and waits out the whole time.
      for (const auto& [dir, n] : running_)
        if (Within(dir, top)) return false;
      for (const auto& [other, holder] : held_)
        if (Within(other, top) || Within(top, other)) return false;
      return true;
    };
    if (!cv_.wait_for(lk, wait, quiet)) return false;
    held_.emplace(top, std::this_thread::get_id());
    return true;
  }

  void Release(const std::string& top) {
    std::lock_guard lk(mu_);
    held_.erase(top);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Commands under way per resolved folder; an entry is erased when its count falls to zero, so
  // presence alone means busy.
  std::map<std::string, int> running_;
  std::map<std::string, std::thread::id> held_;
};

// One command counted in its folder while it lives; empty when the context
// ended before it could be counted.
std::shared_ptr<void> EnterWorkTree(const core::Context& ctx, const std::string& dir) {
  struct Counted {
    std::string dir;
    ~Counted() { WorkTreeActivity::Get().Leave(dir); }
  };
  // Resolved once and kept for Leave, so both calls use the same key even if a symbolic link
  // changes while the command runs.
  std::string real = RealDir(dir);
  if (!WorkTreeActivity::Get().Enter(ctx, real)) return nullptr;
  auto counted = std::make_shared<Counted>();
  counted->dir = std::move(real);
  return counted;
}

}  // namespace

// Returns false without calling fn when the tree doesn't fall quiet in time. topLevel is compared
// as given with resolved folders, so it must itself be a resolved path. The hold ends by
// destructor, also when fn throws.
bool withWorkTreeAlone(const std::string& topLevel, const std::function<void()>& fn,
                       std::chrono::milliseconds waitForQuiet) {
  if (!WorkTreeActivity::Get().TryHold(topLevel, waitForQuiet)) return false;
  struct Release {
    const std::string& top;
    ~Release() { WorkTreeActivity::Get().Release(top); }
  } release{topLevel};
  fn();
  return true;
}

std::vector<std::string> gitEnvironment(bool literalPathspecs) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Inherited values are dropped before ours are appended, since with a name listed twice it is
    // uncertain which one a program sees.
    if (HasPrefix(kv, "GIT_OPTIONAL_LOCKS=")) continue;
    if (literalPathspecs && HasPrefix(kv, "GIT_LITERAL_PATHSPECS=")) continue;
    env.emplace_back(kv);
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  // Makes git take a path such as "a*.txt" as that very name and not as a pattern. Without the
  // flag, an inherited setting passes through unchanged.
  if (literalPathspecs) env.emplace_back("GIT_LITERAL_PATHSPECS=1");
  return env;
}

core::Error gitCommandError(const std::vector<std::string>& args, std::string_view detail) {
  return core::Error::New("git " + JoinArgs(args) + ": " + std::string(detail));
}

// ---------------------------------------------------------------- limitedBuffer

size_t limitedBuffer::Write(std::string_view data) {
  // Keeps the first kCap bytes and drops the rest, yet reports all as written, so the caller goes
  // on draining the pipe.
  if (buf_.size() < kCap) buf_.append(data.substr(0, kCap - buf_.size()));
  return data.size();
}

std::string limitedBuffer::String() const { return std::string(trimSpace(buf_)); }

// ---------------------------------------------------------------- runGit

GitRunResult runGit(const core::Context& ctx, const GitCommand& cmd, size_t outputLimit) {
  GitRunResult r;
  auto git = FindGit();
  if (!git) {
    r.exitCode = -1;
    r.err = errGitNotInstalled();
    return r;
  }
  auto counted = EnterWorkTree(ctx, cmd.dir);
  // Null means the context ended while another thread held the tree; no process was started, so
  // there is no exit code to give.
  if (!counted) {
    r.exitCode = -1;
    r.err = core::Error::WrapWithText(ctx.Err(), "git " + JoinArgs(cmd.args) + ": " + ctx.Err().text());
    return r;
  }
  core::Command c;
  c.path = *git;
  c.args = cmd.args;
  c.env = gitEnvironment(cmd.literalPathspecs);
  c.dir = cmd.dir;
  c.stdout_ = core::Stdio::Pipe();
  c.stderr_ = core::Stdio::Pipe();
  core::RunOptions opts;
  opts.outputLimit = outputLimit;
  core::RunResult run = core::Run(ctx, std::move(c), opts);
  r.out = std::move(run.out);
  r.errOut = std::string(trimSpace(run.errOut));
  if (!run.err) return r;
  // -1 stands for an end without an exit code, such as death by a signal. The error text prefers
  // what git wrote to stderr and falls back to the run's own error.
  r.exitCode = run.state.exited ? run.state.code : -1;
  std::string_view detail = r.errOut;
  r.err =
      core::Error::WrapWithText(run.err, "git " + JoinArgs(cmd.args) + ": " +
                                             std::string(detail.empty() ? std::string_view(run.err.text()) : detail));
  return r;
}

core::Result<std::string> gitOutputAllowExit1(const core::Context& ctx, const GitCommand& cmd) {
  GitRunResult r = runGit(ctx, cmd);
  // Exit code 1 is an answer for commands such as a diff that found differences. It counts as
  // failure only when stdout is empty and stderr isn't; 1 with both empty succeeds with an empty
  // text.
  if (r.err && (r.exitCode != 1 || (r.out.empty() && !r.errOut.empty()))) return core::Fail(r.err);
  return std::move(r.out);
}

bool isGitMissingError(const core::Error& err) { return err.Is(errGitNotInstalled()); }

// ---------------------------------------------------------------- reading

core::Result<size_t> StringSource::Read(char* buf, size_t n) {
  // A 10-byte text with maxRead_ 4 comes out as 4, 4, 2 and then 0 bytes, and 0 is what
  // BufferedReader takes as the end.
  size_t k = std::min({n, text_.size() - pos_, maxRead_});
  std::memcpy(buf, text_.data() + pos_, k);
  pos_ += k;
  return k;
}

// Returns the same bytes until Consume moves past them, and reads again only when none are left,
// which overwrites the earlier view. An empty view means the end, and eof_ keeps the source from
// being read after it.
core::Result<std::string_view> BufferedReader::Peek() {
  if (pos_ < end_) return std::string_view(buf_.data() + pos_, end_ - pos_);
  pos_ = end_ = 0;
  while (!eof_) {
    auto n = src_.Read(buf_.data(), buf_.size());
    if (!n) return core::Fail(n.error());
    if (*n == 0) {
      eof_ = true;
      break;
    }
    end_ = *n;
    return std::string_view(buf_.data(), end_);
  }
  return std::string_view();
}

// The returned line includes its terminator. If the input ends right after a terminator, eof is
// reported by the next call, with an empty line; an unterminated last line comes together with
// eof.
BoundedLine readBoundedLine(BufferedReader& r, size_t cap, char end) {
  BoundedLine out;
  for (;;) {
    auto avail = r.Peek();
    if (!avail) {
      out = BoundedLine{};
      out.err = avail.error();
      return out;
    }
    if (avail->empty()) {
      out.eof = true;
      break;
    }
    std::string_view piece = *avail;
    size_t nl = piece.find(end);
    bool ended = nl != std::string_view::npos;
    if (ended) piece = piece.substr(0, nl + 1);
    // Past cap, bytes are counted and consumed but not stored, so the next call starts at the next
    // line.
    if (out.line.size() < cap) out.line.append(piece.substr(0, cap - out.line.size()));
    out.total += piece.size();
    r.Consume(piece.size());
    if (ended) break;
  }
  // With cap 4, "+abcdef\n" becomes "+[line omitted: 8 bytes]\n". The first byte stays because in
  // a diff it tells added from removed lines. A line of exactly cap bytes is kept whole.
  if (out.total > cap) {
    char first = out.line.empty() ? ' ' : out.line[0];
    out.line = std::string(1, first) + "[line omitted: " + std::to_string(out.total) + " bytes]" + std::string(1, end);
    out.truncated = true;
  }
  return out;
}

// ---------------------------------------------------------------- gitOutputStream

core::Result<std::unique_ptr<gitOutputStream>> gitOutputStream::Start(const core::Context& ctx, const GitCommand& cmd) {
  auto git = FindGit();
  if (!git) return core::Fail(errGitNotInstalled());
  if (ctx.Done()) return core::Fail(ctx.Err());
  // Counted before the process starts, so no holder can take the tree in between; if the start
  // fails, the count is dropped on return.
  auto counted = EnterWorkTree(ctx, cmd.dir);
  if (!counted) return core::Fail(ctx.Err());
  core::Command c;
  c.path = *git;
  c.args = cmd.args;
  c.env = gitEnvironment(cmd.literalPathspecs);
  c.dir = cmd.dir;
  c.stdout_ = core::Stdio::Pipe();
  c.stderr_ = core::Stdio::Pipe();
  auto p = core::Start(c);
  if (!p) return core::Fail(p.error());
  std::unique_ptr<gitOutputStream> stream(new gitOutputStream(ctx, cmd.args, std::move(*p)));
  stream->counted_ = std::move(counted);
  return stream;
}

gitOutputStream::gitOutputStream(const core::Context& ctx, std::vector<std::string> args, core::Process p)
    : ctx_(ctx), args_(std::move(args)), proc_(std::move(p)) {
  out_ = proc_.TakeStdout();
  err_ = proc_.TakeStderr();
  // If no eventfd can be had, wake_ stays invalid and PollOnce looks at the context every 50 ms
  // instead.
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (ctx_.CanEnd()) {
    const pid_t pid = proc_.Pid();
    const int wake = wake_.get();
    // Kills the group at once (the process is not reaped before Finish, so
    // the group id is still its own) and wakes a blocked poll.
    watch_.emplace(ctx_, [pid, wake] {
      ::kill(-pid, SIGKILL);
      if (wake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
      }
    });
  }
}

// A stream left early, with output unread, is killed and reaped here, so no zombie and no count in
// the work tree stay behind.
gitOutputStream::~gitOutputStream() {
  if (!finished_) {
    Kill();
    (void)Finish();
  }
}

void gitOutputStream::Kill() {
  // After Finish the process id may belong to another process, hence the check. Kill doesn't reap;
  // Finish still has to follow.
  if (!finished_) (void)proc_.Signal(SIGKILL);
}

// Waits for one round of events. False means the context ended; true with stdoutReady unset means
// only stderr moved, the wait timed out or poll was interrupted, and the caller should loop.
// Stderr is drained here even while stdout is being read, or git could block on a full stderr pipe
// and never finish its output.
bool gitOutputStream::PollOnce(bool wantStdout, bool* stdoutReady) {
  *stdoutReady = false;
  pollfd pfds[3];
  // Says which source each slot of pfds holds, as closed descriptors are left out: 1 is stdout, 2
  // stderr, 3 the wake-up.
  int at[3];
  int n = 0;
  if (wantStdout && out_.valid()) pfds[n] = {out_.get(), POLLIN, 0}, at[n++] = 1;
  if (err_.valid()) pfds[n] = {err_.get(), POLLIN, 0}, at[n++] = 2;
  if (wake_.valid()) pfds[n] = {wake_.get(), POLLIN, 0}, at[n++] = 3;
  // A context ending between this check and poll isn't missed: the wake-up is never read back, so
  // its descriptor stays readable.
  if (ctx_.Done()) return false;
  const int timeoutMs = wake_.valid() ? -1 : 50;
  int rc = ::poll(pfds, static_cast<nfds_t>(n), timeoutMs);
  if (rc < 0) return !ctx_.Done();
  for (int k = 0; k < n; ++k) {
    if (pfds[k].revents == 0) continue;
    if (at[k] == 3) return false;
    if (at[k] == 1) {
      *stdoutReady = true;
    } else {
      char tmp[8192];
      ssize_t got = ::read(err_.get(), tmp, sizeof tmp);
      if (got > 0) stderr_.Write(std::string_view(tmp, static_cast<size_t>(got)));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) err_.reset();
    }
  }
  return !ctx_.Done();
}

// Returns 0 at the end of the output and on later calls, since out_ is closed by then. Git's exit
// status isn't known until Finish.
core::Result<size_t> gitOutputStream::Read(char* buf, size_t n) {
  while (out_.valid()) {
    bool ready = false;
    if (!PollOnce(true, &ready)) return core::Fail(ctx_.Err());
    if (!ready) continue;
    ssize_t got = ::read(out_.get(), buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      out_.reset();
      break;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    return core::Fail(core::Error::Errno("read", "|0", errno));
  }
  return size_t{0};
}

core::Status gitOutputStream::Finish() {
  if (finished_) return {};
  // Closed first, so a git that still has output to write gets a broken pipe instead of blocking
  // forever.
  out_.reset();
  while (err_.valid()) {
    bool ready = false;
    if (!PollOnce(false, &ready)) break;
  }
  err_.reset();
  // From here Wait kills the group when the context ends; the watch goes
  // first, so it never signals a group whose leader has been reaped.
  watch_.reset();
  core::Status waited = proc_.Wait(ctx_);
  finished_ = true;
  // Dropped only after the wait, so a thread in TryHold can't get the tree while this git still
  // runs.
  counted_.reset();
  core::ExitState st = proc_.State();
  exitCode_ = st.exited ? st.code : -1;
  if (waited) return {};
  return core::Fail(core::Error::WrapWithText(waited.error(), "git " + JoinArgs(args_) + ": " + stderr_.String()));
}

// An overlong line reaches the handler as the omission note. The view given to the handler lasts
// only for that call. When the handler fails, git is killed and the handler's error is returned in
// place of git's.
core::Status streamGitLines(const core::Context& ctx, const GitCommand& cmd, const LineHandler& handler) {
  auto started = gitOutputStream::Start(ctx, cmd);
  if (!started) return core::Fail(started.error());
  gitOutputStream& git = **started;
  BufferedReader reader(git, 65536);
  for (;;) {
    BoundedLine l = readBoundedLine(reader, kStreamLineCap);
    if (l.err) {
      git.Kill();
      (void)git.Finish();
      return core::Fail(l.err);
    }
    // Empty only at the end of the output: a blank line still holds its "\n" here and reaches the
    // handler as an empty text.
    if (!l.line.empty()) {
      std::string_view line = l.line;
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto s = handler(line); !s) {
        git.Kill();
        (void)git.Finish();
        return s;
      }
    }
    if (l.eof) break;
  }
  return git.Finish();
}

core::Status streamGitRecords(const core::Context& ctx, const GitCommand& cmd, const LineHandler& handler) {
  auto started = gitOutputStream::Start(ctx, cmd);
  if (!started) return core::Fail(started.error());
  gitOutputStream& git = **started;
  BufferedReader reader(git, 65536);
  auto stop = [&](core::Status s) {
    git.Kill();
    (void)git.Finish();
    return s;
  };
  for (;;) {
    BoundedLine l = readBoundedLine(reader, kStreamLineCap, '\0');
    if (l.err) return stop(core::Fail(l.err));
    // Unlike a line, a record can't be replaced by a note: it may be a path, and the handler would
    // take the note for a file's name.
    if (l.truncated)
      return stop(core::Fail(gitCommandError(cmd.args, "record of " + std::to_string(l.total) + " bytes")));
    // The end of the output: nothing after the last NUL.
    if (l.eof && l.line.empty()) break;
    std::string_view rec = l.line;
    if (!rec.empty() && rec.back() == '\0') rec.remove_suffix(1);
    if (auto s = handler(rec); !s) return stop(s);
    if (l.eof) break;
  }
  return git.Finish();
}

// ---------------------------------------------------------------- line counts

core::Result<LineCount> countTextFileLines(const core::Context& ctx, const std::string& path) {
  // lstat doesn't follow links, so a symbolic link is refused as non-regular.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(core::Error::Errno("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail("cannot count lines in non-regular file " + core::GoQuote(path));
  // O_NONBLOCK keeps open from hanging if a FIFO has taken the file's place since lstat.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return core::Fail(core::Error::Errno("open", path, errno));
  LineCount c;
  std::vector<char> block(65536);
  bool any = false;
  char last = 0;
  for (;;) {
    if (ctx.Done()) return core::Fail(ctx.Err());
    ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error::Errno("read", path, errno));
    }
    if (got == 0) break;
    const char* p = block.data();
    const size_t n = static_cast<size_t>(got);
    for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\n', p + n - q))) != nullptr; ++q) ++c.lines;
    // A NUL in any block marks the file binary; lines are counted on all the same.
    if (!c.binary && std::memchr(p, '\0', n)) c.binary = true;
    any = true;
    last = p[n - 1];
  }
  // An unterminated last line counts: "a\nb" and "a\nb\n" both give 2, and an empty file gives 0.
  if (any && last != '\n') ++c.lines;
  return c;
}

// ---------------------------------------------------------------- text helpers

std::string joinPath(const std::string& dir, const std::string& rel) {
  if (dir.empty()) return rel;
  if (dir.back() == '/') return dir + rel;
  return dir + "/" + rel;
}

// The result points into s, so the text behind s must outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty parts: "a,b," gives "a", "b" and "", and an empty text gives one empty part.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// At most n parts, the last holding the unsplit rest: "a b c d" with n 3 gives "a", "b" and "c d".
// With n 0 or 1 the whole text is one part.
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (out.size() + 1 < n) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v can't wrap. With v 922337203685477580, a next digit 7 fits
    // and 8 is refused, unless the number is negative, whose limit is one higher.
    if (v > (uint64_t{INT64_MAX} + (neg ? 1 : 0) - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // INT64_MIN is returned by name because its magnitude doesn't fit in int64_t and couldn't be
  // negated.
  if (neg) return v == uint64_t{INT64_MAX} + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace quillmar::workspace::git
