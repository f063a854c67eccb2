/*
 * Checks how the helper obtains a user's login-shell environment and folds it into its own. Real
 * shells run against a throwaway home folder, a scripted fake shell drives CaptureCache through
 * failures and retries, and tables of cases cover the pure string and path helpers. The shell
 * tests write a profile or a mode first, then capture, then compare the resulting list, the number
 * of shell runs or the log records. Expectations that depend on the machine, such as which system
 * tool folders exist, are worked out at run time.
 */
#include "agents/shellenv.h"
#include "support/capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/files.h"

using namespace quillmar::agents::shellenv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace qlog = quillmar::core::log;
using quillmar::core::Clock;

namespace {

fs::path TempDir() { return testsupport::MakeTempDir("quillmar-shellenv"); }

// Creates the parent folders first, because an ofstream does not create them and would fail
// silently. An existing file is replaced. With executable set, the mode becomes read, write and
// execute for the owner and nothing for others.
void WriteFile(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. A script has to be closed before it is run, since Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(p) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all);
}

// A file that cannot be opened gives 0, because the first getline already fails. FakeShell::Runs
// relies on this: before the first run its runs file does not exist.
int CountLines(const fs::path& p) {
  std::ifstream f(p);
  std::string line;
  int n = 0;
  while (std::getline(f, line)) ++n;
  return n;
}

// A stand-in for a login shell whose behaviour a test switches by writing a
// mode into a file; every run is counted. It is never named "sh" or "fish",
// so it is called with "-ilc" and the command, which it checks.
struct FakeShell {
  // Members are initialised in declaration order, and the three paths below are built from dir, so
  // dir has to stay first.
  fs::path dir = TempDir();
  fs::path path = dir / "fakeshell";
  fs::path mode = dir / "mode";
  fs::path runs = dir / "runs";

  // The script records the run before it checks anything, so failed runs are counted too. It exits
  // with 9 when the first argument is not -ilc, then picks its output from the mode file. It calls
  // /bin/cat by its full path, so reading the mode does not depend on the PATH it was given.
  FakeShell() {
    WriteFile(path,
              "#!/bin/sh\n"
              "echo run >> '" +
                  runs.string() +
                  "'\n"
                  "[ \"$1\" = -ilc ] || exit 9\n"
                  "case \"$(/bin/cat '" +
                  mode.string() +
                  "')\" in\n"
                  "  ok) printf '%s\\n' noise __QUILLMAR_ENV_START__ FOO=bar PATH=/opt/qm/bin:/usr/bin "
                  "QM_APPLIED=yes __QUILLMAR_ENV_END__ ;;\n"
                  "  nomarkers) echo FOO=bar ;;\n"
                  "  empty) printf '%s\\n' __QUILLMAR_ENV_START__ '  ' __QUILLMAR_ENV_END__ ;;\n"
                  "  *) exit 1 ;;\n"
                  "esac\n",
              true);
    // "fail" is not a named case in the script. It falls through to the default branch, which
    // exits with 1, so a new fake shell fails until a test selects another mode.
    SetMode("fail");
  }
  ~FakeShell() { fs::remove_all(dir); }
  // The script reads the mode anew at each run, so a change made between two captures takes effect
  // without rewriting the script.
  void SetMode(const std::string& m) { std::ofstream(mode) << m; }
  int Runs() const { return CountLines(runs); }
};

}  // namespace

// ---- Real shells -----------------------------------------------------------------

class RealShells : public ::testing::Test {
 protected:
  void SetUp() override { home_ = TempDir(); }
  void TearDown() override { fs::remove_all(home_); }

  // The environment each shell starts with: a bare system search path.
  EnvList BaseEnv() const {
    // HOME points into the temporary folder so that the shells read the profile written by the
    // test and not that of the user running it. The file named by ENV exists only in the /bin/sh
    // case; in the other cases it is absent.
    return {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "ENV=" + (home_ / ".shrc").string(), "LANG=C"};
  }

  fs::path home_;
};

// Writes one profile under the start-up file name each shell reads, captures, and checks what was
// exported. The values contain a space and further equals signs, so splitting an entry anywhere
// but at its first "=" would show up here.
TEST_F(RealShells, CaptureWhatTheProfileSetsUp) {
  // Noise before the block, including a stray start marker, must not leak in.
  const std::string profile =
      "echo 'Welcome back!'\n"
      "printf '%s\\n' __QUILLMAR_ENV_START__ NOISE=1\n"
      "export QM_FROM_PROFILE='hello world'\n"
      "export QM_EQUALS='a=b=c'\n"
      "export PATH=\"$HOME/tools:$PATH\"\n"
      "echo 'to standard error' >&2\n";
  // The shells are expected at exactly these paths. One that is not installed gives an empty
  // capture and fails the test; it is not skipped.
  struct {
    const char* shell;
    const char* profileFile;
  } cases[] = {
      {"/usr/bin/bash", ".bash_profile"},
      {"/usr/bin/dash", ".profile"},
      {"/usr/bin/zsh", ".zprofile"},
      {"/bin/sh", ".shrc"},  // named "sh": run with -ic, which reads $ENV
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    // Starting from an empty home keeps the profile of the previous shell out of this round. Bash,
    // for example, falls back to .profile when it finds no .bash_profile, so leftovers could hide
    // a wrong file name. WriteFile creates the folder again.
    fs::remove_all(home_);
    WriteFile(home_ / c.profileFile, profile);
    EnvList got = captureFromLoginShell(c.shell, BaseEnv(), 5s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(envValue(got, "QM_FROM_PROFILE"), "hello world");
    EXPECT_EQ(envValue(got, "QM_EQUALS"), "a=b=c");
    EXPECT_EQ(envValue(got, "HOME"), home_.string());
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of PATH is left open because system-wide start-up files may change it before the user's
    // profile runs.
    EXPECT_EQ(envValue(got, "PATH").rfind(home_.string() + "/tools:", 0), 0u) << envValue(got, "PATH");
    auto keys = envKeySet(got);
    // NOISE comes from the stray block the profile prints. The marker itself must not turn into a
    // key, and the others are variables that shells maintain for themselves, which would be wrong
    // in another process.
    for (const char* dropped : {"NOISE", "PWD", "SHLVL", "OLDPWD", "_", "__QUILLMAR_ENV_START__"}) {
      EXPECT_FALSE(keys.count(dropped)) << dropped;
    }
  }
}

// The profile sleeps for 30 s while the limit is 300 ms. Finishing in under 3 s proves that the
// capture did not wait for the profile, and still leaves a slow machine ample time to start and
// kill the shell.
TEST_F(RealShells, SlowProfileIsKilledAtTheLimit) {
  WriteFile(home_ / ".bash_profile", "sleep 30\nexport QM_LATE=1\n");
  testsupport::LogCapture logs;
  CaptureCache cache(
      {.shell = [] { return std::string("/usr/bin/bash"); }, .environment = BaseEnv(), .timeout = 300ms});
  auto start = Clock::now();
  EXPECT_TRUE(cache.Capture().empty());
  EXPECT_LT(Clock::now() - start, 3s);
  auto recs = logs.WithMessage("shellenv: login shell capture failed");
  // The later checks index recs[0], so a wrong count has to end the test here.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find("level=WARN"), std::string::npos) << recs[0];
  EXPECT_NE(recs[0].find("shell=/usr/bin/bash"), std::string::npos) << recs[0];
  EXPECT_NE(recs[0].find("err=\"signal: killed\""), std::string::npos) << recs[0];
}

// Leaves the timeout unset in order to measure the default, at the cost of five real seconds. The
// lower bound shows that the shell got its full time, the upper one that it was not left to finish
// its 30 s sleep.
TEST_F(RealShells, FiveSecondLimit) {
  WriteFile(home_ / ".zprofile", "sleep 30\n");
  CaptureCache cache({.shell = [] { return std::string("/usr/bin/zsh"); }, .environment = BaseEnv()});
  auto start = Clock::now();
  EXPECT_TRUE(cache.Capture().empty());
  auto took = Clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
}

// Covers a shell that starts and exits with an error, and one that cannot be started at all. Both
// give an empty list and one warning under the same message, and only the err field tells them
// apart.
TEST_F(RealShells, FailingShellIsLogged) {
  WriteFile(home_ / ".profile", "exit 3\n");
  testsupport::LogCapture logs;
  EXPECT_TRUE(captureFromLoginShell("/usr/bin/dash", BaseEnv(), 5s).empty());
  auto recs = logs.WithMessage("shellenv: login shell capture failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find("err=\"exit status 3\""), std::string::npos) << recs[0];

  EXPECT_TRUE(captureFromLoginShell("/nonexistent/shell", BaseEnv(), 5s).empty());
  recs = logs.WithMessage("shellenv: login shell capture failed");
  // The same LogCapture is still collecting, so the record of the first failure stays at index 0
  // and the new one is at index 1.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(recs[1].find("no such file or directory"), std::string::npos) << recs[1];
}

// ---- The capture cache -------------------------------------------------------------

TEST(ShellEnvCache, RetriesThirtySecondsAfterAFailureAndKeepsASuccess) {
  FakeShell fake;
  // The cache reads this variable by reference through its now hook. Time passes for it only when
  // the test assigns now, so the hour-long step takes no real time.
  Clock::time_point t0 = Clock::now(), now = t0;
  CaptureCache cache({.now = [&] { return now; }, .shell = [&] { return fake.path.string(); }});
  // The at values are offsets from t0, not from the previous step, and wantRuns is a running
  // total. The failure at 0 s blocks the tries at 10 s and 29.999 s. The one at 30 s fails again
  // and restarts the wait, so 45 s is too soon and 60 s is not. The success at 90 s ends all
  // further runs.
  struct {
    Clock::duration at;
    const char* mode;
    int wantRuns;
    bool wantCaptured;
  } steps[] = {
      {0s, "fail", 1, false},
      {10s, "ok", 1, false},  // too soon: no shell runs
      {29999ms, "ok", 1, false},
      {30s, "nomarkers", 2, false},  // exactly 30 s: tried again; no markers is a failure too
      {45s, "ok", 2, false},
      {60s, "empty", 3, false},  // an empty block is a failure too
      {90s, "ok", 4, true},
      {91s, "fail", 4, true},  // kept for good
      {1h, "fail", 4, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count()) + "ms " + s.mode);
    now = t0 + s.at;
    // The mode is switched even for steps in which no shell may run. At 10 s a run would succeed,
    // so a cache that ignored the wait would be caught by both the run count and the captured
    // list.
    fake.SetMode(s.mode);
    EnvList got = cache.Capture();
    EXPECT_EQ(fake.Runs(), s.wantRuns);
    if (s.wantCaptured) {
      EXPECT_EQ(got, (EnvList{"FOO=bar", "PATH=/opt/qm/bin:/usr/bin", "QM_APPLIED=yes"}));
      got.clear();  // a copy: the cache is untouched
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// Changes the real environment of the test process, applies the capture to it and reads the result
// back with getenv.
TEST(ShellEnvCache, ApplyToProcess) {
  fs::path home = TempDir();  // holds no tool folders
  std::string systemTail;     // the table's system folders that exist here
  // The order must match the order in which the code under test appends these folders, because the
  // whole PATH string is compared. Each folder brings its own leading colon, so the tail can be
  // appended directly and is empty when none exists.
  for (const char* d : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    if (fs::is_directory(d)) systemTail += std::string(":") + d;
  }
  // A null wantApplied means the variable must stay unset. With the "ok" shell, PATH, FOO and
  // QM_APPLIED change, hence 3 updates: the captured /opt/qm/bin:/usr/bin is joined with
  // /usr/bin:/bin to /opt/qm/bin:/usr/bin:/bin. When the shell fails only PATH can change, and
  // only if a system tool folder exists, hence 1 or 0.
  struct {
    const char* name;
    std::string path;
    const char* mode;
    int wantRuns;
    std::string wantPath;
    const char* wantFoo;
    const char* wantApplied;
    int wantUpdated;  // 0: no INFO record
  } cases[] = {
      {"system folders only", "/usr/bin:/bin", "ok", 1, "/opt/qm/bin:/usr/bin:/bin", "bar", "yes", 3},
      {"empty search path", "", "ok", 1, "/opt/qm/bin:/usr/bin", "bar", "yes", 3},
      {"a user folder is already there: no shell", "/usr/bin:" + home.string() + "/bin", "ok", 0,
       "/usr/bin:" + home.string() + "/bin", "old", nullptr, 0},
      {"shell failed: the common tool folders still join", "/usr/bin:/bin", "fail", 1, "/usr/bin:/bin" + systemTail,
       "old", nullptr, systemTail.empty() ? 0 : 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake shell and a new cache for each case start the run count at 0 and keep an earlier
    // capture from being reused.
    FakeShell fake;
    fake.SetMode(c.mode);
    testsupport::EnvGuard env;
    env.Set("PATH", c.path);
    // HOME names the empty folder, so the tool folders of the user running the tests cannot join
    // the expected PATH.
    env.Set("HOME", home.string());
    env.Set("FOO", "old");
    env.Set("QM_APPLIED", std::nullopt);
    env.Set("QM_KEEP", "kept");
    testsupport::LogCapture logs;
    CaptureCache cache({.shell = [&] { return fake.path.string(); }});
    cache.ApplyToProcess();
    EXPECT_EQ(fake.Runs(), c.wantRuns);
    EXPECT_EQ(std::getenv("PATH"), c.wantPath);
    // EXPECT_STREQ treats two null pointers as equal and a null pointer and a string as different,
    // so a null expectation checks that the variable is unset.
    EXPECT_STREQ(std::getenv("FOO"), c.wantFoo);
    EXPECT_STREQ(std::getenv("QM_APPLIED"), c.wantApplied);
    EXPECT_STREQ(std::getenv("QM_KEEP"), "kept");  // nothing is ever removed
    auto recs = logs.WithMessage("shellenv: applied user shell environment");
    if (c.wantUpdated == 0) {
      EXPECT_TRUE(recs.empty());
    } else {
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_NE(recs[0].find("level=INFO"), std::string::npos) << recs[0];
      EXPECT_NE(recs[0].find("updated=" + std::to_string(c.wantUpdated) + " path=" + c.wantPath), std::string::npos)
          << recs[0];
    }
  }
  fs::remove_all(home);
}

// ---- Pure functions -----------------------------------------------------------------

TEST(ShellEnv, ExtractMarkedEnv) {
  // The block reaches from the last start marker to the end marker after it. In the noise case X=0
  // and X=1 lie before the last start and Z=9 lies after the end, which leaves A=1.
  const std::string S = "__QUILLMAR_ENV_START__", E = "__QUILLMAR_ENV_END__";
  // In the case of a value over several lines, "second" has no "=" and is dropped, but the
  // continuation line "N=third" looks just like an entry and is kept. Output printed one entry per
  // line cannot tell the two apart.
  struct {
    const char* name;
    std::string output;
    EnvList want;
  } cases[] = {
      {"no start marker", "A=1\n" + E + "\n", {}},
      {"no end marker", S + "\nA=1\n", {}},
      {"end marker only before the last start", S + "\nA=1\n" + E + "\n" + S + "\nB=2\n", {}},
      {"nothing between the markers", S + "\n \n\t\n" + E, {}},
      {"plain block", S + "\nA=1\nB=x=y\nC=\n" + E + "\n", {"A=1", "B=x=y", "C="}},
      {"noise and an earlier start are skipped",
       "hello\nX=0\n" + S + "\nX=1\n" + S + "\nA=1\n" + E + "\nZ=9\n",
       {"A=1"}},
      {"carriage returns at line ends", S + "\r\nA=1\r\r\nB=2\r\n" + E, {"A=1", "B=2"}},
      {"dropped keys and lines without =",
       S + "\n=x\n_=/usr/bin/env\nPWD=/\nSHLVL=2\nOLDPWD=/x\nnoise\nA=1\n" + E,
       {"A=1"}},
      {"a value over several lines keeps its first line",
       S + "\nM=first\nsecond\nN=third\nB=2\n" + E,
       {"M=first", "N=third", "B=2"}},
      {"markers without line ends", "x" + S + "A=1" + E + "y", {"A=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractMarkedEnv(c.output), c.want);
  }
}

TEST(ShellEnv, ShellArgs) {
  // The choice depends on the last path component as a whole. A folder called sh, as in
  // /opt/sh/zsh, or a name that merely ends in sh, as in shell-sh, gets the default form. The
  // command stays a single argument in all forms.
  struct {
    const char* shell;
    std::vector<std::string> want;
  } cases[] = {
      {"/bin/sh", {"-ic", "CMD"}},
      {"sh", {"-ic", "CMD"}},
      {"/usr/local/bin/fish", {"-l", "-c", "CMD"}},
      {"/bin/zsh", {"-ilc", "CMD"}},
      {"/usr/bin/bash", {"-ilc", "CMD"}},
      {"/usr/bin/dash", {"-ilc", "CMD"}},
      {"/opt/sh/zsh", {"-ilc", "CMD"}},
      {"/opt/bin/shell-sh", {"-ilc", "CMD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    EXPECT_EQ(shellArgs(c.shell, "CMD"), c.want);
  }
}

TEST(ShellEnv, ChooseLoginShell) {
  fs::path dir = TempDir();
  const std::string plain = (dir / "plain").string();  // exists, not executable: still accepted
  WriteFile(plain, "");
  // The order is $SHELL, then the shell from the password database, then /bin/sh. Either of the
  // first two has to be an absolute path to something that exists and is not a folder. The table
  // therefore needs zsh and bash to be installed under /usr/bin.
  struct {
    const char* name;
    std::optional<std::string> shellVar;
    std::string passwd, want;
  } cases[] = {
      {"SHELL when absolute and present", "/usr/bin/zsh", "/usr/bin/bash", "/usr/bin/zsh"},
      {"a file that is not executable counts", plain, "/usr/bin/bash", plain},
      {"SHELL unset", std::nullopt, "/usr/bin/bash", "/usr/bin/bash"},
      {"SHELL empty", "", "/usr/bin/bash", "/usr/bin/bash"},
      {"SHELL relative", "zsh", "/usr/bin/bash", "/usr/bin/bash"},
      {"SHELL missing", "/nonexistent/zsh", "/usr/bin/bash", "/usr/bin/bash"},
      {"SHELL a folder", "/usr/bin", "/usr/bin/bash", "/usr/bin/bash"},
      {"neither usable", "/nonexistent/zsh", "/nonexistent/bash", "/bin/sh"},
      {"password database shell relative", std::nullopt, "bash", "/bin/sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for an unset variable, which is what getenv returns in that case.
    EXPECT_EQ(chooseLoginShell(c.shellVar ? c.shellVar->c_str() : nullptr, c.passwd), c.want);
  }
  fs::remove_all(dir);
}

TEST(ShellEnv, PathLooksMinimal) {
  // True means that the path names nothing beyond the known system folders, with empty entries
  // ignored. One other entry is enough for false, and ApplyToProcess then runs no shell, as its
  // own test shows.
  struct {
    std::string path;
    bool want;
  } cases[] = {
      {"", true},
      {"/usr/bin:/bin", true},
      {"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/System/Cryptexes/App/usr/bin", true},
      {":/usr/bin::/bin:", true},
      {"/usr/bin:/home/u/.local/bin", false},
      {"/usr/bin/", false},  // compared exactly
      {"bin", false},
      {"/opt/homebrew/bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathLooksMinimal(c.path), c.want);
  }
}

TEST(ShellEnv, MergePathLists) {
  // The first appearance of a folder fixes its position, and empty entries vanish. In the fourth
  // case "::/a::/a:" gives /a once, the empty list adds nothing, and of "/b:/a" only /b is new,
  // which makes "/a:/b".
  struct {
    std::vector<std::string> lists;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"/a:/b", "/b:/c"}, "/a:/b:/c"},
      {{"::/a::/a:", "", "/b:/a"}, "/a:/b"},
      {{"/c:/a", "/a:/b:/c"}, "/c:/a:/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MergePathLists(c.lists), c.want);
  }
}

TEST(ShellEnv, EnvListHelpers) {
  // Holds the awkward entries on purpose: a repeated key, an entry without "=", a value that
  // contains "=", and an empty key.
  const EnvList env = {"A=1", "B=2", "JUNK", "A=3", "C=x=y", "=e"};
  EXPECT_EQ(envValue(env, "A"), "3");  // the last one wins
  EXPECT_EQ(envValue(env, "C"), "x=y");
  EXPECT_EQ(envValue(env, "JUNK"), "");
  EXPECT_EQ(envValue(env, "Z"), "");
  // "=e" contributes the empty key, whereas "JUNK" contributes none. The filters below differ on
  // this point, as there "JUNK" can be removed by its full text.
  EXPECT_EQ(envKeySet(env), (std::unordered_set<std::string>{"A", "B", "C", ""}));

  struct {
    std::vector<std::string> keys;
    EnvList want;
  } filters[] = {
      {{}, env},
      {{"A"}, {"B=2", "JUNK", "C=x=y", "=e"}},
      {{"JUNK", "B"}, {"A=1", "A=3", "C=x=y", "=e"}},  // an entry without "=" is its own key
      {{"Z"}, env},
  };
  // Both filters get the same keys and have to agree. They remove all entries of a key, so both A
  // entries go, and they keep the order of the rest.
  for (const auto& f : filters) {
    EXPECT_EQ(filterEnvKeys(env, f.keys), f.want);
    EXPECT_EQ(filterEnvKeysByMap(env, {f.keys.begin(), f.keys.end()}), f.want);
  }

  // The result lists what has to be set to get from base to merged. With base B=2, B=3 the current
  // value is 3, so a merged B=2 is an update although an equal entry exists further up.
  struct {
    const char* name;
    EnvList base, merged, want;
  } updates[] = {
      {"unchanged entries are no updates", {"A=1"}, {"A=1"}, {}},
      {"new and changed, in merged order", {"A=1", "B=2"}, {"C=3", "A=1", "B=9"}, {"C=3", "B=9"}},
      {"the last base entry decides", {"B=2", "B=3"}, {"B=2"}, {"B=2"}},
      {"an empty value is a value", {"E=x"}, {"E="}, {"E="}},
      {"entries without = are skipped", {"JUNK"}, {"JUNK", "K"}, {}},
  };
  for (const auto& u : updates) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(envUpdates(u.base, u.merged), u.want);
  }
}

TEST(ShellEnv, CompareNodeVersions) {
  // The result is the difference of the first parts that differ: for 18.10.1 against 18.2.0 it is
  // 10 - 2 = 8. A part that is not an integer reads as 0, so "3-rc1" against 1 gives -1. The last
  // pair is further apart than an int64_t can hold, so there the result is just the sign.
  struct {
    const char* a;
    const char* b;
    int64_t want;
  } cases[] = {
      {"v18.10.1", "v18.2.0", 8},  // numeric, not textual
      {"v18.2.0", "v18.10.1", -8},
      {"v20.0.0", "v18.99.99", 2},
      {"v1.2.3", "v1.2.3", 0},
      {"v1", "v1.0.0", 0},
      {"18.1.0", "v18.1.0", 0},    // the "v" is optional
      {"vv1.0.0", "v0.0.0", 0},    // only one "v" is dropped
      {"v1.2.3.4", "v1.2.1", -1},  // the third part keeps further dots and then reads as 0
      {"vx.5.0", "v0.5.0", 0},
      {"v1.2.3-rc1", "v1.2.1", -1},
      {"v+2.0.0", "v1.0.0", 1},                              // a decimal integer may carry a sign
      {"v9223372036854775807", "v-9223372036854775808", 1},  // no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareNodeVersions(c.a, c.b), c.want);
  }
}

TEST(ShellEnv, NvmDefaultBin) {
  fs::path nvm = TempDir();
  EXPECT_EQ(nvmDefaultBin((nvm / "missing").string()), "");
  fs::create_directories(nvm / "versions" / "node");
  EXPECT_EQ(nvmDefaultBin(nvm.string()), "");
  // Compared as text, v9.11.2 would beat both v18 folders; compared by number, v18.10.1 wins. The
  // last two names are not versions and must not be chosen.
  for (const char* v : {"v18.2.0", "v18.10.1", "v9.11.2", "vnext", "node-v99.0.0"}) {
    fs::create_directories(nvm / "versions" / "node" / v);
  }
  // The highest version wins whether or not its bin folder exists.
  EXPECT_EQ(nvmDefaultBin(nvm.string()), (nvm / "versions" / "node" / "v18.10.1" / "bin").string());
  fs::remove_all(nvm);
}

// Gives each test a home folder with a few tool folders in it and points HOME at it. Those are
// created in an order other than the expected one, so a result in the right order cannot come from
// creation order.
class ShellEnvHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = TempDir();
    env_.Set("HOME", home_.string());
    for (const char* d : {".local/bin", ".cargo/bin", ".asdf/shims", ".nvm/versions/node/v20.1.0/bin",
                          ".nvm/versions/node/v8.0.0/bin"}) {
      fs::create_directories(home_ / d);
    }
    // An entry that exists under this name but is not a folder must be left out of the results.
    WriteFile(home_ / "bin", "a file, not a folder");
    // System folders of the table that exist on this machine.
    for (const char* d : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
      if (fs::is_directory(d)) system_.push_back(d);
    }
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string H(const char* rel) const { return (home_ / rel).string(); }
  // Has a leading colon before each folder, so it can follow a non-empty list directly and adds
  // nothing when no system folder exists.
  std::string SystemTail() const {
    std::string s;
    for (const auto& d : system_) s += ":" + d;
    return s;
  }

  testsupport::EnvGuard env_;
  fs::path home_;
  std::vector<std::string> system_;
};

TEST_F(ShellEnvHome, CommonUserToolDirs) {
  // Of the two nvm versions only the higher one, v20.1.0, contributes its bin folder. The system
  // folders follow those of the home folder.
  std::vector<std::string> want = {H(".asdf/shims"), H(".local/bin"), H(".cargo/bin"),
                                   H(".nvm/versions/node/v20.1.0/bin")};
  want.insert(want.end(), system_.begin(), system_.end());
  EXPECT_EQ(CommonUserToolDirs(), want);

  // An empty and an unset HOME have to behave alike: nothing is looked up below it, and only the
  // system folders remain.
  for (std::optional<std::string> home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    env_.Set("HOME", home);
    EXPECT_EQ(CommonUserToolDirs(), system_);
  }
}

TEST_F(ShellEnvHome, Merge) {
  const std::string tools = H(".asdf/shims") + ":" + H(".local/bin") + ":" + H(".cargo/bin") + ":" +
                            H(".nvm/versions/node/v20.1.0/bin") + SystemTail();
  // The result holds the base entries whose keys were not captured, then the captured entries,
  // then a single PATH at the end. In the first case A=1 goes, B=2 stays, A=9 and C=3 follow, and
  // PATH is the captured one plus /bin. The common tool folders join only when the capture brings
  // no PATH of its own.
  struct {
    const char* name;
    EnvList base, captured, want;
  } cases[] = {
      {"captured wins; captured PATH first, then the base's, without duplicates",
       {"A=1", "PATH=/usr/bin:/bin", "B=2"},
       {"A=9", "PATH=/home/u/bin:/usr/bin", "C=3"},
       {"B=2", "A=9", "C=3", "PATH=/home/u/bin:/usr/bin:/bin"}},
      {"every base entry of a captured key goes",
       {"A=1", "X=0", "A=2", "JUNK"},
       {"A=3", "PATH=/p"},
       {"X=0", "JUNK", "A=3", "PATH=/p"}},
      {"the last PATH of each list counts",
       {"PATH=/old", "PATH=/usr/bin"},
       {"PATH=/ignored", "PATH=/cap"},
       {"PATH=/cap:/usr/bin"}},
      {"nothing captured: common tool folders after the base PATH",
       {"PATH=/usr/bin:/bin", "X=1"},
       {},
       {"X=1", "PATH=/usr/bin:/bin:" + tools}},
      {"captured without PATH: the base PATH and the common tool folders",
       {"PATH=/usr/bin", "X=1"},
       {"X=2"},
       {"X=2", "PATH=/usr/bin:" + tools}},
      {"no PATH anywhere", {"X=1"}, {}, {"X=1", "PATH=" + tools}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Merge(c.base, c.captured), c.want);
  }
}
