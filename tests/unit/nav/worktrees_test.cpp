// Worktrees on real git repositories: name takenness, reservations,
// creation (also racing for one reserved name and failing part-way) and
// removal with the worktree's conversations.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "core/digest.h"
#include "core/dirs.h"
#include "core/files.h"
#include "nav/project_paths.h"
#include "nav/store.h"
#include "nav/store_fixture.h"
#include "nav/util.h"
#include "support/wait.h"

using namespace quillmar;
using navtest::StoreFixture;

namespace fs = std::filesystem;

namespace {

using Latch = testsupport::Gate;

// Whether thread tid of this process sits in a futex wait (a blocked mutex),
// seen several times in a row; polls for at most limit.
bool WaitUntilBlockedOnLock(pid_t tid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // For a blocked thread this file starts with the number of the system call it sits in. For a
  // running one it holds the word "running", which cannot match.
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  // The trailing space stops a longer call number that begins with the same digits from matching.
  const std::string futex = std::to_string(SYS_futex) + " ";
  auto deadline = std::chrono::steady_clock::now() + limit;
  int seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file is opened anew on each pass to get a fresh state. If it cannot be read, the line
    // stays empty and the count starts over.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    // One miss resets the count, so a thread that only passes briefly through a futex wait is not
    // taken for a blocked one. Five hits, 10 ms apart, are needed.
    seen = line.rfind(futex, 0) == 0 ? seen + 1 : 0;
    if (seen >= 5) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Lower-case words joined by hyphens, a number allowed last: "calm-cabin-2".
bool IsWorktreeName(const std::string& name) {
  size_t words = 0;
  bool numbered = false;
  // The test is <= so that an empty last part is looked at too: for "calm-" the second round
  // starts at 5, the size, finds an empty part and refuses the name. The empty name fails the same
  // way in its first round.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('-', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    bool lower = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A number counts only as third and last part: "calm-cabin-2" reaches it with words == 2 at
    // the end of the name, while "calm-2" arrives with words == 1 and is refused.
    numbered = digits && words == 2 && end == name.size();
    if (!lower && !numbered) return false;
    ++words;
    start = end + 1;
  }
  // Three parts need the number, so "calm-cabin-deck" is no worktree name although all its parts
  // are lower-case words.
  return words == 2 || (words == 3 && numbered);
}

}  // namespace

// Each test starts with one real repository, repo_, already stored as a root project. That row is
// why the tests expect a count of 1 in projects when nothing was added.
class NavWorktrees : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be looked
    // for here before store_ is used.
    if (HasFatalFailure()) return;
    if (!HaveGit()) GTEST_SKIP() << "git is not installed";
    repo_ = MakeRepo("repo");
    ASSERT_TRUE(store_->UpsertProject(ctx_, repo_, "", false, std::nullopt).has_value());
  }

  // The project's storage folder, created and cleaned as the store does.
  std::string Storage(const std::string& project) {
    // The result is cleaned because tests join names to it and put the paths straight into the
    // store's sets, which hold cleaned paths. Another spelling would not match.
    std::string dir = nav::worktreeStorageDir(project);
    EXPECT_EQ(core::MkdirAll(dir, 0755), 0);
    return nav::cleanPath(dir);
  }

  // Counts prepared and claimed names together, so zero means that no call left anything held. It
  // takes worktreeMu itself and must be called without that lock.
  size_t Reserved() {
    std::lock_guard lk(store_->worktreeMu);
    return store_->preparedWorktrees.size() + store_->claimedWorktrees.size();
  }

  // In the porcelain form each worktree has a line "worktree " plus its path, which the tests
  // search for with the line end included, so that "calm-cabin" does not match "calm-cabin-2".
  std::string WorktreeList() { return Git({"-C", repo_, "worktree", "list", "--porcelain"}); }

  // Writes the row directly, so that a test can choose states such as a missing session (NULL) or
  // an empty one. The time 't0' is a marker: any other value later shows that the store touched
  // the row. The cwd lies below the workspace, which shows whether a move rewrites it.
  void Conversation(const std::string& id, const std::string& workspace, const std::string& agent,
                    std::optional<std::string> session) {
    Exec(
        "INSERT INTO conversations (id, workspace_path, agent_server, session_id, cwd, created_at, touched_at)"
        " VALUES (?, ?, ?, ?, ?, 't0', 't0')",
        {id, workspace, agent, session, workspace + "/src"});
  }

  std::string repo_;
};

TEST_F(NavWorktrees, StorageFolderIsNamedAfterTheProject) {
  std::string name = nav::projectStorageName("/Users/dev/src/app");
  // The folder's own name keeps the result readable, and twelve hex digits of the digest of the
  // whole path keep apart two projects whose folders are both called "app".
  EXPECT_EQ(name, "app-" + core::Sha256Hex("/Users/dev/src/app").substr(0, 12));
  EXPECT_EQ(nav::worktreeStorageDir("/Users/dev/src/app"),
            nav::cleanPath(dir_.File("state")) + "/quillmar/worktrees/" + name);
}

TEST_F(NavWorktrees, NameTakenness) {
  std::string storage = Storage(repo_);
  auto at = [&](const std::string& name) { return storage + "/" + name; };
  // Takes worktreeMu for the insertion, as the other writers of this set do, so a setup must run
  // before the loop below locks it.
  auto reserve = [&](const std::string& name) {
    std::lock_guard lk(store_->worktreeMu);
    store_->preparedWorktrees.insert(at(name));
  };
  auto file = [&](const std::string& name) { std::ofstream(at(name)) << "x"; };
  auto branch = [&](const std::string& name) { Git({"-C", repo_, "branch", "quillmar/" + name}); };
  auto row = [&](const std::string& name) {
    ASSERT_TRUE(store_->UpsertProject(ctx_, at(name), name, true, repo_).has_value());
  };
  struct Case {
    std::string base;
    std::function<void()> setup;
    std::string want;
  };
  // Each setup makes its base taken in one way, or shows that it is still free. A link to an
  // existing folder takes the name, but a dangling link does not. A released reservation frees the
  // name again, even when the path is given with a trailing slash.
  const std::vector<Case> cases = {
      {"free-fox", [] {}, "free-fox"},
      {"held-hat", [&] { reserve("held-hat"); }, "held-hat-2"},
      {"let-lynx",
       [&] {
         reserve("let-lynx");
         store_->ReleasePreparedWorktree(at("let-lynx") + "/");
       },
       "let-lynx"},
      {"busy-bee",
       [&] {
         // Taken over by a running creation after its reservation was released.
         std::lock_guard lk(store_->worktreeMu);
         // Only the claimed set holds this name, which shows that the search looks at both sets
         // and not just at the reservations.
         store_->claimedWorktrees.insert(at("busy-bee"));
       },
       "busy-bee-2"},
      {"dir-dog", [&] { fs::create_directories(at("dir-dog")); }, "dir-dog-2"},
      {"file-fig", [&] { file("file-fig"); }, "file-fig-2"},
      {"link-lamp", [&] { fs::create_directory_symlink(dir_.path(), at("link-lamp")); }, "link-lamp-2"},
      {"dead-duck", [&] { fs::create_symlink(dir_.File("nothing-here"), at("dead-duck")); }, "dead-duck"},
      {"branch-bay", [&] { branch("branch-bay"); }, "branch-bay-2"},
      {"row-rat", [&] { row("row-rat"); }, "row-rat-2"},
      // Each test on its own candidate, numbered on the base.
      {"mix-mole",
       [&] {
         // The base and the next three numbers are each blocked in a different way: by a
         // reservation, a file, a branch and a stored row. The search must pass them all and
         // answer with 5.
         reserve("mix-mole");
         file("mix-mole-2");
         branch("mix-mole-3");
         row("mix-mole-4");
       },
       "mix-mole-5"},
  };
  for (const auto& c : cases) {
    // The setup runs before the lock is taken, since several setups lock worktreeMu themselves.
    // The name search is then called with the lock held, so the sets cannot change while it looks.
    c.setup();
    std::lock_guard lk(store_->worktreeMu);
    auto name = nav::availableWorktreeName(*store_, ctx_, repo_, storage, c.base);
    ASSERT_TRUE(name.has_value()) << c.base << ": " << name.error().text();
    EXPECT_EQ(*name, c.want) << c.base;
  }

  // A failing row lookup is answered instead of a name, also after
  // candidates the earlier tests took.
  ASSERT_TRUE(store_->db->Close().has_value());
  // The first base was never used. The other two are taken by a reservation and a branch, so the
  // closed database must be noticed on the way to a numbered name as well.
  for (const std::string base : {"gone-goat", "held-hat", "branch-bay"}) {
    std::lock_guard lk(store_->worktreeMu);
    auto name = nav::availableWorktreeName(*store_, ctx_, repo_, storage, base);
    ASSERT_FALSE(name.has_value()) << base << " gave " << *name;
    EXPECT_EQ(name.error().text(), "checking project path: sql: database is closed");
  }
  // The public call puts its own words in front of the same error and must not leave a reservation
  // for a name it never got.
  auto prepared = store_->PrepareWorktree(ctx_, repo_);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().text(), "generating worktree name: checking project path: sql: database is closed");
  // Two reservations remain, held-hat and mix-mole, plus the claim on busy-bee; let-lynx was
  // released again. A fourth entry would come from one of the failed calls.
  EXPECT_EQ(Reserved(), 3u) << "only the reservations made above";
}

TEST_F(NavWorktrees, PrepareAndRelease) {
  // The trailing slash checks that the project path is cleaned: ParentPath below must equal repo_
  // without it.
  auto first = store_->PrepareWorktree(ctx_, repo_ + "/");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = store_->PrepareWorktree(ctx_, repo_);
  ASSERT_TRUE(second.has_value()) << second.error().text();

  std::string storage = nav::cleanPath(nav::worktreeStorageDir(repo_));
  EXPECT_TRUE(fs::is_directory(storage));
  for (const auto& p : {*first, *second}) {
    EXPECT_TRUE(IsWorktreeName(p.Name)) << p.Name;
    EXPECT_EQ(p.Path, storage + "/" + p.Name);
    EXPECT_TRUE(p.IsWorktree);
    EXPECT_EQ(p.ParentPath, repo_);
    EXPECT_FALSE(p.CreatedAt.empty());
    EXPECT_EQ(p.CreatedAt, p.UpdatedAt);
    EXPECT_EQ(p.DisplayOrder, 0);
    EXPECT_FALSE(fs::exists(p.Path)) << "only the storage folder is made";
    EXPECT_FALSE(BranchExists(repo_, "quillmar/" + p.Name));
  }
  EXPECT_NE(first->Path, second->Path);
  // The sets hold full paths, not bare names, so equal names in two projects do not collide.
  EXPECT_EQ(store_->preparedWorktrees, (std::set<std::string>{first->Path, second->Path}));
  // A reservation lives only in memory; the single row is the project from SetUp.
  EXPECT_EQ(Sql("SELECT count(*) FROM projects"), "1\n");

  // The path is trimmed and cleaned before the lookup, and releasing a path that nobody reserved
  // changes nothing.
  store_->ReleasePreparedWorktree("  " + first->Path + "/ ");
  store_->ReleasePreparedWorktree(storage + "/never-reserved");
  EXPECT_EQ(store_->preparedWorktrees, (std::set<std::string>{second->Path}));

  EXPECT_EQ(store_->PrepareWorktree(ctx_, "  ").error().text(), "project path is required");
}

TEST_F(NavWorktrees, ConcurrentReservationsAndCreationsNeverShareAName) {
  // These counts give 4 * 3 = 12 reservations and 2 * 2 = 4 creations, so 16 names in all, which
  // must differ from one another.
  constexpr int kPreparers = 4, kPreparesEach = 3, kCreators = 2, kCreatesEach = 2;
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  // The store call is an argument and has finished before this body takes mu. The lock therefore
  // guards only the two vectors, and the store calls still run against each other.
  auto record = [&](const core::Result<nav::ACPNavProject>& p) {
    std::lock_guard lk(mu);
    if (p) names.push_back(p->Path);
    else errors.push_back(p.error().text());
  };
  for (int i = 0; i < kPreparers; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kPreparesEach; ++k) record(store_->PrepareWorktree(ctx_, repo_));
    });
  }
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kCreatesEach; ++k) record(store_->CreateWorktree(ctx_, repo_, ""));
    });
  }
  for (auto& t : threads) t.join();
  // The message is evaluated only when the expectation fails, and then errors has a first element.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(names.size(), size_t{kPreparers * kPreparesEach + kCreators * kCreatesEach});
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // The creations drop the names they held, so just the 12 reservations are left; no one released
  // those.
  EXPECT_EQ(store_->preparedWorktrees.size(), size_t{kPreparers * kPreparesEach});
  EXPECT_TRUE(store_->claimedWorktrees.empty());
}

TEST_F(NavWorktrees, CreateWithDrawnName) {
  // A name of white space counts as no name, so the call draws one itself.
  auto first = store_->CreateWorktree(ctx_, repo_, "  ");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = store_->CreateWorktree(ctx_, repo_ + "/.", "");
  ASSERT_TRUE(second.has_value()) << second.error().text();

  std::string storage = nav::cleanPath(nav::worktreeStorageDir(repo_));
  for (const auto& p : {*first, *second}) {
    EXPECT_TRUE(IsWorktreeName(p.Name)) << p.Name;
    EXPECT_EQ(p.Path, storage + "/" + p.Name);
    EXPECT_TRUE(p.IsWorktree);
    EXPECT_EQ(p.ParentPath, repo_);
    EXPECT_TRUE(fs::is_directory(p.Path));
    EXPECT_TRUE(BranchExists(repo_, "quillmar/" + p.Name));
    EXPECT_NE(WorktreeList().find("worktree " + p.Path + "\n"), std::string::npos);
  }
  // Both creations reserved their drawn names on the way, and both must have let go of them.
  EXPECT_EQ(Reserved(), 0u);
  // The newer worktree comes first among its siblings.
  auto state = store_->List(ctx_);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  // The list holds the root first and then its worktrees in ascending order. The first worktree
  // got -1 and the next one -2, which puts the second ahead without renumbering the first.
  ASSERT_EQ(state->Projects->size(), 3u);
  EXPECT_EQ((*state->Projects)[1].Path, second->Path);
  EXPECT_EQ((*state->Projects)[1].DisplayOrder, -2);
  EXPECT_EQ((*state->Projects)[2].Path, first->Path);
  EXPECT_EQ((*state->Projects)[2].DisplayOrder, -1);
}

TEST_F(NavWorktrees, CreateUsesAndDropsAReservation) {
  auto prepared = store_->PrepareWorktree(ctx_, repo_);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  // The name is trimmed, and the reservation must not count against the call that uses it: the
  // path has to be the prepared one, without a number.
  auto created = store_->CreateWorktree(ctx_, repo_, " " + prepared->Name + " ");
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(created->Path, prepared->Path);
  EXPECT_TRUE(BranchExists(repo_, "quillmar/" + prepared->Name));
  EXPECT_EQ(Reserved(), 0u);
}

TEST_F(NavWorktrees, CreateForAnUnstoredProjectMakesNoBranchOrFolder) {
  std::string other = MakeRepo("other");
  // The second attempt must fail with the same text, which it would not if the first had left a
  // branch, a folder or a row behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto p = store_->CreateWorktree(ctx_, other, "lone-lark");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), "project not found: " + other);
  }
  // Not even the storage folder may remain, so a refusal leaves no trace of the project on disk.
  EXPECT_FALSE(fs::exists(nav::worktreeStorageDir(other)));
  EXPECT_FALSE(BranchExists(other, "quillmar/lone-lark"));
  EXPECT_EQ(Sql("SELECT count(*) FROM projects"), "1\n");
  EXPECT_EQ(Reserved(), 0u);
  // Once the project is stored, the same name succeeds.
  ASSERT_TRUE(store_->UpsertProject(ctx_, other, "other", false, std::nullopt).has_value());
  auto p = store_->CreateWorktree(ctx_, other, "lone-lark");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_TRUE(BranchExists(other, "quillmar/lone-lark"));
}

TEST_F(NavWorktrees, CreateRefusesBeforeAnythingIsMade) {
  struct Case {
    std::string project, name, want;
  };
  // The NUL case passes its length of 3, because a string built from the bare literal would end
  // after "a" and test an ordinary name.
  const std::vector<Case> cases = {
      {repo_, "a/b", "worktree name must not contain path separators"},
      {repo_, "a/", "worktree name must not contain path separators"},
      {repo_, " /abs ", "worktree name must not contain path separators"},
      // Git and the file system would stop at the NUL and make "a".
      {repo_, std::string("a\0b", 3), "worktree name must not contain path separators"},
      {" ", "fine", "project path is required"},
  };
  for (const auto& c : cases) {
    auto p = store_->CreateWorktree(ctx_, c.project, c.name);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().text(), c.want);
  }
  // The folder above all the projects' storage is missing too, so none of the refused calls got as
  // far as making one.
  EXPECT_FALSE(fs::exists(nav::cleanPath(dir_.File("state")) + "/quillmar/worktrees"));
  EXPECT_EQ(Sql("SELECT count(*) FROM projects"), "1\n");
}

TEST_F(NavWorktrees, FailedCreationRemovesOnlyWhatItMade) {
  // A git that leaves a folder behind and fails, as an add that dies part-way.
  auto halfway = [](const core::Context&, const std::vector<std::string>& args) {
    fs::create_directories(args.back() + "/partial");
    return nav::GitOutput{"Preparing worktree\nfatal: could not write index\n", core::Error::New("exit status 128")};
  };
  // The storage folder is made up front because the listings below would throw if it were missing.
  std::string storage = Storage(repo_);
  struct Case {
    std::string name;
    bool reserve;      // prepared before the call (the call then holds the claim)
    bool occupied;     // a user's folder at the path before the call
    bool wantRemoved;  // the folder is gone afterwards
  };
  const std::vector<Case> cases = {
      {"", false, false, true},            // drawn and reserved by the call itself
      {"kept-kite", false, false, false},  // a given name nobody reserved
      {"held-hare", true, false, true},    // a prepared name
      {"user-urn", true, true, false},     // prepared, but something was already there
  };
  // The store runs git through this replaceable function, so from here on no creation reaches the
  // real git.
  store_->runGit = halfway;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    if (c.reserve) {
      std::lock_guard lk(store_->worktreeMu);
      // Puts the name in the set directly, as a preparation would, because the test needs chosen
      // names instead of drawn ones.
      store_->preparedWorktrees.insert(storage + "/" + name);
    }
    if (c.occupied) fs::create_directories(storage + "/" + name + "/mine");
    // With a drawn name the test cannot know which path was used, so it compares the folder's
    // entries before and after the call.
    std::set<std::string> entriesBefore;
    for (const auto& e : fs::directory_iterator(storage)) entriesBefore.insert(e.path().filename());

    auto p = store_->CreateWorktree(ctx_, repo_, name);
    ASSERT_FALSE(p.has_value());
    // Git's output is appended after its exit status, with the line end at its end trimmed and the
    // one in the middle kept.
    EXPECT_EQ(p.error().text(),
              "git worktree add failed: exit status 128: Preparing worktree\nfatal: could not write index");
    std::set<std::string> entriesAfter;
    for (const auto& e : fs::directory_iterator(storage)) entriesAfter.insert(e.path().filename());
    if (name.empty()) {
      EXPECT_EQ(entriesAfter, entriesBefore);
    } else {
      // The folder goes only if the call held the claim on its name and nothing was at the path
      // beforehand. "kept-kite" lacks the claim and "user-urn" was occupied, so both stay;
      // "held-hare" meets both conditions and is removed.
      EXPECT_EQ(!fs::exists(storage + "/" + name), c.wantRemoved);
      if (c.occupied) {
        // The user's own contents must still be inside, as a surviving but emptied folder would
        // satisfy the check above.
        EXPECT_TRUE(fs::exists(storage + "/" + name + "/mine"));
      }
    }
    // A failed call also gives up its reservation or claim; otherwise the name would stay taken
    // for as long as the store lives.
    EXPECT_EQ(Reserved(), 0u);
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM projects"), "1\n");
}

TEST_F(NavWorktrees, CreateInAFolderThatIsNoRepository) {
  std::string plain = dir_.File("plain");
  fs::create_directories(plain);
  plain = nav::cleanPath(plain);
  ASSERT_TRUE(store_->UpsertProject(ctx_, plain, "", false, std::nullopt).has_value());
  auto p = store_->CreateWorktree(ctx_, plain, "");
  ASSERT_FALSE(p.has_value());
  // Only the start of the text is compared, since the rest of git's message is its own wording.
  EXPECT_EQ(p.error().text().rfind("git worktree add failed: exit status 128: fatal: not a git repository", 0), 0u)
      << p.error().text();
  // The storage folder itself may stay, but nothing made for the failed worktree may be left in
  // it.
  EXPECT_TRUE(fs::is_empty(nav::worktreeStorageDir(plain)));
  EXPECT_EQ(Reserved(), 0u);
  EXPECT_EQ(Sql("SELECT count(*) FROM projects WHERE is_worktree = 1"), "0\n");
}

TEST_F(NavWorktrees, SecondCreationOfOneReservedNameLeavesTheFirstAlone) {
  auto prepared = store_->PrepareWorktree(ctx_, repo_);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  const std::string name = prepared->Name;

  // The first add runs for real, then holds the repository lock until the
  // second call has noted the reservation and waits for that lock.
  Latch firstAdded, releaseFirst;
  // Counts the git runs and picks out the first: fetch_add returns the value before the addition,
  // so only one caller sees 0 and stops at the gate.
  std::atomic<int> calls{0};
  store_->runGit = [&](const core::Context& ctx, const std::vector<std::string>& args) {
    // The real git runs before the gate, so the branch and the folder already exist while the
    // first call is held up with the repository lock.
    auto out = nav::runGitCommand(ctx, args);
    if (calls.fetch_add(1) == 0) {
      firstAdded.Open();
      releaseFirst.Wait();
    }
    return out;
  };

  // Both results start as failures, so a call that never finished cannot pass for a success. Each
  // thread writes its own result, which is read only after the joins.
  core::Result<nav::ACPNavProject> first = core::Fail("not run"), second = core::Fail("not run");
  std::atomic<pid_t> firstTid{0}, secondTid{0};
  std::thread a([&] {
    // The kernel's thread number is needed because the folders below /proc/self/task are named by
    // it; the id of a std::thread would not do.
    firstTid = static_cast<pid_t>(::syscall(SYS_gettid));
    first = store_->CreateWorktree(ctx_, repo_, name);
  });
  // The second thread starts only after the first git run is done, which fixes the order: run 0
  // belongs to the first call and the second call finds its branch in place.
  ASSERT_TRUE(firstAdded.Wait());
  std::thread b([&] {
    secondTid = static_cast<pid_t>(::syscall(SYS_gettid));
    second = store_->CreateWorktree(ctx_, repo_, name);
  });
  while (secondTid == 0) std::this_thread::yield();
  // The outcome is kept for later instead of asserted at once: a return from here would destroy
  // threads not yet joined, which ends the process.
  bool secondWaited = WaitUntilBlockedOnLock(secondTid);

  // With the reservation lock held here, let the first add finish: the
  // first call then waits to drop its reservation, and must still hold the
  // repository lock, so the second's git cannot run in between.
  bool firstWaited = false, secondStillWaits = false, repoLockFree = true;
  {
    // The lock is taken before the gate opens, so the first call cannot drop its reservation
    // before the test is watching.
    std::lock_guard hold(store_->worktreeMu);
    releaseFirst.Open();
    firstWaited = WaitUntilBlockedOnLock(firstTid);
    secondStillWaits = WaitUntilBlockedOnLock(secondTid);
    std::mutex& repoLock = store_->repoLock(repo_);
    // try_lock answers without waiting. It must fail, as the first call should still hold the
    // repository lock while it waits for worktreeMu; success would mean that the second call's git
    // could slip in between.
    repoLockFree = repoLock.try_lock();
    // A lock that was won has to be given back, or the second call would wait for it forever and
    // the join below would hang.
    if (repoLockFree) repoLock.unlock();
  }
  // The block above has ended and freed worktreeMu, without which neither call could finish and be
  // joined.
  a.join();
  b.join();
  ASSERT_TRUE(secondWaited) << "the second call never waited for the repository lock";
  ASSERT_TRUE(firstWaited && secondStillWaits);
  EXPECT_FALSE(repoLockFree) << "the reservation was dropped after the repository lock was released";

  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_FALSE(second.has_value());
  const std::string& err = second.error().text();
  // The second git did run and failed on the existing branch. Its call must not treat the first
  // call's folder as its own leftovers.
  EXPECT_EQ(err.rfind("git worktree add failed: exit status 255: ", 0), 0u) << err;
  EXPECT_NE(err.find("fatal: a branch named 'quillmar/" + name + "' already exists"), std::string::npos) << err;
  EXPECT_EQ(calls.load(), 2);
  // A linked worktree has a .git entry of its own, so this shows that the checkout survived and
  // not just a folder of that name.
  EXPECT_TRUE(fs::exists(first->Path + "/.git"));
  EXPECT_TRUE(BranchExists(repo_, "quillmar/" + name));
  EXPECT_NE(WorktreeList().find("worktree " + first->Path + "\n"), std::string::npos);
  // One line of output means one row for the path, with the drawn name, the worktree mark and the
  // parent as the first call stored them.
  EXPECT_EQ(Sql("SELECT name, is_worktree, parent_path FROM projects WHERE path = '" + first->Path + "'"),
            name + "|1|" + repo_ + "\n");
  EXPECT_EQ(Reserved(), 0u);
}

TEST_F(NavWorktrees, RemoveMovesBoundConversationsToTheParent) {
  auto wt = store_->CreateWorktree(ctx_, repo_, "");
  ASSERT_TRUE(wt.has_value()) << wt.error().text();
  const std::string w = wt->Path;
  // Seven rows, one for each case. The parent already has a conversation with agent "agent" and
  // session "s2", so "bound-held" cannot move there without doubling it. Session "s1" under
  // another agent is a different conversation. A NULL or empty session means that there is nothing
  // to keep.
  Conversation("bound", w, "agent", "s1");
  Conversation("bound-held", w, "agent", "s2");
  Conversation("held-on-parent", repo_, "agent", "s2");
  Conversation("same-session-other-agent", w, "other", "s1");
  Conversation("unbound", w, "agent", std::nullopt);
  Conversation("blank-session", w, "agent", "");
  Conversation("on-parent", repo_, "agent", "s9");

  // Captures warnings and above, because a git removal that fails is only logged and does not show
  // in the call's result.
  navtest::LogCapture logs(core::log::Level::Warn);
  ASSERT_TRUE(store_->RemoveWorktree(ctx_, w + "/").has_value());
  EXPECT_TRUE(logs.Lines().empty()) << logs.Lines().front();
  EXPECT_FALSE(fs::exists(w));
  EXPECT_EQ(WorktreeList().find(w), std::string::npos);
  EXPECT_TRUE(BranchExists(repo_, "quillmar/" + wt->Name)) << "the branch stays";
  // Only the root's row is left; the worktree's row went with its folder.
  EXPECT_EQ(Sql("SELECT path FROM projects"), repo_ + "\n");
  // The columns tell whether the row is on the parent, active, archived, newly touched and still
  // has its cwd in the removed folder. A moved row reads 1|0|1|1|1: it is archived but keeps its
  // old cwd. The parent's own rows read 1|1|0|0|0, so they were not touched. The three rows that
  // could not move are gone.
  EXPECT_EQ(Sql("SELECT id, workspace_path = '" + repo_ + "', active, archived, touched_at != 't0', cwd = '" + w +
                "/src' FROM conversations ORDER BY id"),
            "bound|1|0|1|1|1\n"
            "held-on-parent|1|1|0|0|0\n"
            "on-parent|1|1|0|0|0\n"
            "same-session-other-agent|1|0|1|1|1\n");
}

TEST_F(NavWorktrees, FailingGitRemoveIsLoggedAndTheRowsStillGo) {
  // A worktree row git never knew: git refuses, the row must still leave.
  std::string stray = dir_.File("stray");
  fs::create_directories(stray);
  stray = nav::cleanPath(stray);
  // The parent is given because git is run from the parent's repository; without one the removal
  // would skip git and log nothing.
  ASSERT_TRUE(store_->UpsertProject(ctx_, stray, "stray", true, repo_).has_value());
  Conversation("bound", stray, "agent", "s1");
  Conversation("unbound", stray, "agent", std::nullopt);

  navtest::LogCapture logs(core::log::Level::Warn);
  ASSERT_TRUE(store_->RemoveWorktree(ctx_, stray).has_value());
  // Exactly one warning is expected, carrying the path, git's own complaint and the exit status.
  auto warns = logs.WithMessage("git worktree remove failed");
  ASSERT_EQ(warns.size(), 1u) << ::testing::PrintToString(logs.Lines());
  EXPECT_NE(warns[0].find("level=WARN"), std::string::npos) << warns[0];
  // The path is formatted by the log's own function, so the test still matches if the path needs
  // quoting.
  EXPECT_NE(warns[0].find("path=" + core::log::FormatValue(stray)), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("is not a working tree"), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("exit status 128"), std::string::npos) << warns[0];
  EXPECT_TRUE(fs::is_directory(stray)) << "a folder git leaves in place stays";

  auto state = store_->List(ctx_);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  ASSERT_EQ(state->Projects->size(), 1u);
  EXPECT_EQ((*state->Projects)[0].Path, repo_);
  // The rows are treated as after a successful git removal: the bound conversation is moved to the
  // parent and archived, and the unbound one is deleted.
  ASSERT_EQ(state->Conversations->size(), 1u);
  EXPECT_EQ((*state->Conversations)[0].ID, "bound");
  EXPECT_EQ((*state->Conversations)[0].WorkspacePath, repo_);
  EXPECT_TRUE((*state->Conversations)[0].Archived);
}

TEST_F(NavWorktrees, RemoveRefusalsAndParentlessWorktrees) {
  std::atomic<int> gitRuns{0};
  // Counts the calls and answers with an empty result, so a removal that wrongly turned to git
  // would show in the counter.
  store_->runGit = [&](const core::Context&, const std::vector<std::string>&) {
    ++gitRuns;
    return nav::GitOutput{};
  };
  // No folder is made at this path; the removal works from the stored row and does not need one.
  std::string loose = nav::cleanPath(dir_.File("loose"));
  ASSERT_TRUE(store_->UpsertProject(ctx_, loose, "", true, std::nullopt).has_value());
  Conversation("bound", loose, "agent", "s1");

  struct Case {
    std::string path, want;
  };
  // The last case names a path with a step back in it, and the error shows the cleaned form, so
  // the cleaning happens before the lookup.
  const std::vector<Case> cases = {
      {"  ", "worktree path is required"},
      {repo_, "worktree not found: " + repo_},  // a root is no worktree
      {dir_.File("x/../nothing"), "worktree not found: " + nav::cleanPath(dir_.File("nothing"))},
  };
  for (const auto& c : cases) {
    auto st = store_->RemoveWorktree(ctx_, c.path);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().text(), c.want);
  }

  // Without a parent no git runs, and its conversations have nowhere to go.
  ASSERT_TRUE(store_->RemoveWorktree(ctx_, loose).has_value());
  // The zero covers the three refused calls as well: each of them was turned down before git was
  // reached.
  EXPECT_EQ(gitRuns.load(), 0);
  // This conversation has a session and would have moved to a parent, but without one it is
  // deleted together with the worktree's row.
  EXPECT_EQ(Sql("SELECT count(*) FROM conversations"), "0\n");
  EXPECT_EQ(Sql("SELECT path FROM projects"), repo_ + "\n");
}
