// The git runners and diff sessions against the real git, in throw-away
// repositories with a private HOME and no system configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/subprocess.h"
#include "support/capture.h"
#include "workspace/git/diff.h"
#include "workspace/git/refresh.h"
#include "workspace/git/runner.h"
#include "workspace/git/server.h"
#include "workspace/git/status.h"

using namespace quillmar;
using namespace quillmar::workspace::git;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Gives each test its own root with three directories: the repository, an empty HOME, and a spool
// directory set as TMPDIR so that temporary diff files can be counted. The environment is set
// before the first git command, which keeps the user's own git settings out of the results.
class GitRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillmar-git-server-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    repo_ = root_ + "/repo";
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/spool");
    fs::create_directories(repo_);
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("TMPDIR", (root_ + "/spool").c_str(), 1);
    // Naming the branch makes the result independent of git's default branch name.
    Git({"init", "-q", "-b", "main"});
  }
  void TearDown() override { fs::remove_all(root_); }

  void Git(std::vector<std::string> args) {
    // The private HOME holds no identity and a commit needs one. These options belong to git
    // itself, so they go before the subcommand.
    args.insert(args.begin(), {"-c", "user.name=Test", "-c", "user.email=test@example.com"});
    core::Command c{.path = "git", .args = args, .dir = repo_};
    c.stderr_ = core::Stdio::Pipe();
    auto r = core::Run(core::Context(), c);
    // A fatal assertion returns from this helper alone; the calling test is marked as failed but
    // runs on.
    ASSERT_FALSE(r.err) << r.errOut;
  }
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(repo_ + "/" + name).parent_path());
    std::ofstream(repo_ + "/" + name, std::ios::binary) << text;
  }
  // Counts by name prefix, so other temporary files in the directory don't disturb the tests.
  size_t SpoolFiles() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_ + "/spool"))
      if (e.path().filename().string().rfind("quillmar-diff-", 0) == 0) ++n;
    return n;
  }

  std::string root_;
  std::string repo_;
};

using GitRunner = GitRepo;

TEST_F(GitRunner, ExitCodesAndTexts) {
  Write("a", "1\n");
  Write("b", "2\n");
  // With --quiet git prints nothing about the difference, so the error text falls back on the exit
  // status. The rev-parse case below does write to stderr, and there that message takes its place.
  GitRunResult r = runGit(core::Context(), {repo_, {"diff", "--no-index", "--quiet", "a", "b"}});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.text(), "git diff --no-index --quiet a b: exit status 1");

  // For diff --no-index, exit status 1 means that the files differ, so this runner treats it as
  // success and returns the output.
  auto allowed = gitOutputAllowExit1(core::Context(), {repo_, {"diff", "--no-index", "--", "a", "b"}});
  ASSERT_TRUE(allowed);
  EXPECT_NE(allowed->find("-1\n+2\n"), std::string::npos);

  GitRunResult bad = runGit(core::Context(), {repo_, {"rev-parse", "--verify", "nope"}});
  EXPECT_EQ(bad.exitCode, 128);
  EXPECT_EQ(bad.err.text(), "git rev-parse --verify nope: fatal: Needed a single revision");
}

TEST_F(GitRunner, GitMissingIsOneValue) {
  // Copied into a string because the pointer from getenv may not survive the setenv below. PATH is
  // put back before the checks, so a failing one can't leave it changed.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (root_ + "/home").c_str(), 1);
  GitRunResult r = runGit(core::Context(), {repo_, {"status"}});
  auto streamed = streamGitLines(core::Context(), {repo_, {"status"}}, [](std::string_view) { return core::Status{}; });
  ::setenv("PATH", path.c_str(), 1);
  // Git was not started, so there is no exit status, and -1 stands for that. Both ways of running
  // git must give the same error value.
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(isGitMissingError(r.err));
  EXPECT_EQ(r.err.text(), "git is not installed");
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().Is(errGitNotInstalled()));
}

TEST_F(GitRunner, StreamLinesAndHandlerStop) {
  // The CRLF is in the files' content, which ls-files doesn't print; the lines received are the
  // 300 names.
  for (int i = 0; i < 300; ++i) Write("u" + std::to_string(i) + ".txt", "x\r\n");
  std::vector<std::string> lines;
  auto s = streamGitLines(core::Context(), {repo_, {"ls-files", "--others"}}, [&](std::string_view l) {
    lines.emplace_back(l);
    return core::Status{};
  });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(lines.size(), 300u);

  int seen = 0;
  // The handler's error ends the stream and comes back as it is, with no git command in front. The
  // count stays at 3, so the handler is not called again after it has failed.
  auto stopped = streamGitLines(core::Context(), {repo_, {"ls-files", "--others"}}, [&](std::string_view) {
    return ++seen == 3 ? core::Status(core::Fail("enough")) : core::Status{};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "enough");
  EXPECT_EQ(seen, 3);

  // The handler accepts everything here, so the failure comes from git's own exit, reported in the
  // same words as runGit uses.
  auto failed = streamGitLines(core::Context(), {repo_, {"rev-parse", "--verify", "nope"}},
                               [](std::string_view) { return core::Status{}; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "git rev-parse --verify nope: fatal: Needed a single revision");
}

using GitFileContents = GitRepo;

TEST_F(GitFileContents, FifoInTheWorkTreeDoesNotBlock) {
  ASSERT_EQ(::mkfifo((repo_ + "/p").c_str(), 0600), 0);
  GitDiffFileParams p;
  p.path = repo_;
  p.file = "p";
  p.untracked = true;
  // A read that blocked on the FIFO would last until the context's end.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 30s);
  const auto start = std::chrono::steady_clock::now();
  FileContents c = diffFileContents(ctx, p);
  EXPECT_FALSE(c.found);
  // The limit lies below the context's 30 seconds, so a read that was freed just by the timeout
  // would still fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(GitFileContents, SizeLimit) {
  GitDiffFileParams p;
  p.path = repo_;
  p.untracked = true;
  // The limit is inclusive: a file of exactly kMaxContentBytes is returned whole, one byte more is
  // reported as not found, like a missing file.
  Write("exact", std::string(kMaxContentBytes, 'a'));
  Write("over", std::string(kMaxContentBytes + 1, 'a'));
  p.file = "exact";
  FileContents exact = diffFileContents(core::Context(), p);
  EXPECT_TRUE(exact.found);
  EXPECT_EQ(exact.newText.size(), kMaxContentBytes);
  p.file = "over";
  EXPECT_FALSE(diffFileContents(core::Context(), p).found);
  p.file = "missing";
  EXPECT_FALSE(diffFileContents(core::Context(), p).found);
}

using GitDiffSession = GitRepo;

TEST_F(GitDiffSession, IdleSessionCloses) {
  Write("a.txt", "one\n");
  Git({"add", "a.txt"});
  Git({"commit", "-q", "-m", "first"});
  Write("a.txt", "two\n");
  // A short idle time, so that the test can outlast it.
  Server server(1s);
  core::Context ctx;
  GitDiffOpenParams params;
  params.path = repo_;
  auto open = server.DiffOpen(ctx, params);
  ASSERT_TRUE(open) << open.error().text();
  const std::string id = open->sessionId;
  GitDiffReadParams readParams;
  readParams.sessionId = id;
  readParams.file = "a.txt";
  auto read = server.DiffRead(ctx, readParams);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(SpoolFiles(), 1u);

  // Requests keep it open past its idle time.
  for (int i = 0; i < 15; ++i) {
    // Fifteen pauses of 100 ms add up to 1.5 s, longer than the idle time, so the session lives on
    // just because each request starts that time anew.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(server.DiffStats(ctx, {.sessionId = id})) << i;
  }
  // Left alone it closes, and its spool file goes.
  bool closed = false;
  // Asks for the number of sessions and not for the session's stats, since a request to the
  // session would keep it open. It polls for up to 5 s, so a slow machine doesn't fail the test.
  for (int i = 0; i < 100 && !closed; ++i) {
    std::this_thread::sleep_for(50ms);
    closed = server.OpenDiffSessions() == 0;
  }
  ASSERT_TRUE(closed);
  GitDiffListParams list;
  list.sessionId = id;
  auto after = server.DiffList(ctx, list);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "unknown or expired diff session \"" + id + "\"");
  EXPECT_EQ(SpoolFiles(), 0u);
}

TEST_F(GitDiffSession, OpenSessionsAndStreamsAreBounded) {
  Write("a.txt", "one\n");
  Git({"add", "a.txt"});
  Git({"commit", "-q", "-m", "first"});
  // The loop includes the bound itself, which makes one file more than there may be streams.
  for (size_t i = 0; i <= kMaxFileStreams; ++i) Write("u" + std::to_string(i) + ".txt", "new\n");
  constexpr size_t kMaxDiffSessions = 4;
  Server server(kDiffIdleTimeout, {.maxSessions = kMaxDiffSessions});
  core::Context ctx;
  GitDiffOpenParams params;
  params.path = repo_;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxDiffSessions; ++i) {
    auto o = server.DiffOpen(ctx, params);
    ASSERT_TRUE(o) << o.error().text();
    ids.push_back(o->sessionId);
  }
  // Touch the first: the second is now the one used least recently.
  GitDiffStatsParams stats;
  stats.sessionId = ids[0];
  ASSERT_TRUE(server.DiffStats(ctx, stats));
  // Capture starts after the first four sessions are open, so the warning found belongs to the
  // fifth.
  testsupport::LogCapture logs(core::log::Level::Warn);
  auto extra = server.DiffOpen(ctx, params);
  ASSERT_TRUE(extra);
  auto warned = logs.WithMessage("git: closing the diff session used least recently");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("level=WARN"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("sessionId=" + ids[1]), std::string::npos) << warned[0];
  EXPECT_EQ(server.OpenDiffSessions(), kMaxDiffSessions);
  // The touched session has survived and the second one was closed in its place, so the choice
  // goes by last use and not by age.
  EXPECT_TRUE(server.DiffStats(ctx, stats));
  stats.sessionId = ids[1];
  EXPECT_FALSE(server.DiffStats(ctx, stats));

  // One stream more than the bound: the first file's stream goes and starts
  // afresh when read again.
  GitDiffReadParams read;
  read.sessionId = extra->sessionId;
  // Files are read in order and each stream is asked for cursor 1 after cursor 0, so it has moved
  // past its first chunk. Reading the last file goes over the bound and drops u0.txt, the one read
  // longest ago, together with its spool file.
  for (size_t i = 0; i <= kMaxFileStreams; ++i) {
    read.file = "u" + std::to_string(i) + ".txt";
    read.cursor = "0";
    auto r = server.DiffRead(ctx, read);
    ASSERT_TRUE(r) << read.file << ": " << r.error().text();
    ASSERT_TRUE(r->chunk) << read.file;
    read.cursor = "1";
    ASSERT_TRUE(server.DiffRead(ctx, read));
  }
  EXPECT_EQ(SpoolFiles(), kMaxFileStreams);
  read.file = "u0.txt";
  read.cursor = "1";
  // The new stream for u0.txt stands at its start, so the old cursor 1 is refused instead of
  // giving a wrong or empty chunk. A reader has to begin again at 0.
  auto restarted = server.DiffRead(ctx, read);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().text(), "diff file cursor 1 is ahead of the stream");
  read.cursor = "0";
  auto again = server.DiffRead(ctx, read);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chunk->additions, 1);
  // Reopening u0.txt pushed out another stream, so the number of spool files stays at the bound.
  EXPECT_EQ(SpoolFiles(), kMaxFileStreams);

  // The list still holds the session closed by the server above, so this also requires that
  // closing a session which is already gone succeeds.
  for (const auto& id : ids) {
    GitDiffCloseParams c;
    c.sessionId = id;
    ASSERT_TRUE(server.DiffClose(ctx, c));
  }
  GitDiffCloseParams c;
  c.sessionId = extra->sessionId;
  ASSERT_TRUE(server.DiffClose(ctx, c));
  EXPECT_EQ(server.OpenDiffSessions(), 0u);
  EXPECT_EQ(SpoolFiles(), 0u);
}

TEST_F(GitDiffSession, SpoolBoundClosesOtherSessionsNeverTheOneRead) {
  Write("a.txt", "one\n");
  Write("b.txt", "two\n");
  // With a bound of one byte, the diff of a single small file is already too much, while eight
  // sessions leave the session count out of play.
  Server server(kDiffIdleTimeout, {.maxSessions = 8, .maxSpoolBytes = 1});
  core::Context ctx;
  GitDiffOpenParams params;
  params.path = repo_;
  auto first = server.DiffOpen(ctx, params);
  ASSERT_TRUE(first);
  GitDiffReadParams read;
  read.sessionId = first->sessionId;
  read.file = "a.txt";
  read.cursor = "0";
  // Past the bound, but the session being read is never the one closed.
  auto r = server.DiffRead(ctx, read);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->chunk);
  // The same cursor can be read again, which shows that the spool is still there although it is
  // over the bound.
  ASSERT_TRUE(server.DiffRead(ctx, read));
  EXPECT_EQ(server.OpenDiffSessions(), 1u);

  testsupport::LogCapture logs(core::log::Level::Warn);
  // Once another session is opened, the first is no longer protected and is closed to free its
  // spool, leaving one session open.
  auto second = server.DiffOpen(ctx, params);
  ASSERT_TRUE(second);
  EXPECT_EQ(server.OpenDiffSessions(), 1u);
  auto warned = logs.WithMessage("git: closing the diff session used least recently");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("sessionId=" + first->sessionId), std::string::npos) << warned[0];
  auto gone = server.DiffRead(ctx, read);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "unknown or expired diff session \"" + first->sessionId + "\"");
  read.sessionId = second->sessionId;
  read.file = "b.txt";
  ASSERT_TRUE(server.DiffRead(ctx, read));
  EXPECT_EQ(SpoolFiles(), 1u);
}

// ---------------------------------------------------------------- index refresh

class GitIndexRefresh : public GitRepo {
 protected:
  // 300 committed files whose stat data in the index is an hour older than
  // the work tree's, one of them really changed.
  void SetUp() override {
    GitRepo::SetUp();
    for (int i = 0; i < 300; ++i) Write(Name(i), "file " + std::to_string(i) + "\n");
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", "base"});
    // Moving the times back one hour makes them differ from those the index recorded at the
    // commit, while the content stays equal. The file written afterwards differs in content as
    // well, so 299 entries are stale but unchanged and one is truly modified.
    const auto past = fs::file_time_type::clock::now() - 1h;
    for (int i = 0; i < 300; ++i) fs::last_write_time(repo_ + "/" + Name(i), past);
    Write(Name(7), "changed\n");
    // The refresh functions are given the path with links resolved, in case the temporary
    // directory is itself reached through one.
    top_ = fs::canonical(repo_).string();
  }
  // Adding 1000 gives all names the same width, so they sort in number order.
  static std::string Name(int i) { return "f/" + std::to_string(1000 + i) + ".txt"; }
  size_t Stale() {
    GitRunResult r = runGit(core::Context(), {repo_, {"diff-files", "--name-only", "-z"}});
    EXPECT_FALSE(r.err);
    // diff-files doesn't refresh the index first, so it also lists files whose times alone differ.
    // Each name ends with a NUL, which makes splitAll return one empty piece at the end: 300 names
    // give 301 pieces.
    return r.out.empty() ? 0 : splitAll(r.out, '\0').size() - 1;
  }
  std::string Status() {
    auto s = status(core::Context(), repo_);
    EXPECT_TRUE(s);
    return s ? core::ToJson(*s).dump() : "";
  }
  // A policy that follows every status of this test's work tree.
  static IndexRefreshPolicy Always(size_t margin = 256) {
    // Zero times remove the limits on status time and frequency. The margin of 256 is below the
    // 299 stale unchanged files, so the default allows a refresh.
    return {.minStatusTime = 0ms, .minStaleUnchanged = margin, .interval = 0ms, .waitForQuiet = 50ms};
  }

  std::string top_;
};

TEST_F(GitIndexRefresh, StaleUnchangedEntriesRefreshedStatusKept) {
  const std::string before = Status();
  ASSERT_EQ(Stale(), 300u);
  // A long interval for both calls below, so that the second falls inside it.
  IndexRefreshPolicy hourly = Always();
  hourly.interval = 1h;
  EXPECT_EQ(refreshIndexIfStale(core::Context(), top_, 1, 500ms, hourly), IndexRefresh::Refreshed);
  // Just the file with new content is left; a refresh updates recorded times and must not hide a
  // real change, which the equal status below confirms too.
  EXPECT_EQ(Stale(), 1u);
  EXPECT_EQ(Status(), before);
  EXPECT_NE(before.find("\"unstaged\":[{\"path\":\"f/1007.txt\",\"status\":\"modified\"}]"), std::string::npos)
      << before;
  // At most one check of a work tree within the interval.
  fs::last_write_time(repo_ + "/" + Name(8), fs::file_time_type::clock::now() - 2h);
  EXPECT_EQ(refreshIndexIfStale(core::Context(), top_, 1, 500ms, hourly), IndexRefresh::Skipped);
  // f/1008.txt has joined f/1007.txt as stale, so the skipped call left the index as it was.
  EXPECT_EQ(Stale(), 2u);
}

TEST_F(GitIndexRefresh, LeftAloneUnlessSafeAndWorthIt) {
  const std::string lock = *indexFileOf(top_) + ".lock";
  struct Case {
    const char* name;
    IndexRefreshPolicy policy;
    std::chrono::milliseconds statusTime;
    IndexRefresh want;
  };
  // Each row allows a refresh but for one condition. The first is 1 ms short of the minimum status
  // time. In the second the 299 stale unchanged files miss the margin of 300 by one, so the index
  // counts as fresh.
  const Case cases[] = {
      {"a fast status", {.minStatusTime = 100ms, .interval = 0ms, .waitForQuiet = 0ms}, 99ms, IndexRefresh::Skipped},
      {"too few stale entries", Always(300), 500ms, IndexRefresh::Fresh},
      {"someone holds the index lock", Always(), 500ms, IndexRefresh::Locked},
      {"a git of the helper's own runs there", Always(), 500ms, IndexRefresh::Busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branch so that the command is still unreaped when the refresh is tried.
    std::unique_ptr<gitOutputStream> running;
    // Git takes the index lock by creating this file, so an empty one is enough to look like
    // another git at work.
    if (c.want == IndexRefresh::Locked) std::ofstream(lock) << "";
    if (c.want == IndexRefresh::Busy) {
      // Still counted until it is reaped, though it has finished writing.
      auto s = gitOutputStream::Start(core::Context(), {repo_ + "/f", {"ls-files"}});
      ASSERT_TRUE(s);
      running = std::move(*s);
    }
    EXPECT_EQ(refreshIndexIfStale(core::Context(), top_, 1, c.statusTime, c.policy), c.want);
    // Whatever the reason for holding back, the index must be untouched.
    EXPECT_EQ(Stale(), 300u);
    if (running) {
      EXPECT_TRUE(running->Finish());
    }
    // Removing a file that doesn't exist is no error, so this is fine for the rows that made no
    // lock.
    fs::remove(lock);
  }
}

TEST_F(GitIndexRefresh, OwnCommandsWaitWhileTheTreeIsHeld) {
  std::atomic<bool> ran{false};
  std::thread other;
  const bool held = withWorkTreeAlone(top_, [&] {
    // The holder's own commands run; another thread's wait.
    EXPECT_FALSE(runGit(core::Context(), {repo_, {"rev-parse", "HEAD"}}).err);
    // Runs in a subdirectory, to show that the hold covers the whole work tree. The thread is
    // joined after the hold ends; joining it inside would deadlock, as its command waits for that
    // end.
    other = std::thread([&] {
      EXPECT_FALSE(runGit(core::Context(), {repo_ + "/f", {"rev-parse", "HEAD"}}).err);
      ran = true;
    });
    // Gives the other thread time to reach its wait, so that the check below means something.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ran);
    // A second hold is refused at once when no waiting time is given, even on the holder's own
    // thread.
    EXPECT_FALSE(withWorkTreeAlone(top_, [] {}));
  });
  EXPECT_TRUE(held);
  other.join();
  EXPECT_TRUE(ran);
  // A holder waits, when asked, for a running command to end.
  auto s = gitOutputStream::Start(core::Context(), {repo_, {"ls-files"}});
  ASSERT_TRUE(s);
  // Ends the command after 100 ms, well within the 10 s the call below is ready to wait. The
  // stream counts as running until Finish, so the hold can't be granted earlier.
  std::thread finisher([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE((*s)->Finish());
  });
  EXPECT_TRUE(withWorkTreeAlone(
      top_, [] {}, 10s));
  finisher.join();
  // A command whose context ends while it waits fails with that context's error.
  withWorkTreeAlone(top_, [&] {
    // The command needs a thread of its own, since the holder's commands don't wait. Joining
    // inside the callback keeps the tree held until the 50 ms have run out, so the deadline is
    // what ends the wait.
    std::thread([&] {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
      GitRunResult r = runGit(ctx, {repo_, {"rev-parse", "HEAD"}});
      EXPECT_TRUE(r.err.Is(core::ErrDeadlineExceeded()));
      EXPECT_EQ(r.err.text(), "git rev-parse HEAD: " + core::ErrDeadlineExceeded().text());
      cancel();
    }).join();
  });
}

}  // namespace
