// Child processes. Every child the helper starts goes through this layer:
//
//   - no shell (run one only by naming it as the program), and no copy of
//     the helper's memory: the child is created sharing it until it execs,
//     as posix_spawn does, and sets itself up with raw system calls;
//   - the child leads a process group of its own (optionally a session of its
//     own), so that Signal reaches the whole tree it starts;
//   - the child gets kParentDeathSignal when the helper ends, however it ends
//     (SIGKILL included), and ends at once if the helper is already gone by
//     then. The kernel sends it when the thread that created the child ends,
//     so a thread of an executor does not retire while children it created
//     live, and any other thread has the child created by a spawning thread
//     that lives as long as the process. Children on a pseudo-terminal get no
//     such signal: like any terminal's, their session is hung up when the
//     helper's side of the terminal closes;
//   - standard input, output and error each go to the null device (the
//     default), the helper's own stream, a pipe or a given descriptor, and
//     standard error may join standard output (one stream, interleaved as
//     written); every descriptor the helper holds is close-on-exec and all
//     others above 2 are closed in the child;
//   - the child's signal mask is empty, handled signals are at their
//     default, and so are SIGPIPE and kParentDeathSignal even when the helper
//     ignores them;
//   - every child is reaped: by Wait, or by the Process destructor, which
//     kills the group first when nobody waited. No SIGCHLD handler is
//     installed; waits are per pid, so other waits in the program are safe.
//
// Failures read like Go's os/exec: "fork/exec /bin/x: no such file or
// directory", "chdir /x: no such file or directory", "exit status 1",
// "signal: killed".
//
//   auto r = Run(ctx, Command{.path = "git", .args = {"status"},
//                             .stdout_ = Stdio::Pipe(), .stderr_ = Stdio::Pipe()});
//   if (r.err) ... r.errOut ...
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quillmar::core {

// The signal a child gets when the helper ends. SIGTERM rather than SIGKILL:
// a child can then clean up as it would when stopped (git removes its lock
// files, an agent or a speech server releases what it holds) and pass the
// signal on to children of its own, which the kernel would not signal.
inline constexpr int kParentDeathSignal = SIGTERM;

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where one standard stream of a child goes.
struct Stdio {
  enum class Kind { Null, Inherit, Pipe, Fd, ToStdout };
  Kind kind = Kind::Null;
  int fd = -1;  // Kind::Fd only; the caller keeps ownership

  static Stdio Null() { return {}; }                      // the null device
  static Stdio Inherit() { return {Kind::Inherit, -1}; }  // the helper's own stream
  static Stdio Pipe() { return {Kind::Pipe, -1}; }        // a pipe to the helper
  static Stdio Fd(int fd) { return {Kind::Fd, fd}; }      // a descriptor of the caller's
  // Standard error only: wherever standard output goes (with a pipe, Run
  // collects both in RunResult::out).
  static Stdio ToStdout() { return {Kind::ToStdout, -1}; }
};

// The window size of a child started on a pseudo-terminal.
struct TerminalSize {
  unsigned short cols = 80;
  unsigned short rows = 24;
};

struct Command {
  // The program. A name without "/" is looked up in the helper's PATH (as
  // LookPath does); a relative path with "/" is taken relative to dir.
  std::string path{};
  // The arguments after the program name (argv[0] is path).
  std::vector<std::string> args{};
  // KEY=value entries; unset means the helper's environment at Start.
  std::optional<std::vector<std::string>> env{};
  // Working directory; empty means the helper's.
  std::string dir{};
  Stdio stdin_{};
  Stdio stdout_{};
  Stdio stderr_{};
  // Start the child in a session of its own instead of only a process group
  // of its own. Such a child has no controlling terminal, so a program that
  // would reach for /dev/tty (an interactive shell, a password prompt) fails
  // at once instead of stopping on SIGTTIN/SIGTTOU.
  bool newSession = false;
  // Start the child on a new pseudo-terminal of this window size: the child
  // leads a new session whose controlling terminal is the terminal's
  // subordinate side, which is also its standard input, output and error
  // (stdin_, stdout_ and stderr_ are then ignored). The helper keeps the
  // controlling side (Process::TakeTerminal); once every process holding
  // the subordinate side has gone, reading it fails with EIO.
  std::optional<TerminalSize> terminal{};
};

// How a child ended.
struct ExitState {
  bool exited = false;  // ended through exit with code
  int code = -1;        // exit status; -1 when killed by a signal or not ended
  int signal = 0;       // the terminating signal, 0 when none
  bool coreDumped = false;

  bool Success() const { return exited && code == 0; }
  // "exit status 1", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// Go's name of a signal: "killed", "terminated", "interrupt", "signal 64".
std::string SignalName(int sig);

// A started child. Movable, not copyable.
class Process {
 public:
  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // When Wait was never called: kills the process group and reaps the child.
  ~Process();

  pid_t Pid() const;

  // The helper's ends of the pipes; -1 for a stream that is not a pipe or
  // whose end was taken. Wait closes the ends still held here, so a reader on
  // another thread should take its end first.
  int Stdin() const;
  int Stdout() const;
  int Stderr() const;
  UniqueFd TakeStdin();
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();
  // The controlling side of the pseudo-terminal of a Command::terminal child.
  UniqueFd TakeTerminal();
  // Closes the helper's end of the standard-input pipe (end of input).
  void CloseStdin();

  // Sends sig to the child's whole process group. Fails with
  // "os: process already finished" once the child has been reaped (the
  // group id may then belong to someone else). While a Wait is blocked the
  // child stays unreaped, so signalling from another thread is safe.
  Status Signal(int sig);
  // Sends sig to every process of the session the child leads (a child
  // started on a pseudo-terminal or with newSession), whatever its process
  // group: jobs a shell put in groups of their own are reached too. A
  // session id stays taken while any member lives, so no stranger is hit.
  Status SignalSession(int sig);

  // Waits for the child to end and reaps it, then closes the pipe ends still
  // held. When ctx ends first, the whole group is killed with SIGKILL and
  // the child is still reaped before Wait returns. Errors: the exit state's
  // text for any end but exit status 0 (wrapping ctx's error when the kill
  // came from ctx, so Is(ErrCanceled()) works); ctx's error when the child
  // was killed yet exited 0; "exec: Wait was already called".
  Status Wait(const Context& ctx = Context());

  // Ends the child's whole group: SIGTERM at once, SIGKILL to what is left
  // of the group once the child has ended or grace has passed, whichever
  // comes first (so descendants that ignore SIGTERM go too), then reaps the
  // child unless a Wait elsewhere does. Returns Wait's error, or
  // "os: process already finished" when the child was already reaped.
  Status Terminate(Clock::duration grace);

  // How the child ended; meaningful after Wait.
  ExitState State() const;

  struct Shared;

 private:
  friend Result<Process> Start(const Command& cmd);
  static Result<Process> StartOnTerminal(const Command& cmd, const std::string& program);
  explicit Process(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// Starts cmd. The child runs until it ends on its own or is signalled.
Result<Process> Start(const Command& cmd);

// The first executable regular file named file in the directories of
// pathList (":"-separated; empty and relative entries are skipped, so the
// working directory is never searched by accident). A name with "/" is
// checked as it is. Error: exec: "file": executable file not found in $PATH.
Result<std::string> LookPath(std::string_view file, std::string_view pathList);

// write() that turns a closed reader into EPIPE without a SIGPIPE reaching
// the process: the signal is blocked on this thread and a SIGPIPE raised by
// this write is taken off the pending set before unblocking.
ssize_t WriteIgnoringSigpipe(int fd, const char* data, size_t n);

// Returned (wrapped, "stdout: output limit exceeded") when a captured stream
// passes its limit.
const Error& ErrOutputLimit();

struct RunOptions {
  // Written to standard input when the command's stdin_ is a pipe, which is
  // then closed. A child that stops reading early is not an error.
  std::string input{};
  // Bytes kept per captured stream. One more byte kills the process group
  // and fails the run with ErrOutputLimit.
  size_t outputLimit = 16 << 20;
};

struct RunResult {
  std::string out{};     // standard output, when stdout_ was a pipe
  std::string errOut{};  // standard error, when stderr_ was a pipe
  ExitState state{};     // how the child ended (not exited when it never started)
  // Ok for exit status 0. Otherwise the start failure, the output limit,
  // or Wait's error (which wraps ctx's error when ctx ended the run).
  Error err{};
};

// Starts cmd, feeds opts.input, captures the streams set to Stdio::Pipe()
// until they close, and waits. When ctx ends the group is killed, reading
// stops at once (even if a descendant outside the group keeps a pipe open)
// and the child is reaped. A ctx that has already ended starts nothing and
// fails with its error.
RunResult Run(const Context& ctx, Command cmd, const RunOptions& opts = {});

// Runs cmd with standard output captured (stdout_ is set to a pipe) and
// returns it; any failure of Run is the error.
Result<std::string> Output(const Context& ctx, Command cmd, size_t limit = 16 << 20);

}  // namespace quillmar::core
