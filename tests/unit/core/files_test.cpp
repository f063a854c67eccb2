#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace quillmar;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

mode_t FileMode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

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
  EXPECT_EQ(s.error().text().rfind("open " + dir.path + "/missing/.state.json.", 0), 0u) << s.error().text();
  EXPECT_TRUE(Names(dir.path).empty());
}

TEST(AtomicWrite, EachFailureNamesItsStepAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The target is a non-empty folder: the rename fails.
  std::filesystem::create_directories(dir.path + "/target/inside");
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
