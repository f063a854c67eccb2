// Paths, times, ids, JSON columns, the repository locks and the git runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "nav/store.h"
#include "nav/testing.h"
#include "nav/util.h"

using namespace quillmar;
using namespace quillmar::nav;
namespace fs = std::filesystem;

namespace {
// Relative inputs are expected to resolve against the process's working folder, so their expected
// values are built from it at run time and the tests pass from whatever folder they start in.
std::string Cwd() { return fs::current_path().string(); }

// Whether s matches pattern, where '9' stands for a digit, 'f' for a
// lower-case hex digit and everything else for itself.
bool Shaped(const std::string& s, const std::string& pattern) {
  // Equal sizes are required first, which keeps pattern[i] in range below and refuses a string
  // that merely starts or ends like the pattern.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Each branch yields true on a mismatch. A literal '9' or 'f' cannot be asked for; the prefix
    // "conv_" contains neither, so it is compared character by character.
    if (pattern[i] == '9'   ? !(c >= '0' && c <= '9')
        : pattern[i] == 'f' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                            : c != pattern[i])
      return false;
  }
  return true;
}
}  // namespace

TEST(NavPaths, CleanPath) {
  navtest::TempDir dir;
  // The temporary folder may itself be reached through a link. cleanPath resolves links, so the
  // expected paths must start from the resolved folder.
  std::string real = fs::canonical(dir.path()).string();
  fs::create_directory(real + "/target");
  fs::create_symlink(real + "/target", real + "/link");
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"\u00a0\u3000", ""},  // Unicode white space only
      {"/a/b/../c/", "/a/c"},
      {"  /a//b/./c  ", "/a/b/c"},
      {"\u2003/a/b\u00a0", "/a/b"},
      {"rel/x", Cwd() + "/rel/x"},
      {"..", fs::path(Cwd()).parent_path().string()},
      {real + "/link/", real + "/target"},
      {real + "/link/../target/missing", real + "/target/missing"},
  };
  // The brackets make white space in a failing input visible.
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "[" << c.in << "]";
}

TEST(NavPaths, CleanWorkspacePath) {
  struct {
    std::string in, want;
  } cases[] = {
      {"IDE", "IDE"},      {" CHAT\n", "CHAT"}, {" ide ", Cwd() + "/ide"}, {"Chat", Cwd() + "/Chat"},
      {"/w/./x/", "/w/x"}, {"  ", ""},
  };
  // Trimming comes before the comparison and case counts: " CHAT\n" becomes the bare word, while "
  // ide " is taken as a relative path and ends up below the working folder.
  for (const auto& c : cases) EXPECT_EQ(cleanWorkspacePath(c.in), c.want) << "[" << c.in << "]";
}

TEST(NavHelpers, NowAndConversationIDs) {
  // Only the form is checked, not the time itself: any digits pass where the pattern has a 9, but
  // the T and the closing Z must be there.
  EXPECT_TRUE(Shaped(nowString(), "9999-99-99T99:99:99Z")) << nowString();
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = newConversationID();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(Shaped(*id, "conv_" + std::string(32, 'f'))) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so 100 entries mean that no two of the 100 ids were equal.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(NavHelpers, JSONFields) {
  // An unset optional is written as the fallback given as second argument, so the column holds an
  // empty array or object instead of null.
  EXPECT_EQ(marshalJSONField(std::optional<std::vector<std::string>>{}, core::Json::array()).value(), "[]");
  EXPECT_EQ(marshalJSONField(std::optional<std::map<std::string, std::string>>{}, core::Json::object()).value(), "{}");
  EXPECT_EQ(marshalJSONField(std::vector<std::string>{"/a", "b\"c"}, core::Json::array()).value(), R"(["/a","b\"c"])");
  // The keys come out sorted, whatever order they were given in, which makes the stored text
  // predictable.
  EXPECT_EQ(marshalJSONField(std::map<std::string, std::string>{{"b", "1"}, {"a", "2"}}, core::Json::object()).value(),
            R"({"a":"2","b":"1"})");

  std::vector<std::string> dest{"kept"};
  // A blank column leaves the destination as it was, whereas the JSON null further down empties
  // it.
  EXPECT_TRUE(decodeJSONField(" \n\t", dest));
  EXPECT_EQ(dest, std::vector<std::string>{"kept"});
  // Decoding replaces the old contents instead of adding to them, and the white space inside a
  // value survives.
  EXPECT_TRUE(decodeJSONField(R"([" x ","y"])", dest));
  EXPECT_EQ(dest, (std::vector<std::string>{" x ", "y"}));
  EXPECT_TRUE(decodeJSONField("null", dest));
  EXPECT_TRUE(dest.empty());
  auto bad = decodeJSONField("[1]", dest);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text().rfind("json: cannot unmarshal number", 0), 0u) << bad.error().text();
  EXPECT_FALSE(decodeJSONField("[", dest).has_value());
}

TEST(NavHelpers, NormalizeWorkingDirectories) {
  struct {
    std::vector<std::string> dirs;
    std::string cwd;
    std::vector<std::string> want;
  } cases[] = {
      {{}, "/x", {"/x"}},
      {{}, "", {}},
      {{"", "  "}, " raw cwd ", {" raw cwd "}},  // the cwd is taken as it is
      {{"/b", "/a", "/b/", "/a/../b"}, "/x", {"/b", "/a"}},
      {{" /c/./d "}, "", {"/c/d"}},
  };
  // Duplicates are found after cleaning, and the first one keeps its place: "/b/" and "/a/../b"
  // both become "/b", leaving "/b", "/a". The cwd counts only when no folder is left.
  for (const auto& c : cases) EXPECT_EQ(normalizeWorkingDirectories(c.dirs, c.cwd), c.want);
}

TEST(NavStore, RepoLockIsOnePerCleanedPath) {
  Store store(nullptr);
  // The addresses are compared because two spellings of one repository must share a mutex; with
  // two mutexes they would not exclude each other.
  EXPECT_EQ(&store.repoLock("/repo/a"), &store.repoLock(" /repo/x/../a/ "));
  EXPECT_NE(&store.repoLock("/repo/a"), &store.repoLock("/repo/b"));

  // Each thread writes only its own slot and the slots are read after the joins, so the vector
  // needs no lock.
  std::vector<std::mutex*> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = &store.repoLock("/raced"); });
  }
  for (auto& t : threads) t.join();
  for (auto* m : got) EXPECT_EQ(m, got[0]);
  EXPECT_TRUE(store.preparedWorktrees.empty());
}

TEST(NavGit, RunsGitWithCombinedOutput) {
  navtest::TempDir dir;
  Store store(nullptr);
  auto version = store.runGit(core::Context(), {"--version"});
  EXPECT_TRUE(version.err.ok()) << version.err.text();
  // Searching backwards from position 0 is a prefix test; the rest of the line depends on the
  // installed git.
  EXPECT_EQ(version.output.rfind("git version ", 0), 0u) << version.output;

  auto init = runGitCommand(core::Context(), {"-C", dir.path(), "init", "-q"});
  ASSERT_TRUE(init.err.ok()) << init.output;
  // A failing command: the exit status is the error, git's complaint the output.
  auto bad = runGitCommand(core::Context(), {"-C", dir.path(), "rev-parse", "--verify", "no-such-branch"});
  EXPECT_EQ(bad.err.text(), "exit status 128");
  EXPECT_NE(bad.output.find("fatal: "), std::string::npos) << bad.output;
}
