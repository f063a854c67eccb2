#include "lsp/filecache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/file_kinds.h"

using namespace quillmar;
using namespace quillmar::lsp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "filecache-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes content and sets the modification time to mtime.
  static void WriteAt(const std::string& path, const std::string& content, ModTime mtime) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static std::string Text(const FileHandlePtr& h) {
    auto c = h->Content();
    return c ? std::string(*c) : "error: " + c.error().text();
  }

  std::string root_;
};

}  // namespace

TEST_F(FileCacheTest, AFileChangedWithinTwoSecondsOfItsTimeIsReadAgain) {
  // The second write keeps the modification time of the first, as a write
  // within the same tick of a coarse clock would.
  struct {
    const char* name;
    std::chrono::seconds age;
    bool readAgain;
  } cases[] = {
      {"just written", 0s, true},
      {"one second old", 1s, true},
      {"ten seconds old", 10s, false},
  };
  for (const auto& c : cases) {
    Cache cache;
    std::string path = P(c.name);
    auto uri = URIFromPath(path);
    ModTime t = std::chrono::system_clock::now() - c.age;
    WriteAt(path, "first", t);
    auto a = cache.ReadFile({}, uri);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(Text(*a), "first") << c.name;

    WriteAt(path, "again", t);
    auto b = cache.ReadFile({}, uri);
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(Text(*b), c.readAgain ? "again" : "first") << c.name;
    EXPECT_EQ((*b)->Identity().hash, Hash::Of(c.readAgain ? "again" : "first")) << c.name;

    // A new modification time always means a new read.
    WriteAt(path, "third", t - 1s);
    auto d = cache.ReadFile({}, uri);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(Text(*d), "third") << c.name;
  }
}

TEST_F(FileCacheTest, TwoURIsOfOneUnchangedFileShareOneRead) {
  Cache cache;
  ModTime old = std::chrono::system_clock::now() - 10s;
  WriteAt(P("real.txt"), "shared", old);
  fs::create_symlink(P("real.txt"), P("link.txt"));
  auto realURI = URIFromPath(P("real.txt"));
  auto linkURI = URIFromPath(P("link.txt"));

  auto a = cache.ReadFile({}, realURI);
  ASSERT_TRUE(a);
  // Changed behind the cache's back with its time kept: only a new read
  // would see it.
  WriteAt(P("real.txt"), "hidden", old);
  auto b = cache.ReadFile({}, linkURI);
  ASSERT_TRUE(b);
  EXPECT_EQ(Text(*b), "shared");
  EXPECT_EQ((*b)->URI(), linkURI);
  EXPECT_EQ((*b)->Identity().hash, (*a)->Identity().hash);
  EXPECT_EQ((*b)->Identity().String(), linkURI.str() + Hash::Of("shared").String());
  // The first URI still gets its own handle back.
  auto again = cache.ReadFile({}, realURI);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), a->get());
}

TEST_F(FileCacheTest, EveryKindOfFileIsAnsweredAtOnceAndWithinTheBound) {
  testsupport::FileKinds k("filecache-kinds");
  using K = testsupport::FileKinds;
  // Larger than the bound, but nothing on disk: fstat's size refuses it
  // before anything is read.
  std::string huge = (k.dir / "huge.bin").string();
  std::ofstream{huge};
  fs::resize_file(huge, kMaxDiskReadBytes + 1);
  enum Want { kContent, kContentStart, kFailure };
  struct {
    const char* name;
    std::string path;
    Want kind;
    std::string want;
    bool examined = true;  // a hash of the content (of empty content on a failure) rather than all zero
  } cases[] = {
      {"a regular file", k.regular, kContent, "one\ntwo\nthree\n"},
      {"an empty file", k.empty, kContent, ""},
      {"a FIFO with no writer", k.fifo, kFailure, "read " + k.fifo + ": not a regular file"},
      {"a character device", K::kDevZero, kFailure, "read /dev/zero: not a regular file"},
      // Regular, but 0 bytes to fstat: read to its end all the same.
      {"a procfs file", K::kProcStatus, kContentStart, "Name:"},
      {"a folder", k.folder, kFailure, "read " + k.folder + ": not a regular file"},
      {"a missing file", k.missing, kFailure, "stat " + k.missing + ": no such file or directory", false},
      {"below a file", k.regular + "/y", kFailure, "stat " + k.regular + "/y: not a directory", false},
      {"6 MiB, under the bound", k.big, kContentStart, std::string(K::kBigLineBytes - 1, 'x') + "\nxx"},
      {"past the bound", huge, kFailure, "read " + huge + ": file is too large: more than 67108864 bytes"},
  };
  Cache cache;
  for (const auto& c : cases) {
    auto h = k.Answered(c.name, [&] { return cache.ReadFile({}, URIFromPath(c.path)); });
    ASSERT_TRUE(h) << c.name;
    auto content = (*h)->Content();
    if (c.kind == kFailure) {
      ASSERT_FALSE(content) << c.name;
      EXPECT_EQ(content.error().text(), c.want) << c.name;
      EXPECT_EQ((*h)->Identity().hash, c.examined ? Hash::Of("") : Hash{}) << c.name;
      continue;
    }
    ASSERT_TRUE(content) << c.name << ": " << content.error().text();
    if (c.kind == kContent) EXPECT_EQ(*content, c.want) << c.name;
    else EXPECT_EQ(content->rfind(c.want, 0), 0u) << c.name << ": " << content->substr(0, 100);
    EXPECT_EQ((*h)->Identity().hash, Hash::Of(*content)) << c.name;
  }
  EXPECT_EQ(Text(*cache.ReadFile({}, URIFromPath(k.big))).size(), size_t{K::kBigLines} * K::kBigLineBytes);

  // A file that appears later is read: failures are not remembered.
  std::ofstream(k.missing) << "here";
  auto h = cache.ReadFile({}, URIFromPath(k.missing));
  ASSERT_TRUE(h);
  EXPECT_EQ(Text(*h), "here");
}

TEST_F(FileCacheTest, ADiskReadTrustsTheBytesItReadsOverTheReportedSize) {
  std::ofstream(P("ten.txt")) << "0123456789";
  // procfs reports 0 bytes: only the bytes read can tell the file is too large.
  std::string status = testsupport::FileKinds::kProcStatus;
  struct {
    std::string path;
    size_t max;
    std::string want;  // the content, or the failure
  } cases[] = {
      {P("ten.txt"), 10, "0123456789"},
      {P("ten.txt"), 9, "read " + P("ten.txt") + ": file is too large: more than 9 bytes"},
      {status, 5, "read " + status + ": file is too large: more than 5 bytes"},
  };
  for (const auto& c : cases) {
    auto got = ReadDiskText(c.path, c.max);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.path << " " << c.max;
  }
}

TEST_F(FileCacheTest, ReadsWaitForAReadingSlotUntilTheirContextEnds) {
  std::ofstream(P("f.txt")) << "slot";
  auto uri = URIFromPath(P("f.txt"));
  Cache cache;
  Semaphore& slots = FileReadSlots();
  for (size_t i = 0; i < kFileReadSlots; ++i) ASSERT_TRUE(slots.Acquire({}));

  auto [ctx, cancel] = core::WithTimeout(core::Context(), 50ms);
  auto blocked = cache.ReadFile(ctx, uri);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "context deadline exceeded");

  // A waiting read goes on as soon as a slot is given back.
  std::thread giveBack([&] {
    std::this_thread::sleep_for(20ms);
    slots.Release();
  });
  auto waited = cache.ReadFile({}, uri);
  giveBack.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(Text(*waited), "slot");
  for (size_t i = 1; i < kFileReadSlots; ++i) slots.Release();
  cancel();
}
