/*
 * Checks atomic writes and the lock file kept beside a shared file, on real files in a fresh
 * folder for each test. A write goes to a temporary file that is then renamed over the target, so
 * the tests look for leftovers in the folder afterwards. The lock is contended from the same
 * thread, from a second thread and from forked processes, where lock and atomic write together
 * must keep a counter exact.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/context.h"
#include "support/wait.h"

using namespace quillmar;
namespace fs = std::filesystem;

namespace {

// Owns a fresh folder and removes it with its contents when the test ends, also when an ASSERT
// returns early. It must not be copied, since the first copy to go would remove the folder under
// the other.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer and
    // not a literal.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

mode_t FileMode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Sorted because directory iteration has no fixed order and the result is compared as a whole
// list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Files, AtomicWriteReplacesWholeWithMode0600AndLeavesNoTemporaryFile) {
  struct {
    const char* name;
    const char* before;  // null: no file yet
    std::string content;
  } cases[] = {
      {"new file", nullptr, "{\"seed\":\"x\"}"},
      {"replaces a longer file", "a much longer old content that must not survive", "short"},
      {"empty content", "old", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.path + "/state.json";
    if (c.before) {
      // The unnamed stream closes at the end of this statement, so the old content is in the file
      // before its mode is set to 0644, which the write then has to bring down to 0600.
      std::ofstream(path) << c.before;
      ::chmod(path.c_str(), 0644);
    }
    ASSERT_TRUE(core::WriteFileAtomic(path, c.content)) << c.name;
    EXPECT_EQ(*core::ReadWholeFile(path), c.content) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(Names(dir.path), std::vector<std::string>{"state.json"}) << c.name;
  }
}

TEST(Files, AtomicWriteIntoAMissingFolderFailsAndWritesNothing) {
  TempDir dir;
  auto s = core::WriteFileAtomic(dir.path + "/missing/state.json", "x");
  ASSERT_FALSE(s);
  // The temporary file is a hidden one beside the target whose name goes on after the last dot, so
  // only the start of the text can be compared.
  EXPECT_EQ(s.error().text().rfind("open " + dir.path + "/missing/.state.json.", 0), 0u) << s.error().text();
  EXPECT_TRUE(Names(dir.path).empty());
}

TEST(AtomicWrite, EachFailureNamesItsStepAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The target is a non-empty folder: the rename fails.
  std::filesystem::create_directories(dir.path + "/target/inside");
  // By the time the rename fails the temporary file exists, so this is the case where it has to be
  // cleaned up; the list of names below shows that it was.
  auto r = core::AtomicWrite(dir.path + "/target", "content", {0600, ".pre-", ".suf"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, core::AtomicWriteStep::Rename);
  EXPECT_EQ(r.error().cause.text().rfind("rename " + dir.path + "/target: ", 0), 0u) << r.error().cause.text();
  // A missing folder fails at the temporary file.
  auto m = core::AtomicWrite(dir.path + "/missing/file", "x");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().step, core::AtomicWriteStep::CreateTemp);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"target"});
  // The mode given is the mode the file ends with.
  ASSERT_TRUE(core::AtomicWrite(dir.path + "/f", "x", {0640, ".t-", ""}));
  EXPECT_EQ(FileMode(dir.path + "/f"), 0640u);
}

// A second open of the lock file (as another thread of this process would
// make) waits for the first holder: one that can end gives up with its
// context, one that cannot is let in once the first lets go.
TEST(FileLock, ExcludesAnotherOpenOfTheLockFileUntilReleased) {
  TempDir dir;
  const std::string shared = dir.path + "/state/shared.json";
  auto first = core::LockBeside(shared);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->Held());
  // The missing folder is made 0700 and the lock file 0600, beside the file.
  EXPECT_EQ(FileMode(dir.path + "/state"), 0700u);
  EXPECT_EQ(FileMode(shared + ".lock"), 0600u);
  EXPECT_EQ(core::LockPathFor(shared), shared + ".lock");

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));
  // This comes from the thread that already holds the lock. A lock owned by the process would be
  // granted here at once, but this one belongs to a single open of the file, so the call waits
  // until the 50 ms are over.
  auto timedOut = core::LockFile(ctx, core::LockPathFor(shared));
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(core::ErrDeadlineExceeded())) << timedOut.error().text();
  cancel();

  std::atomic<bool> second{false};
  std::atomic<pid_t> waiterId{0};
  std::thread waiter([&] {
    // The id is 0 until the thread runs and stores its own, which the main thread then watches.
    waiterId = testsupport::ThreadId();
    auto l = core::LockBeside(shared);
    second = l.has_value() && l->Held();
  });
  EXPECT_TRUE(testsupport::EventuallyAsleep(waiterId));
  EXPECT_FALSE(second.load()) << "the second holder got in while the first held the lock";
  // The move takes the lock along and leaves first holding nothing, so Unlock on moved is what
  // lets the waiter in.
  core::FileLock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  moved.Unlock();
  waiter.join();
  EXPECT_TRUE(second.load());

  // With the lock free, an ended context still takes it.
  auto [ended, end] = core::WithCancel(core::Context::Background());
  end();
  EXPECT_TRUE(core::LockFile(ended, core::LockPathFor(shared)));
}

// Processes that each add one to a counter file many times, every
// read-change-write under the lock beside it, lose no addition.
TEST(FileLock, OrdersReadChangeWritesOfSeveralProcesses) {
  TempDir dir;
  const std::string counter = dir.path + "/counter";
  ASSERT_TRUE(core::WriteFileAtomic(counter, "0"));
  constexpr int kProcesses = 3, kAdds = 40;
  // Reports failure by its result and not by an assertion, because in a forked child the outcome
  // has to travel as an exit status.
  auto addMany = [&]() -> bool {
    for (int i = 0; i < kAdds; ++i) {
      // Held to the end of the round, past the write. Without it two processes could both read 5
      // and both write 6, losing one addition.
      auto lock = core::LockBeside(counter);
      if (!lock) return false;
      auto text = core::ReadWholeFile(counter);
      if (!text) return false;
      if (!core::WriteFileAtomic(counter, std::to_string(std::stoi(*text) + 1))) return false;
    }
    return true;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave here: returning would run the rest of the test a second time, and exit
    // would run handlers inherited from the parent.
    if (pid == 0) ::_exit(addMany() ? 0 : 1);
    children.push_back(pid);
  }
  // The parent competes as well, so four writers of 40 additions each must bring the counter to
  // 160.
  EXPECT_TRUE(addMany());
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto text = core::ReadWholeFile(counter);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::to_string((kProcesses + 1) * kAdds));
}

TEST(FileLock, FailuresNameTheStepAndThePath) {
  TempDir dir;
  std::ofstream(dir.path + "/plain") << "x";
  // The lock path is the shared path plus .lock, so a folder of this name stands where the lock
  // file for "folder" would be opened.
  std::filesystem::create_directories(dir.path + "/folder.lock");
  struct {
    const char* name;
    std::string shared;
    std::string want;  // the start of the error
  } cases[] = {
      {"the folder is a file", dir.path + "/plain/shared.json", "mkdir " + dir.path + "/plain: not a directory"},
      {"the lock path is a folder", dir.path + "/folder", "open " + dir.path + "/folder.lock: is a directory"},
  };
  for (const auto& c : cases) {
    auto lock = core::LockBeside(c.shared);
    ASSERT_FALSE(lock) << c.name;
    EXPECT_EQ(lock.error().text(), c.want) << c.name;
  }
}
