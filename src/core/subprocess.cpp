#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/gofmt.h"
#include "core/tasks.h"

extern char** environ;

namespace quillmar::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Go's signal texts (its table follows the C library's descriptions).
constexpr const char* kSignalNames[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

ExitState Decode(int status) {
  ExitState s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.coreDumped = WCOREDUMP(status);
  }
  return s;
}

// Blocks until pid has ended, or fails; never reaps.
int WaitExitedNoReap(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Blocks until pid has ended or d has passed; never reaps. True when it
// ended (or cannot be waited for any more).
bool WaitExitedFor(pid_t pid, Clock::duration d) {
  const auto deadline = Clock::now() + d;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    siginfo_t info{};
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      break;  // not ours to wait for
    }
    if (info.si_pid != 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)) + 1);
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left, 10)) * 1000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

int ReapBlocking(pid_t pid, int* status) {
  for (;;) {
    if (waitpid(pid, status, 0) == pid) return 0;
    if (errno != EINTR) return errno;
  }
}

// write() that turns a closed reader into EPIPE without a SIGPIPE reaching
// the process: the signal is blocked on this thread and a SIGPIPE raised by
// this write is taken off the pending set before unblocking.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, data, n);
  const int err = errno;
  if (w < 0 && err == EPIPE && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {}
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ssize_t WriteIgnoringSigpipe(int fd, const char* data, size_t n) { return WriteNoSigpipe(fd, data, n); }

std::string SignalName(int sig) {
  if (sig > 0 && sig < static_cast<int>(std::size(kSignalNames))) return kSignalNames[sig];
  return "signal " + std::to_string(sig);
}

std::string ExitState::String() const {
  if (signal != 0) return "signal: " + SignalName(signal) + (coreDumped ? " (core dumped)" : "");
  return "exit status " + std::to_string(code);
}

QUILLMAR_SENTINEL(ErrOutputLimit, "output limit exceeded")

struct Process::Shared {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  bool waitCalled = false;
  bool killedByContext = false;
  ExitState state;
  UniqueFd in, out, err;
  UniqueFd terminal;  // the controlling side, for a child on a pseudo-terminal
  // The hold on the thread that created the child, released once it is reaped.
  std::atomic<int>* holds = nullptr;

  Status SignalGroup(int sig) {
    std::lock_guard lk(mu);
    return SignalGroupLocked(sig);
  }
  Status SignalGroupLocked(int sig) {
    if (reaped || pid <= 0) return Fail("os: process already finished");
    if (::kill(-pid, sig) != 0 && errno != ESRCH) return Fail(ErrnoText(errno));
    return {};
  }
  // Reaps the child (blocking) and closes the pipe ends still held.
  int ReapLocked() {
    int status = 0;
    int rc = ReapBlocking(pid, &status);
    if (rc == 0) state = Decode(status);
    ForgetLocked();
    return rc;
  }
  // The child is reaped (or not ours to wait for): never signal it again.
  void ForgetLocked() {
    reaped = true;
    in.reset();
    out.reset();
    err.reset();
    terminal.reset();
    if (holds) holds->fetch_sub(1);
    holds = nullptr;
  }
};

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Process old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

Process::~Process() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  if (s_->waitCalled || s_->reaped || s_->pid <= 0) return;
  (void)s_->SignalGroupLocked(SIGKILL);
  s_->ReapLocked();
}

pid_t Process::Pid() const { return s_ ? s_->pid : -1; }

int Process::Stdin() const {
  std::lock_guard lk(s_->mu);
  return s_->in.get();
}
int Process::Stdout() const {
  std::lock_guard lk(s_->mu);
  return s_->out.get();
}
int Process::Stderr() const {
  std::lock_guard lk(s_->mu);
  return s_->err.get();
}
UniqueFd Process::TakeStdin() {
  std::lock_guard lk(s_->mu);
  return std::move(s_->in);
}
UniqueFd Process::TakeStdout() {
  std::lock_guard lk(s_->mu);
  return std::move(s_->out);
}
UniqueFd Process::TakeStderr() {
  std::lock_guard lk(s_->mu);
  return std::move(s_->err);
}
UniqueFd Process::TakeTerminal() {
  std::lock_guard lk(s_->mu);
  return std::move(s_->terminal);
}
void Process::CloseStdin() {
  std::lock_guard lk(s_->mu);
  s_->in.reset();
}

Status Process::Signal(int sig) { return s_->SignalGroup(sig); }

Status Process::SignalSession(int sig) {
  pid_t sid;
  {
    std::lock_guard lk(s_->mu);
    sid = s_->pid;
    if (sid <= 0) return Fail("os: process already finished");
    if (!s_->reaped) (void)s_->SignalGroupLocked(sig);
  }
  DIR* d = ::opendir("/proc");
  if (!d) return Fail(Error::Errno("open", "/proc", errno));
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // "pid (comm) state ppid pgrp session ...": comm may hold anything, so
    // the fields are counted from the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p) continue;
    char state;
    long ppid, pgrp, session;
    if (std::sscanf(p + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session == sid) (void)::kill(static_cast<pid_t>(pid), sig);
  }
  ::closedir(d);
  return {};
}

ExitState Process::State() const {
  std::lock_guard lk(s_->mu);
  return s_->state;
}

Status Process::Terminate(Clock::duration grace) {
  pid_t pid;
  {
    std::lock_guard lk(s_->mu);
    if (s_->reaped || s_->pid <= 0) return Fail("os: process already finished");
    pid = s_->pid;
    (void)s_->SignalGroupLocked(SIGTERM);
  }
  (void)WaitExitedFor(pid, grace);
  bool waiting;
  {
    // The child is not reaped before the lock below is taken by Wait, so
    // the group id still names its group.
    std::lock_guard lk(s_->mu);
    (void)s_->SignalGroupLocked(SIGKILL);
    waiting = s_->waitCalled;
  }
  if (waiting) return {};
  return Wait();
}

Status Process::Wait(const Context& ctx) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->waitCalled) return Fail("exec: Wait was already called");
    s_->waitCalled = true;
  }
  int waitErr;
  {
    // The child stays unreaped until the lock below, so this kill can only
    // reach its own group; once the scope is released it cannot run.
    OnDoneScope watch(ctx, [s = s_.get()] {
      std::lock_guard lk(s->mu);
      if (s->SignalGroupLocked(SIGKILL)) s->killedByContext = true;
    });
    waitErr = WaitExitedNoReap(s_->pid);
  }

  std::lock_guard lk(s_->mu);
  if (waitErr != 0) {
    // Someone else reaped it (or it is not our child).
    s_->ForgetLocked();
    return Fail(Error::New("waitid: " + ErrnoText(waitErr)));
  }
  if (int err = s_->ReapLocked(); err != 0) return Fail(Error::New("wait: " + ErrnoText(err)));
  const bool byContext = s_->killedByContext && ctx.Done();
  if (!s_->state.Success()) {
    std::string text = s_->state.String();
    if (byContext) return Fail(Error::WrapWithText(ctx.Err(), std::move(text)));
    return Fail(Error::New(std::move(text)));
  }
  if (byContext) return Fail(ctx.Err());
  return {};
}

Result<std::string> LookPath(std::string_view file, std::string_view pathList) {
  const std::string name(file);
  auto notFound = [&](std::string why) { return Fail(Error::New("exec: " + GoQuote(name) + ": " + why)); };
  if (name.empty()) return notFound("executable file not found in $PATH");
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return notFound("stat " + name + ": " + ErrnoText(errno));
    return notFound(ErrnoText(EACCES));
  }
  size_t start = 0;
  while (start <= pathList.size()) {
    size_t end = pathList.find(':', start);
    if (end == std::string_view::npos) end = pathList.size();
    std::string_view dir = pathList.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return notFound("executable file not found in $PATH");
}

namespace {

// What a child does between its creation and the program's start, planned
// by the parent. The child runs in the parent's memory until it execs (the
// spawning thread is suspended meanwhile), so it reads the plan in place and
// leaves the errno of a failed step in err.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;       // nullptr: the helper's working directory
  const char* terminal = nullptr;  // opened and made the three standard streams
  int streams[3] = {-1, -1, -1};   // otherwise these (all above 2) become 0, 1, 2
  bool newSession = false;
  int deathSignal = 0;  // 0: none
  pid_t parent = 0;     // the helper's process id
  volatile int err = 0;
};

// The kernel's struct sigaction (the C library's differs in size and order).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// ChildFail and ChildMain run in the child before exec: raw system calls
// only (no allocation, no locks, nothing the sanitizers intercept), since the
// child shares the parent's memory and must leave it as it found it.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"), noinline)) void ChildFail(ChildPlan* plan) {
  plan->err = errno;
  for (;;) ::syscall(SYS_exit_group, 127);
}

__attribute__((no_sanitize("address", "undefined"), noinline)) int ChildMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // Handlers are the helper's code and would run on its memory: every
  // handled signal goes back to its default (ignored ones stay ignored,
  // except SIGPIPE and the parent-death signal), all while every signal is
  // still blocked (CloneChild blocks them all).
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof old.mask) != 0) continue;
    if (old.handler == SIG_DFL) continue;
    if (old.handler == SIG_IGN && sig != SIGPIPE && sig != plan->deathSignal) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  if (plan->newSession || plan->terminal) {
    if (::syscall(SYS_setsid) < 0) ChildFail(plan);
  } else if (::syscall(SYS_setpgid, 0, 0) != 0) {
    ChildFail(plan);
  }
  if (plan->deathSignal != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, plan->deathSignal, 0, 0, 0) != 0) ChildFail(plan);
    // The helper died before the call: its signal will never come.
    if (::syscall(SYS_getppid) != plan->parent) {
      for (;;) ::syscall(SYS_exit_group, 127);
    }
  }
  if (plan->terminal) {
    // Opened without O_NOCTTY by a session leader: the controlling terminal.
    int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, plan->terminal, O_RDWR));
    if (fd < 0) ChildFail(plan);
    for (int i = 0; i < 3; ++i)
      if (fd != i && ::syscall(SYS_dup3, fd, i, 0) < 0) ChildFail(plan);
  } else {
    for (int i = 0; i < 3; ++i)
      if (::syscall(SYS_dup3, plan->streams[i], i, 0) < 0) ChildFail(plan);
  }
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    // Kernels before 5.9: every descriptor of the helper's is close-on-exec
    // anyway; close what lies within the usual limit.
    for (int fd = 3; fd < 65536; ++fd) ::syscall(SYS_close, fd);
  }
  if (plan->dir && ::syscall(SYS_chdir, plan->dir) != 0) ChildFail(plan);
  uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, plan->program, plan->argv, plan->envp);
  ChildFail(plan);
}

// Creates the child from the calling thread: its process id, or -errno.
// The child runs on a stack inside this frame, which stays put while the
// thread is suspended until the child has exec'd or exited; every signal is
// blocked meanwhile, so no handler runs on either side before the child has
// reset them.
__attribute__((no_sanitize("address"), noinline)) pid_t CloneChild(ChildPlan& plan) {
  alignas(64) char stack[32 << 10];
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.err = 0;
  pid_t pid = ::clone(ChildMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return -cloneErr;
  // A failed step left its errno; the child has exited.
  if (int err = plan.err; err != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return -err;
  }
  return pid;
}

// The kernel counts the thread that creates a child as the child's parent
// for the parent-death signal, so a child must come from a thread that
// outlives it. A thread of an executor is held while its children live (it
// does not retire); any other thread hands the creation to one spawning
// thread that lives as long as the process.
class Spawner {
 public:
  // The spawning thread, started on first use (a later call tries again
  // when it cannot start).
  static Result<Spawner*> Get() {
    static std::once_flag forkHook;
    std::call_once(forkHook, [] { ::pthread_atfork(LockCreation, UnlockCreation, ForgetInChild); });
    std::lock_guard lk(creationMu_);
    if (current_) return current_;
    auto* s = new Spawner();
    if (int rc = s->Launch(); rc != 0) {
      delete s;
      return Fail(Error::Errno("pthread_create", "", rc));
    }
    current_ = s;  // lives as long as the process, like its thread
    return s;
  }

  // Creates the child on the spawning thread: its process id, or -errno.
  pid_t Spawn(ChildPlan& plan) {
    Job job{&plan};
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(&job);
    }
    cv_.notify_one();
    job.done.wait(0, std::memory_order_acquire);
    return job.result;
  }

 private:
  struct Job {
    ChildPlan* plan;
    pid_t result = -1;
    std::atomic<int> done{0};
  };

  Spawner() = default;

  int Launch() {
    pthread_t tid;
    int rc = ::pthread_create(
        &tid, nullptr,
        [](void* self) -> void* {
          static_cast<Spawner*>(self)->Loop();
          return nullptr;
        },
        this);
    if (rc == 0) ::pthread_detach(tid);
    return rc;
  }

  [[noreturn]] void Loop() {
    for (;;) {
      Job* job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      job->result = CloneChild(*job->plan);
      job->done.store(1, std::memory_order_release);
      job->done.notify_one();
    }
  }

  // A forked copy of the process has no spawning thread: it starts its own.
  static void LockCreation() { creationMu_.lock(); }
  static void UnlockCreation() { creationMu_.unlock(); }
  static void ForgetInChild() {
    current_ = nullptr;
    creationMu_.unlock();
  }

  static inline std::mutex creationMu_;
  static inline Spawner* current_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
};

// A started child and the hold on the thread that created it (nullptr when
// that was the spawning thread).
struct Spawned {
  pid_t pid;
  std::atomic<int>* holds;
};

// Starts program with cmd's arguments and environment as planned (streams,
// session, working directory); Go's texts for a failure.
Result<Spawned> SpawnChild(const Command& cmd, const std::string& program, ChildPlan& plan) {
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (cmd.env) {
    envp.reserve(cmd.env->size() + 1);
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = env;
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  plan.parent = ::getpid();
  // Only a child with a parent-death signal cares which thread creates it.
  std::atomic<int>* holds = plan.deathSignal != 0 ? CurrentThreadHolds() : nullptr;
  pid_t pid;
  if (plan.deathSignal == 0) {
    pid = CloneChild(plan);
  } else if (holds) {
    holds->fetch_add(1);
    pid = CloneChild(plan);
    if (pid < 0) holds->fetch_sub(1);
  } else {
    auto spawner = Spawner::Get();
    if (!spawner) return Fail(Error::Wrap(spawner.error(), "fork/exec " + program));
    pid = (*spawner)->Spawn(plan);
  }
  if (pid < 0) return Fail(Error::Errno("fork/exec", program, -pid));
  return Spawned{pid, holds};
}

}  // namespace

// The pseudo-terminal is opened here, with its window size, before the
// child exists. The child starts a new session first and then opens the
// subordinate side by name without O_NOCTTY, which makes it the session's
// controlling terminal; that one descriptor becomes its three standard
// streams. The helper's copy of the subordinate side is closed once the
// child has its own, so that the child's end is the last one.
Result<Process> Process::StartOnTerminal(const Command& cmd, const std::string& program) {
  winsize ws{};
  ws.ws_col = cmd.terminal->cols;
  ws.ws_row = cmd.terminal->rows;
  int m = -1, sub = -1;
  if (::openpty(&m, &sub, nullptr, nullptr, &ws) != 0) return Fail(Error::Errno("openpty", "", errno));
  UniqueFd master(m), subordinate(sub);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(sub, F_SETFD, FD_CLOEXEC);
  // Input is UTF-8: the line discipline erases whole characters.
  termios tio{};
  if (::tcgetattr(sub, &tio) == 0) {
    tio.c_iflag |= IUTF8;
    (void)::tcsetattr(sub, TCSANOW, &tio);
  }
  char name[128];
  if (::ptsname_r(m, name, sizeof name) != 0) return Fail(Error::Errno("ptsname", "", errno));

  ChildPlan plan;
  plan.terminal = name;
  auto spawned = SpawnChild(cmd, program, plan);
  if (!spawned) return Fail(spawned.error());
  subordinate.reset();

  auto shared = std::make_shared<Process::Shared>();
  shared->pid = spawned->pid;
  shared->holds = spawned->holds;
  shared->terminal = std::move(master);
  return Process(std::move(shared));
}

Result<Process> Start(const Command& cmd) {
  if (cmd.path.empty()) return Fail("exec: no command");
  std::string program = cmd.path;
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    auto found = LookPath(program, path ? path : "");
    if (!found) return Fail(found.error());
    program = *found;
  }
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) return Fail(Error::Errno("chdir", cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(Error::Errno("chdir", cmd.dir, ENOTDIR));
  }

  if (cmd.terminal) return Process::StartOnTerminal(cmd, program);

  // The child's ends (closed here once the child has them) and ours.
  UniqueFd childEnds[3];
  UniqueFd ours[3];
  UniqueFd devNull;
  const Stdio* streams[3] = {&cmd.stdin_, &cmd.stdout_, &cmd.stderr_};
  int srcs[3];
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *streams[i];
    int src = -1;
    switch (s.kind) {
      case Stdio::Kind::Null:
        if (!devNull.valid()) {
          devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!devNull.valid()) return Fail(Error::Errno("open", "/dev/null", errno));
        }
        src = devNull.get();
        break;
      case Stdio::Kind::Inherit: src = i; break;
      case Stdio::Kind::Fd:
        if (s.fd < 0) return Fail(Error::New("exec: bad descriptor for standard stream " + std::to_string(i)));
        src = s.fd;
        break;
      case Stdio::Kind::ToStdout:
        if (i != 2) return Fail(Error::New("exec: only standard error can join standard output"));
        src = srcs[1];
        break;
      case Stdio::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::Errno("pipe", "", errno));
        if (i == 0) {
          childEnds[i].reset(p[0]);
          ours[i].reset(p[1]);
        } else {
          childEnds[i].reset(p[1]);
          ours[i].reset(p[0]);
        }
        src = childEnds[i].get();
        break;
      }
    }
    // Move sources that sit on 0..2 out of the way, so that placing one
    // stream never overwrites the source of another.
    if (src < 3) {
      int moved = ::fcntl(src, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return Fail(Error::Errno("dup", "", errno));
      childEnds[i].reset(moved);
      src = moved;
    }
    srcs[i] = src;
  }

  ChildPlan plan;
  for (int i = 0; i < 3; ++i) plan.streams[i] = srcs[i];
  plan.newSession = cmd.newSession;
  plan.deathSignal = kParentDeathSignal;
  auto spawned = SpawnChild(cmd, program, plan);
  if (!spawned) return Fail(spawned.error());

  auto shared = std::make_shared<Process::Shared>();
  shared->pid = spawned->pid;
  shared->holds = spawned->holds;
  shared->in = std::move(ours[0]);
  shared->out = std::move(ours[1]);
  shared->err = std::move(ours[2]);
  return Process(std::move(shared));
}

RunResult Run(const Context& ctx, Command cmd, const RunOptions& opts) {
  RunResult r;
  if (ctx.Done()) {
    r.err = ctx.Err();
    return r;
  }
  auto started = Start(cmd);
  if (!started) {
    r.err = started.error();
    return r;
  }
  Process p = std::move(*started);
  UniqueFd in = p.TakeStdin();
  UniqueFd outFds[2] = {p.TakeStdout(), p.TakeStderr()};
  std::string* bufs[2] = {&r.out, &r.errOut};
  const char* names[2] = {"stdout", "stderr"};

  size_t written = 0;
  if (in.valid()) {
    if (opts.input.empty()) {
      in.reset();
    } else {
      ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    }
  }

  // Wakes the loop below when ctx ends.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<OnDoneScope> watch;
  if (ctx.CanEnd() && wake.valid()) {
    watch.emplace(ctx, [fd = wake.get()] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
  }

  Error ioErr;
  char chunk[65536];
  while (in.valid() || outFds[0].valid() || outFds[1].valid()) {
    pollfd pfds[4];
    int n = 0;
    int at[4];  // what each pollfd is: 0 stdin, 1 stdout, 2 stderr, 3 wake
    if (in.valid()) pfds[n] = {in.get(), POLLOUT, 0}, at[n++] = 0;
    for (int i = 0; i < 2; ++i)
      if (outFds[i].valid()) pfds[n] = {outFds[i].get(), POLLIN, 0}, at[n++] = i + 1;
    if (watch) pfds[n] = {wake.get(), POLLIN, 0}, at[n++] = 3;
    else if (ctx.Done()) break;
    // Without a wake-up descriptor a context that can end is polled for.
    const int timeoutMs = (ctx.CanEnd() && !watch) ? 50 : -1;
    int rc = ::poll(pfds, static_cast<nfds_t>(n), timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ioErr = Error::Errno("poll", "", errno);
      break;
    }
    bool stop = false;
    for (int k = 0; k < n && !stop; ++k) {
      if (pfds[k].revents == 0) continue;
      if (at[k] == 3) {
        stop = true;  // ctx ended: Wait below kills and reaps
      } else if (at[k] == 0) {
        ssize_t w = WriteNoSigpipe(in.get(), opts.input.data() + written, opts.input.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
          if (written == opts.input.size()) in.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          in.reset();  // the child stopped reading; not an error
        }
      } else {
        const int i = at[k] - 1;
        ssize_t got = ::read(outFds[i].get(), chunk, sizeof chunk);
        if (got == 0) {
          outFds[i].reset();
        } else if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          ioErr = Error::Errno("read", names[i], errno);
          stop = true;
        } else {
          std::string& buf = *bufs[i];
          size_t room = opts.outputLimit - buf.size();
          if (static_cast<size_t>(got) > room) {
            buf.append(chunk, room);
            ioErr = Error::Wrap(ErrOutputLimit(), names[i]);
            stop = true;
          } else {
            buf.append(chunk, static_cast<size_t>(got));
          }
        }
      }
    }
    if (stop) break;
  }
  watch.reset();
  in.reset();
  outFds[0].reset();
  outFds[1].reset();
  if (ioErr) (void)p.Signal(SIGKILL);

  Status waited = p.Wait(ctx);
  r.state = p.State();
  if (ioErr) r.err = ioErr;
  else if (!waited) r.err = waited.error();
  return r;
}

Result<std::string> Output(const Context& ctx, Command cmd, size_t limit) {
  cmd.stdout_ = Stdio::Pipe();
  RunOptions opts;
  opts.outputLimit = limit;
  RunResult r = Run(ctx, std::move(cmd), opts);
  if (r.err) return Fail(r.err);
  return std::move(r.out);
}

}  // namespace quillmar::core
