/*
 * Runs one child process to its end and returns its combined output with an error describing how
 * it ended. The child writes both streams into a single pipe, which the caller's thread drains
 * until end of file before it waits for the exit. Meanwhile a context callback may kill the
 * child's process group; it shares the group id with the caller through a mutex-guarded Killer,
 * which is disarmed before the child is reaped.
 */
#include "nav/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace quillmar::nav {

namespace {

std::string SignalText(int sig) {
  const char* s = ::strsignal(sig);
  std::string t = s ? s : "signal " + std::to_string(sig);
  // Lowers the first letter only, so "Killed" becomes "killed" and the error reads "signal:
  // killed".
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// Kills the child's process group when the context ends, until disarmed.
struct Killer {
  std::mutex mu;
  pid_t pgid = 0;
};

}  // namespace

ProcessOutput runCombinedOutput(const core::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) {
  ProcessOutput out;
  if (ctx.Done()) {
    out.err = ctx.Err();
    return out;
  }
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of children; the copies made by adddup2 on
  // 1 and 2 don't carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.err = core::Error::New("pipe: " + core::ErrnoText(errno));
    return out;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec, so the child is given an empty mask and the
  // default SIGPIPE action whatever this process uses.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid, which is why pid serves as pgid below.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  // The parent's write end is closed next; while it stayed open, the read loop would never see end
  // of file.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT && program.find('/') == std::string::npos) {
      out.err = core::Error::New("exec: \"" + program + "\": executable file not found in $PATH");
    } else {
      out.err = core::Error::New("fork/exec " + program + ": " + core::ErrnoText(rc));
    }
    return out;
  }

  auto killer = std::make_shared<Killer>();
  killer->pgid = pid;
  uint64_t watch = ctx.OnDone([killer] {
    std::lock_guard lk(killer->mu);
    // A negative pid signals the whole group, so helpers started by the child die too and release
    // the pipe.
    if (killer->pgid > 0) ::kill(-killer->pgid, SIGKILL);
  });

  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);

  // Wait without reaping, disarm the killer, then reap: the group id can
  // only be reused after the reap.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(killer->mu);
    killer->pgid = 0;
  }
  if (watch) ctx.RemoveOnDone(watch);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) out.err = core::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    out.err = core::Error::New("signal: " + SignalText(WTERMSIG(status)));
  }
  return out;
}

}  // namespace quillmar::nav
