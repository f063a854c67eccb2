#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/subprocess.h"
#include "core/tasks.h"
#include "support/files.h"
#include "support/wait.h"

using namespace quillmar::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Command Sh(std::string script) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// The state letter of a process, or 0 when it no longer exists.
char ProcState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// Whether pid ignores SIGTERM, as its /proc status tells.
bool IgnoresTerm(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

bool GoneOrZombie(pid_t pid) {
  char s = ProcState(pid);
  return s == 0 || s == 'Z';
}

// Waits up to 5 s for pid to die (an orphan is reaped by whoever adopts it,
// which may be slow or never; a zombie counts as dead).
bool DiesSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (GoneOrZombie(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Every child process of the test process, zombies included.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

fs::path TempDir() { return testsupport::MakeTempDir("quillmar-subprocess"); }

// An executor whose idle threads retire after 20 ms.
Executor::Options QuickRetiring() {
  Executor::Options o;
  o.maxThreads = 4;
  o.idleTimeout = 20ms;
  return o;
}

}  // namespace

TEST(Subprocess, ExitTexts) {
  struct {
    const char* script;
    std::string wantErr;  // empty: success
    int code, signal;
  } cases[] = {
      {"exit 0", "", 0, 0},
      {"exit 1", "exit status 1", 1, 0},
      {"exit 255", "exit status 255", 255, 0},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault", -1, SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Start(Sh(c.script));
    ASSERT_TRUE(p) << p.error().text();
    auto st = p->Wait();
    EXPECT_EQ(st ? "" : st.error().text(), c.wantErr);
    EXPECT_EQ(p->State().code, c.code);
    EXPECT_EQ(p->State().signal, c.signal);
    EXPECT_EQ(p->State().Success(), c.wantErr.empty());
  }
  EXPECT_EQ(SignalName(64), "signal 64");
  EXPECT_TRUE(Children().empty());
}

TEST(Subprocess, StartFailures) {
  fs::path dir = TempDir();
  const std::string plain = (dir / "not-executable").string();
  std::ofstream(plain) << "#!/bin/sh\n";
  struct {
    Command cmd;
    std::string want;
  } cases[] = {
      {{.path = "/nonexistent/prog"}, "fork/exec /nonexistent/prog: no such file or directory"},
      {{.path = plain}, "fork/exec " + plain + ": permission denied"},
      {{.path = "quillmar-no-such-program"}, "exec: \"quillmar-no-such-program\": executable file not found in $PATH"},
      {{.path = "/bin/true", .dir = "/nonexistent-dir"}, "chdir /nonexistent-dir: no such file or directory"},
      {{.path = "/bin/true", .dir = plain}, "chdir " + plain + ": not a directory"},
      {{.path = ""}, "exec: no command"},
      {{.path = "/bin/true", .stdout_ = Stdio::Fd(-1)}, "exec: bad descriptor for standard stream 1"},
      {{.path = "/bin/true", .stdout_ = Stdio::ToStdout()}, "exec: only standard error can join standard output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto p = Start(c.cmd);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.want);
    // Run reports the same failure and no exit state.
    RunResult r = quillmar::core::Run(Context(), c.cmd);
    EXPECT_EQ(r.err.text(), c.want);
    EXPECT_FALSE(r.state.exited);
  }
  fs::remove_all(dir);
}

TEST(Subprocess, EnvironmentAndDirectoryReachTheChild) {
  fs::path dir = TempDir();
  setenv("QUILLMAR_SUBPROCESS_TEST", "inherited", 1);
  std::ofstream(dir / "where") << "#!/bin/sh\npwd -P\n";
  fs::permissions(dir / "where", fs::perms::owner_all);
  struct {
    const char* name;
    Command cmd;
    std::string want;
    bool exact;
  } cases[] = {
      {"given environment replaces the helper's",
       {.path = "/usr/bin/env", .env = std::vector<std::string>{"A=1", "B=x=y", "C="}},
       "A=1\nB=x=y\nC=\n",
       true},
      {"empty environment", {.path = "/usr/bin/env", .env = std::vector<std::string>{}}, "", true},
      {"helper's environment by default", {.path = "/usr/bin/env"}, "QUILLMAR_SUBPROCESS_TEST=inherited\n", false},
      {"working directory", {.path = "/bin/pwd", .dir = dir.string()}, dir.string() + "\n", true},
      {"relative program resolved in the working directory",
       {.path = "./where", .dir = dir.string()},
       dir.string() + "\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Output(Context(), c.cmd);
    ASSERT_TRUE(out) << out.error().text();
    if (c.exact) EXPECT_EQ(*out, c.want);
    else EXPECT_NE(out->find(c.want), std::string::npos) << *out;
  }
  unsetenv("QUILLMAR_SUBPROCESS_TEST");
  fs::remove_all(dir);
}

TEST(Subprocess, StandardStreams) {
  fs::path dir = TempDir();
  const std::string inFile = (dir / "in").string(), outFile = (dir / "out").string();
  std::ofstream(inFile) << "from a file";
  UniqueFd inFd(::open(inFile.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd outFd(::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(inFd.valid() && outFd.valid());
  const std::string big(1 << 20, 'x');  // larger than a pipe holds: input and output must interleave

  struct {
    const char* name;
    Command cmd;
    std::string input, wantOut, wantErr;
  } cases[] = {
      {"input through a pipe, both outputs captured",
       {.path = "/bin/sh",
        .args = {"-c", "cat; echo oops >&2"},
        .stdin_ = Stdio::Pipe(),
        .stdout_ = Stdio::Pipe(),
        .stderr_ = Stdio::Pipe()},
       "hello",
       "hello",
       "oops\n"},
      {"large input echoed back",
       {.path = "/bin/cat", .stdin_ = Stdio::Pipe(), .stdout_ = Stdio::Pipe()},
       big,
       big,
       ""},
      {"child that reads nothing is no failure", {.path = "/bin/true", .stdin_ = Stdio::Pipe()}, big, "", ""},
      {"standard input from a descriptor",
       {.path = "/bin/cat", .stdin_ = Stdio::Fd(inFd.get()), .stdout_ = Stdio::Pipe()},
       "",
       "from a file",
       ""},
      {"default input is the null device", {.path = "/bin/cat", .stdout_ = Stdio::Pipe()}, "", "", ""},
      {"output to a descriptor",
       {.path = "/bin/echo", .args = {"to a file"}, .stdout_ = Stdio::Fd(outFd.get())},
       "",
       "",
       ""},
      {"standard error joins standard output in write order",
       {.path = "/bin/sh",
        .args = {"-c", "echo out; echo err >&2; echo more"},
        .stdout_ = Stdio::Pipe(),
        .stderr_ = Stdio::ToStdout()},
       "",
       "out\nerr\nmore\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = quillmar::core::Run(Context(), c.cmd, {.input = c.input});
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.errOut, c.wantErr);
  }
  std::ifstream f(outFile);
  std::string written((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(written, "to a file\n");

  // The child sees no descriptor of the helper beyond 0..2, not even one
  // opened without close-on-exec.
  UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.valid());
  auto fds = Output(Context(), {.path = "/bin/ls", .args = {"/proc/self/fd"}});
  ASSERT_TRUE(fds);
  EXPECT_EQ(*fds, "0\n1\n2\n3\n");  // 3 is ls's own listing of the folder
  fs::remove_all(dir);
}

TEST(Subprocess, OutputLimit) {
  struct {
    const char* name;
    Command cmd;
    size_t limit;
    std::string wantErr;
    size_t wantOut, wantErrOut;
  } cases[] = {
      {"exactly the limit", Sh("printf abc"), 3, "", 3, 0},
      {"one byte over", Sh("printf abcd"), 3, "stdout: output limit exceeded", 3, 0},
      {"endless producer is stopped", Sh("exec yes"), 1000, "stdout: output limit exceeded", 1000, 0},
      {"standard error has its own limit", Sh("printf ab; exec yes >&2"), 100, "stderr: output limit exceeded", 2, 100},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.cmd.stdout_ = Stdio::Pipe();
    c.cmd.stderr_ = Stdio::Pipe();
    auto start = Clock::now();
    RunResult r = quillmar::core::Run(Context(), c.cmd, {.outputLimit = c.limit});
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r.err.text(), c.wantErr);
    EXPECT_EQ(r.err.Is(ErrOutputLimit()), !c.wantErr.empty());
    EXPECT_EQ(r.out.size(), c.wantOut);
    EXPECT_EQ(r.errOut.size(), c.wantErrOut);
  }
  auto out = Output(Context(), Sh("exec yes"), 10);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrOutputLimit()));
  EXPECT_TRUE(Children().empty());
}

TEST(Subprocess, SignalReachesTheWholeTree) {
  for (bool newSession : {false, true}) {
    SCOPED_TRACE(newSession ? "own session" : "own process group");
    Command cmd = Sh("sleep 60 & echo $!; sleep 60 & echo $!; wait");
    cmd.stdout_ = Stdio::Pipe();
    cmd.newSession = newSession;
    auto p = Start(cmd);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(getpgid(p->Pid()), p->Pid());
    EXPECT_EQ(getsid(p->Pid()) == p->Pid(), newSession);

    // Read the two grandchildren's pids.
    std::string text;
    char buf[256];
    while (std::count(text.begin(), text.end(), '\n') < 2) {
      ssize_t n = ::read(p->Stdout(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      text.append(buf, static_cast<size_t>(n));
    }
    std::istringstream in(text);
    pid_t a = 0, b = 0;
    in >> a >> b;
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(ProcState(a) != 0, true);

    ASSERT_TRUE(p->Signal(SIGTERM));
    auto st = p->Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "signal: terminated");
    EXPECT_TRUE(DiesSoon(a));
    EXPECT_TRUE(DiesSoon(b));

    // Once reaped, the group is never signalled again, and waiting again fails.
    EXPECT_EQ(p->Signal(SIGTERM).error().text(), "os: process already finished");
    EXPECT_EQ(p->Wait().error().text(), "exec: Wait was already called");
    EXPECT_EQ(p->Stdout(), -1);  // Wait closed the end still held
  }
  EXPECT_TRUE(Children().empty());
}

TEST(Subprocess, ContextEndKillsAndReaps) {
  // A descendant in a session of its own keeps the output pipe open; the run
  // must still end with the context. Its pid is printed first so that the test
  // can clean it up.
  const char* escapee = "setsid sleep 60 & echo $!; sleep 60";
  struct {
    const char* name;
    bool useRun;
    const char* script;
    bool cancel;  // cancel instead of a deadline
  } cases[] = {
      {"Wait with a deadline", false, "sleep 60", false},
      {"Wait cancelled", false, "sleep 60", true},
      {"Run with a deadline and a tree", true, "sleep 60 & sleep 60", false},
      {"Run whose pipe outlives the group", true, escapee, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context(), c.cancel ? 1h : 200ms);
    if (c.cancel) {
      std::thread([cancel = cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      }).detach();
    }
    const Error& want = c.cancel ? ErrCanceled() : ErrDeadlineExceeded();
    auto start = Clock::now();
    Error err;
    if (c.useRun) {
      Command cmd = Sh(c.script);
      cmd.stdout_ = Stdio::Pipe();
      RunResult r = quillmar::core::Run(ctx, cmd);
      err = r.err;
      EXPECT_EQ(r.state.signal, SIGKILL);
      if (pid_t stray = std::atoi(r.out.c_str()); stray > 0) ::kill(stray, SIGKILL);
    } else {
      auto p = Start(Sh(c.script));
      ASSERT_TRUE(p);
      auto st = p->Wait(ctx);
      ASSERT_FALSE(st);
      err = st.error();
    }
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(err.text(), "signal: killed");
    EXPECT_TRUE(err.Is(want));
    EXPECT_TRUE(Children().empty());
    cancel();
  }
}

TEST(Subprocess, ContextAlreadyEnded) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  Command cmd = Sh("sleep 60");
  cmd.stdout_ = Stdio::Pipe();
  auto start = Clock::now();
  RunResult r = quillmar::core::Run(ctx, cmd);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(r.err.Is(ErrCanceled()));
  EXPECT_TRUE(Children().empty());
}

TEST(Subprocess, TerminateEndsTheGroupAfterTheGrace) {
  struct {
    const char* name;
    const char* script;  // prints a grandchild's pid, then stays
    bool leaderIgnoresTerm;
    std::chrono::milliseconds grace;
    const char* want;
  } cases[] = {
      // The shell ignores SIGTERM, and so does its child: only SIGKILL after
      // the grace ends them.
      {"both ignore SIGTERM", "trap '' TERM; sleep 60 & echo $!; wait; wait", true, 500ms, "signal: killed"},
      // The leader ends at once on SIGTERM but leaves a child that ignores
      // it: the group is still killed, without waiting out a long grace.
      {"a straggler outlives its parent", "sh -c \"trap '' TERM; exec sleep 60\" & echo $!; wait", false, 30s,
       "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = Sh(c.script);
    cmd.stdout_ = Stdio::Pipe();
    auto p = Start(cmd);
    ASSERT_TRUE(p) << p.error().text();
    std::string text;
    char buf[64];
    while (text.find('\n') == std::string::npos) {
      ssize_t n = ::read(p->Stdout(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      text.append(buf, static_cast<size_t>(n));
    }
    pid_t grandchild = std::atoi(text.c_str());
    ASSERT_GT(grandchild, 0);
    // The leader's trap is set before it prints; wait for the grandchild's.
    ASSERT_TRUE(testsupport::Eventually([&] { return IgnoresTerm(grandchild); }));
    auto start = Clock::now();
    auto st = p->Terminate(c.grace);
    auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    if (c.leaderIgnoresTerm) {
      EXPECT_GE(took, c.grace - 50ms);
      EXPECT_LT(took, c.grace + 20s);
    } else {
      EXPECT_LT(took, 20s);  // not the 30 s grace
    }
    EXPECT_TRUE(DiesSoon(grandchild));
    EXPECT_TRUE(Children().empty());
    EXPECT_EQ(p->Terminate(10ms).error().text(), "os: process already finished");
  }
}

TEST(Subprocess, UnwaitedProcessIsKilledAndReaped) {
  pid_t pid;
  {
    auto p = Start(Sh("sleep 60"));
    ASSERT_TRUE(p);
    pid = p->Pid();
    Process moved = std::move(*p);  // moving hands over the child, not a copy of it
    EXPECT_EQ(moved.Pid(), pid);
  }
  EXPECT_EQ(ProcState(pid), 0);
  EXPECT_TRUE(Children().empty());
}

// The children of a helper end with it, however it ends. A forked copy of
// the test process plays the helper: it starts the child from a thread that
// ends at once, or from a task of an executor whose idle threads retire
// after 20 ms (a request task's thread retiring), reports whether the child
// outlived that, and waits to be killed with SIGKILL. A plain child gets the
// parent-death signal, even from a helper that ignores it; a shell on a
// pseudo-terminal is hung up when the helper's side closes.
TEST(Subprocess, ChildrenEndWithTheHelper) {
  enum class From { ShortThread, Task };
  struct {
    const char* name;
    From from;
    bool terminal;
    bool helperIgnoresTerm;
  } cases[] = {
      {"plain child from a thread that ends", From::ShortThread, false, false},
      {"plain child from an executor task", From::Task, false, false},
      {"plain child of a helper ignoring SIGTERM", From::ShortThread, false, true},
      {"shell on a pseudo-terminal", From::ShortThread, true, false},
  };
  struct Report {
    pid_t pid = -1;
    bool alive = false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd reader(fds[0]), writer(fds[1]);
    pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      reader.reset();
      if (c.helperIgnoresTerm) ::signal(SIGTERM, SIG_IGN);
      std::optional<Process> child;
      std::atomic<bool> started{false};
      auto start = [&] {
        Command cmd{.path = "/bin/sleep", .args = {"60"}};
        if (c.terminal) {
          cmd = Sh("exec sleep 60");
          cmd.terminal = TerminalSize{};
        }
        if (auto p = Start(cmd)) child.emplace(std::move(*p));
        started = true;
      };
      if (c.from == From::Task) {
        auto* tasks = new Executor(QuickRetiring());
        tasks->Submit(start);
        for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
      } else {
        std::thread(start).join();
      }
      std::this_thread::sleep_for(200ms);  // the thread's end or retirement has been signalled by now
      Report report{child ? child->Pid() : -1, child && !GoneOrZombie(child->Pid())};
      [[maybe_unused]] ssize_t n = ::write(writer.get(), &report, sizeof report);
      for (;;) ::pause();
    }
    writer.reset();
    Report report;
    pollfd pfd{reader.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 10000) == 1) {
      [[maybe_unused]] ssize_t n = ::read(reader.get(), &report, sizeof report);
    }
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    ASSERT_GT(report.pid, 0);
    EXPECT_TRUE(report.alive) << "the child ended with the thread that started it";
    EXPECT_TRUE(DiesSoon(report.pid));
    ::kill(report.pid, SIGKILL);  // a survivor must not outlive the test
  }
}

// An executor thread that started a child stays while the child lives, and
// retires as usual once the child has been reaped.
TEST(Subprocess, TaskThreadRetiresOnceItsChildIsReaped) {
  Executor tasks(QuickRetiring());
  std::optional<Process> child;
  std::atomic<bool> started{false};
  tasks.Submit([&] {
    if (auto p = Start(Command{.path = "/bin/sleep", .args = {"60"}})) child.emplace(std::move(*p));
    started = true;
  });
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tasks.Threads(), 1u);
  ASSERT_TRUE(child->Signal(SIGKILL));
  EXPECT_FALSE(child->Wait());
  for (int i = 0; i < 500 && tasks.Threads() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tasks.Threads(), 0u);
}

TEST(Subprocess, LookPath) {
  fs::path dir = TempDir();
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  auto makeFile = [](const fs::path& p, fs::perms perms) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  };
  makeFile(dir / "a" / "tool", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  makeFile(dir / "b" / "tool", fs::perms::owner_all);
  fs::create_directories(dir / "b" / "folder");
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  struct {
    const char* name;
    std::string file, pathList, want;
  } cases[] = {
      {"skips a file that is not executable", "tool", a + ":" + b, b + "/tool"},
      {"skips empty and relative entries", "tool", "::relative:" + b + "/", b + "/tool"},
      {"a folder is not a program", "folder", b, "exec: \"folder\": executable file not found in $PATH"},
      {"not found", "tool", a, "exec: \"tool\": executable file not found in $PATH"},
      {"empty search path", "tool", "", "exec: \"tool\": executable file not found in $PATH"},
      {"a name with a slash is taken as it is", b + "/tool", "", b + "/tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LookPath(c.file, c.pathList);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
  fs::remove_all(dir);
}

// A child on a pseudo-terminal leads its own session with the terminal as
// its controlling terminal and its three standard streams, at the size
// asked for; reading the controlling side ends with EIO once the child is
// gone, and the exit status is reaped as usual.
TEST(Subprocess, TerminalModeGivesAControllingTerminal) {
  Command c =
      Sh("stty size; [ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo streams; "
         "exec 3</dev/tty && echo ctty; ps -o sid= -p $$ | tr -d ' '; echo $$; exit 7");
  c.terminal = TerminalSize{.cols = 100, .rows = 30};
  auto p = Start(c);
  ASSERT_TRUE(p) << p.error().text();
  UniqueFd m = p->TakeTerminal();
  ASSERT_TRUE(m.valid());
  std::string out;
  char buf[512];
  int lastErr = 0;
  for (int i = 0; i < 1000; ++i) {
    ssize_t n = ::read(m.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    lastErr = n < 0 ? errno : 0;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  EXPECT_EQ(lastErr, EIO);
  auto s = p->Wait();
  EXPECT_FALSE(s);
  EXPECT_EQ(p->State().code, 7);
  std::istringstream lines(out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    got.push_back(l);
  }
  ASSERT_EQ(got.size(), 5u) << out;
  EXPECT_EQ(got[0], "30 100");
  EXPECT_EQ(got[1], "streams");
  EXPECT_EQ(got[2], "ctty");
  EXPECT_EQ(got[3], got[4]) << "the child leads a session of its own";
}
