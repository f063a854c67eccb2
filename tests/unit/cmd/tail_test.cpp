/*
 * Runs cmd::TailFollow on a real file in a temporary directory and compares its whole output with
 * the expected text after the file is truncated, rewritten or rotated. Each case starts a follower
 * on its own thread, which writes to a pipe, while the test thread changes the file and drains the
 * pipe. Output accumulates for the life of a follower, so every expected string starts from the
 * first byte, and repeated or stray text fails the comparison.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cmd/tail.h"
#include "support/wait.h"

using namespace quillmar;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Flags passed by a caller replace the default set entirely; without O_APPEND the write starts at
// offset 0.
void Append(const std::string& path, const std::string& text, int flags = O_WRONLY | O_APPEND | O_CREAT) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// `tail -f` of one file on a thread of its own, its output in a pipe.
class Follow {
 public:
  explicit Follow(const std::string& path, std::chrono::milliseconds poll) {
    EXPECT_EQ(::pipe(fds_), 0);
    thread_ = std::thread([this, path, poll] {
      id_ = testsupport::ThreadId();
      result_ = cmd::TailFollow(path, fds_[1], &stop_, poll);
    });
  }
  ~Follow() {
    // The flag must be set before the join, which otherwise waits on a follower still polling. The
    // pipe is closed only after the join, so the thread never writes to a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Whether the follower is asleep (between two polls, once it is at the end).
  bool Asleep() { return testsupport::EventuallyAsleep(id_); }
  // Everything written so far, once it reads want (or after 5 s).
  std::string Until(const std::string& want) {
    auto until = std::chrono::steady_clock::now() + 5s;
    char buf[4096];
    // Wrong output does not end the wait at once, only the deadline or 4096 surplus bytes do. On
    // timeout the partial text is returned, so the caller's comparison shows what arrived.
    while (out_ != want && out_.size() < want.size() + 4096 && std::chrono::steady_clock::now() < until) {
      pollfd p{fds_[0], POLLIN, 0};
      // The 50 ms limit keeps a silent follower from blocking the read past the deadline.
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) out_.append(buf, static_cast<size_t>(n));
    }
    return out_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> id_{0};
  std::thread thread_;
  core::Status result_;
  std::string out_;
};

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so this has to be a writable array.
    char tmpl[] = "/tmp/quillmar-tail-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/out.log";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, path_;
};

}  // namespace

TEST_F(TailTest, AFileThatBecomesShorterIsReadAgainFromItsStart) {
  struct {
    const char* name;
    std::function<void(const std::string&)> shorten;
    std::string want;  // after "one\ntwo\nthree\n"
  } cases[] = {
      {"truncated, then appended to",
       [](const std::string& p) {
         ASSERT_EQ(::truncate(p.c_str(), 0), 0);
         Append(p, "four\n");
       },
       "four\n"},
      {"rewritten in place with O_TRUNC", [](const std::string& p) { Append(p, "new\n", O_WRONLY | O_TRUNC); },
       "new\n"},
  };
  for (const auto& c : cases) {
    Append(path_, "one\ntwo\nthree\n", O_WRONLY | O_CREAT | O_TRUNC);
    Follow f(path_, 20ms);
    ASSERT_EQ(f.Until("one\ntwo\nthree\n"), "one\ntwo\nthree\n") << c.name;
    // The follower has read 14 bytes by now; the file ends up with 5 or 4, so it is still shorter
    // even if a poll misses the moment it was empty.
    c.shorten(path_);
    EXPECT_EQ(f.Until("one\ntwo\nthree\n" + c.want), "one\ntwo\nthree\n" + c.want) << c.name;
    Append(path_, "more\n");
    EXPECT_EQ(f.Until("one\ntwo\nthree\n" + c.want + "more\n"), "one\ntwo\nthree\n" + c.want + "more\n") << c.name;
  }
}

TEST_F(TailTest, RotationLosesNothingWrittenToTheOldFile) {
  struct {
    const char* name;
    std::chrono::milliseconds gap;  // how long the path names no file
  } cases[] = {{"renamed and replaced at once", 0ms}, {"path missing for a while", 300ms}};
  for (const auto& c : cases) {
    Append(path_, "first\n", O_WRONLY | O_CREAT | O_TRUNC);
    // A long poll: the follower is asleep at the end of the file while the
    // writer adds its last line and rotates.
    Follow f(path_, 300ms);
    ASSERT_EQ(f.Until("first\n"), "first\n") << c.name;
    // Text in the pipe does not prove the follower has gone back to sleep, hence the separate
    // wait.
    ASSERT_TRUE(f.Asleep()) << c.name;
    Append(path_, "last of old\n");
    ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    std::this_thread::sleep_for(c.gap);
    // O_EXCL makes the open fail unless the rename really freed the path.
    Append(path_, "new file\n", O_WRONLY | O_CREAT | O_EXCL);
    const std::string want = "first\nlast of old\nnew file\n";
    EXPECT_EQ(f.Until(want), want) << c.name;
    // Written once the new file's text has been seen; the exact match below fails if this line
    // shows up.
    Append(path_ + ".1", "late write to the old file\n");
    Append(path_, "more\n");
    EXPECT_EQ(f.Until(want + "more\n"), want + "more\n") << c.name;
    fs::remove(path_ + ".1");
  }
}
