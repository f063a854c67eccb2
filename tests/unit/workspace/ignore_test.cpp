/*
 * Checks the ignore rules in two ways: against git itself, and against small trees with the
 * expected answers written out. Most tests fill a TempDir with ignore files and ordinary files,
 * build a checker for a folder with CreateIgnoredChecker, and ask it about absolute paths, passing
 * along whether each is a directory. Since the checker reads the ignore files while it is built,
 * each tree must be complete before that call. The remaining tests cover the parts beneath it:
 * reading patterns, finding the work tree, the path type and its cache, home expansion, and
 * matching by a set of patterns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "testing.h"
#include "workspace/ignore.h"
#include "workspace/listing.h"

using namespace quillmar;
using namespace quillmar::workspace;
using quillmar::workspace::testing::Git;
using quillmar::workspace::testing::Split;
using quillmar::workspace::testing::TempDir;

namespace {

// One repository to build. Ignore files are ordinary entries in the list, so a case can also
// supply a nested .gitignore or .git/info/exclude.
struct TreeCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // path, content ("" content files get "x")
};

// Every file and directory of the tree below root (relative, directories
// without trailing "/"), with whether each is a directory.
void Collect(const std::string& root, const std::string& rel, std::vector<std::pair<std::string, bool>>& out) {
  for (const auto& e : std::filesystem::directory_iterator(root + (rel.empty() ? "" : "/" + rel))) {
    std::string name = e.path().filename().string();
    // Only the .git at the top is left out; the test below asks git about the work tree, not about
    // git's own data.
    if (rel.empty() && name == ".git") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    // is_directory() follows links, so the second test keeps a link to a folder as a leaf and the
    // recursion never leaves the tree through it.
    bool dir = e.is_directory() && !e.is_symlink();
    // A folder is stored before its contents. AgreeWithGit relies on this order: it must have
    // judged a folder before it meets the paths inside.
    out.push_back({r, dir});
    if (dir) Collect(root, r, out);
  }
}

}  // namespace

// The walk and the ignore test against git on the same trees: the walk's
// files equal git's untracked files, and each path whose parent folders are
// not excluded gets check-ignore's answer.
TEST(IgnoreRules, AgreeWithGit) {
  // Names in a new case must not match a built-in pattern (id_rsa, for example): the walk and the
  // checker would hide such a file while git, which knows only the ignore files, would still list
  // it.
  const std::vector<TreeCase> cases = {
      {"anchored and unanchored",
       {{".gitignore", "/top.txt\nmid/deep.txt\nany.txt\n"},
        {"top.txt", ""},
        {"sub/top.txt", ""},
        {"mid/deep.txt", ""},
        {"x/mid/deep.txt", ""},
        {"any.txt", ""},
        {"sub/any.txt", ""},
        {"keep.txt", ""}}},
      {"trailing slash",
       {{".gitignore", "out/\nlogfile/\n"},
        {"out/a.txt", ""},
        {"sub/out/b.txt", ""},
        {"logfile", ""},
        {"sub/logfile", ""}}},
      {"star question and brackets",
       {{".gitignore", "*.tmpx\nfile?.md\nrec[0-2].txt\nn[!a-c].txt\nq[[:digit:]]z\n"},
        {"a.tmpx", ""},
        {"d/b.tmpx", ""},
        {"file1.md", ""},
        {"file12.md", ""},
        {"rec1.txt", ""},
        {"rec5.txt", ""},
        {"nd.txt", ""},
        {"na.txt", ""},
        {"q7z", ""},
        {"qaz", ""}}},
      {"double star",
       {{".gitignore", "**/gen\nlib/**/cache.txt\nbig/**\n"},
        {"gen/a.txt", ""},
        {"x/y/gen/b.txt", ""},
        {"lib/cache.txt", ""},
        {"lib/a/b/cache.txt", ""},
        {"other/cache.txt", ""},
        {"big/one.txt", ""},
        {"big/deep/two.txt", ""},
        {"bigger.txt", ""}}},
      {"re-include",
       {{".gitignore", "*.txt\n!keep.txt\nsub/*\n!sub/want.md\n"},
        {"a.txt", ""},
        {"keep.txt", ""},
        {"d/keep.txt", ""},
        {"d/x.txt", ""},
        {"sub/want.md", ""},
        {"sub/other.md", ""},
        {"readme.md", ""}}},
      {"escapes and blanks",
       {{".gitignore", "\\#hash.txt\n\\!bang.txt\ntrail.txt   \nspaced\\ \n# comment.txt\n"},
        {"#hash.txt", ""},
        {"!bang.txt", ""},
        {"trail.txt", ""},
        {"spaced ", ""},
        {"spaced", ""},
        {"comment.txt", ""},
        {"# comment.txt", ""}}},
      {"nested domains and exclude",
       {{".gitignore", "*.aux\n"},
        {".git/info/exclude", "local.txt\n"},
        {"a/.gitignore", "!keep.aux\n/only-here.txt\nsibling/\n"},
        {"x.aux", ""},
        {"a/keep.aux", ""},
        {"a/y.aux", ""},
        {"keep.aux", ""},
        {"a/only-here.txt", ""},
        {"only-here.txt", ""},
        {"a/b/only-here.txt", ""},
        {"local.txt", ""},
        {"a/local.txt", ""},
        {"a/sibling/s.txt", ""},
        {"sibling/s.txt", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir repo;
    // The repository comes first so that a case's .git/info/exclude lands in the git directory the
    // later commands read.
    Git(repo.path(), {"init", "-q"});
    // Empty content becomes a line of text, so no file here is hidden for its content and only
    // patterns decide.
    for (const auto& [p, content] : c.files) repo.Write(p, content.empty() ? "x\n" : content);

    auto walked = GetFilesFromWalk(core::Context(), {repo.path(), "r", 0});
    ASSERT_TRUE(walked);
    std::set<std::string> ours;
    // Directories are dropped because ls-files names files only.
    for (const auto& rp : *walked)
      if (!rp.isDirectory) ours.insert(rp.fromBase);
    // Nothing is ever added to the index, so --others covers every file that is not ignored. With
    // -z the paths arrive unquoted and split at NUL, which keeps names such as "spaced " intact.
    auto theirs = Split(Git(repo.path(), {"ls-files", "-z", "--others", "--exclude-standard"}), '\0');
    EXPECT_EQ(ours, std::set<std::string>(theirs.begin(), theirs.end()));

    auto checker = ignore::CreateIgnoredChecker(LocalFS(), repo.path());
    ASSERT_TRUE(checker);
    std::vector<std::pair<std::string, bool>> all;
    Collect(repo.path(), "", all);
    std::set<std::string> excludedDirs;
    for (const auto& [rel, isDir] : all) {
      std::string parent = rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
      bool parentOut = false;
      // The added "/" limits the test to real descendants: an excluded "gen" covers "gen/a.txt"
      // but not "general.txt".
      for (const auto& d : excludedDirs)
        if (rel.rfind(d + "/", 0) == 0) parentOut = true;
      if (parentOut) continue;
      int code = 0;
      // check-ignore answers through its exit status: 0 means the path is ignored, 1 that it is
      // not.
      Git(repo.path(), {"check-ignore", "--no-index", "-q", rel}, &code);
      // The directory flag matters for patterns ending in a slash: "logfile/" must leave the
      // regular file logfile visible, while "out/" hides the folder out.
      bool ours = (*checker)(repo / rel, isDir);
      EXPECT_EQ(ours, code == 0) << rel;
      if (isDir && code == 0) excludedDirs.insert(rel);
    }
  }
}

TEST(IgnoreRules, OwnFilesBuiltInsAndDomains) {
  TempDir root;
  // The two ignore files contradict each other on purpose. "!notes.txt" in .quillmarignore undoes
  // "*.txt", and its "docs/" hides again what "!docs/" let in, so its patterns outrank those of
  // .gitignore. "!.env" has no effect, because the built-in patterns outrank both.
  root.Write(".gitignore", "*.txt\n!.env\ndocs/\n!docs/\nnode_modules/\n");
  root.Write(".quillmarignore", "!notes.txt\ndocs/\n");
  root.Write("notes.txt", "n\n");
  root.Write("other.txt", "o\n");
  root.Write(".env", "SECRET=1\n");
  root.Write(".env.local", "SECRET=1\n");
  root.Write("docs/guide.md", "g\n");
  // The ignore files inside the root's node_modules are never read; those
  // of a deeper node_modules are.
  root.Write("node_modules/.gitignore", "!*.md\n");
  root.Write("x/node_modules/.gitignore", "hidden.md\n");
  root.Write("x/hidden.md", "h\n");
  root.Write("a/b/c/d/.gitignore", "only.md\n");
  root.Write("a/b/c/d/only.md", "o\n");
  root.Write("a/b/c/e/only.md", "o\n");
  // The image cases separate name from content: logo.png holds text and is still hidden by its
  // extension, whereas the empty LOGO.PNG stays visible. The checker also leaves the link
  // linked.PNG alone, although its target is hidden.
  root.Write("LOGO.PNG", "\x89PNG\r\n\x1A\n....");
  root.Write("empty/LOGO.PNG", "");
  root.Write("logo.png", "text really");
  root.Write("id_rsa", "key\n");
  // A built-in pattern without an inner slash, as for id_rsa, holds at any depth. The one for
  // .aws/credentials is anchored at the root, so the copy under sub/ stays visible.
  root.Write("sub/id_rsa", "key\n");
  root.Write(".aws/credentials", "k\n");
  root.Write("sub/.aws/credentials", "k\n");
  std::filesystem::create_symlink("LOGO.PNG", root / "linked.PNG");
  auto checker = ignore::CreateIgnoredChecker(LocalFS(), root.path());
  ASSERT_TRUE(checker) << checker.error().text();
  struct {
    std::string rel;
    bool dir, ignored;
  } cases[] = {
      {"notes.txt", false, false},
      {"other.txt", false, true},
      {".env", false, true},
      {".env.local", false, true},
      {"docs", true, true},
      {"node_modules", true, true},
      {"x/node_modules", true, true},
      {"a/b/c/d/only.md", false, true},
      {"a/b/c/e/only.md", false, false},
      {"LOGO.PNG", false, true},
      {"empty/LOGO.PNG", false, false},
      {"linked.PNG", false, false},
      {"logo.png", false, true},
      {"id_rsa", false, true},
      {"sub/id_rsa", false, true},
      {".aws/credentials", false, true},
      {"sub/.aws/credentials", false, false},
      {"gone.md", false, false},
      {"a", true, false},
  };
  // gone.md was never written: a missing path that no pattern matches counts as not ignored and
  // causes no failure.
  for (const auto& c : cases) EXPECT_EQ((*checker)(root / c.rel, c.dir), c.ignored) << c.rel;
  // x/hidden.md is only named by the deeper node_modules' file, whose
  // patterns apply inside that folder only.
  EXPECT_FALSE((*checker)(root / "x/hidden.md", false));
  // Adding or removing a built-in pattern means changing this count too.
  EXPECT_EQ(ignore::BuiltinPatternTexts().size(), 175u);
}

TEST(IgnoreRules, ReadingSkipsExcludedFolders) {
  // A pattern list read from a root whose .gitignore excludes node_modules/
  // has no pattern from inside it; x/node_modules is read.
  TempDir root;
  root.Write(".gitignore", "node_modules/\n");
  root.Write("node_modules/.gitignore", "a\n");
  root.Write("x/node_modules/.gitignore", "b\nc\n");
  auto ps = ignore::ReadPatterns(ignore::Wrapper(RootedFS(LocalFS(), root.path()), "/"), {});
  ASSERT_TRUE(ps);
  // The three are "node_modules/" from the root plus b and c; reading the excluded folder would
  // add a and make four.
  EXPECT_EQ(ps->size(), 3u);
  // An unreadable folder that nothing skips fails the reading.
  root.Mkdir("locked/in");
  std::filesystem::permissions(root / "locked", std::filesystem::perms::none);
  // Permissions do not bind a privileged user, so the failure is expected only if the folder
  // really cannot be entered.
  if (::access((root / "locked/in").c_str(), F_OK) != 0) {
    auto bad = ignore::CreateIgnoredChecker(LocalFS(), root.path());
    ASSERT_FALSE(bad);
    // rfind with position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(bad.error().text().rfind("error reading gitignore patterns from filesystem: ", 0), 0u);
  }
  // Access is restored so that the temporary tree can be removed.
  std::filesystem::permissions(root / "locked", std::filesystem::perms::owner_all);
}

TEST(IgnoreRules, LocateFindsTheWorkTree) {
  TempDir dir;
  dir.Mkdir("repo/.git");
  dir.Mkdir("repo/a/b");
  dir.Mkdir("gitdirs/wt");
  // A relative pointer is resolved from the folder holding the .git file: linked/../gitdirs/wt
  // becomes gitdirs/wt. The absolute one below carries trailing blanks that must be trimmed.
  dir.Write("linked/.git", "gitdir: ../gitdirs/wt\n");
  dir.Write("abs/.git", "gitdir: " + (dir / "gitdirs/wt") + "  \n");
  dir.Write("bad/.git", "not a pointer\n");
  auto sub = ignore::Locate(LocalFS(), dir / "repo/a/b");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->workTree, dir / "repo");
  EXPECT_EQ(sub->gitDir, dir / "repo/.git");
  auto linked = ignore::Locate(LocalFS(), dir / "linked");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->workTree, dir / "linked");
  EXPECT_EQ(linked->gitDir, dir / "gitdirs/wt");
  auto abs = ignore::Locate(LocalFS(), dir / "abs");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->gitDir, dir / "gitdirs/wt");
  // A malformed .git file is an error, not the same as having no repository, and it makes building
  // the checker fail as well.
  auto bad = ignore::Locate(LocalFS(), dir / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), ".git file has no gitdir:  prefix");
  EXPECT_FALSE(ignore::CreateIgnoredChecker(LocalFS(), dir / "bad"));
  // A subfolder of a repository takes the root's ignore files.
  TempDir repo;
  Git(repo.path(), {"init", "-q"});
  repo.Write(".gitignore", "*.gen\n");
  repo.Write(".git/info/exclude", "mine.md\n");
  repo.Mkdir("pkg");
  auto checker = ignore::CreateIgnoredChecker(LocalFS(), repo / "pkg");
  ASSERT_TRUE(checker);
  // None of these files exist, so patterns alone decide: x.gen is hidden by the root's .gitignore
  // and mine.md by info/exclude.
  EXPECT_TRUE((*checker)(repo / "pkg/x.gen", false));
  EXPECT_TRUE((*checker)(repo / "pkg/mine.md", false));
  EXPECT_FALSE((*checker)(repo / "pkg/x.md", false));
}

TEST(IgnoreRules, PathsAndTheLruCache) {
  using ignore::Path;
  EXPECT_EQ((Path{{"a", "b"}}).String(), "/a/b");
  EXPECT_EQ((Path{{"", "a"}}).String(), "/a");
  EXPECT_EQ(Path{}.String(), "/");
  // A trailing slash adds no empty component, and "." below is kept as a component, not folded
  // away.
  EXPECT_EQ(Path::Parse("a/b/").components, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Path::Parse("/").components.empty());
  EXPECT_EQ(Path::Parse(".").components, (std::vector<std::string>{"."}));

  // Add returns true for a new key, even when that evicts another, and false when it overwrites.
  // Get returns the stored value and then whether the key was found, so a miss has to be read from
  // second.
  ignore::LruCache cache(3);
  EXPECT_TRUE(cache.Add(Path{{"a"}}, false, true));
  EXPECT_TRUE(cache.Add(Path{{"a"}}, true, false)) << "file and directory are two keys";
  EXPECT_TRUE(cache.Add(Path{{"b"}}, false, false));
  EXPECT_TRUE(cache.Get(Path{{"a"}}, false).second);  // a use: "a" is now the most recent
  EXPECT_TRUE(cache.Add(Path{{"c"}}, false, true));   // evicts (a, dir)
  EXPECT_EQ(cache.Len(), 3u);
  EXPECT_FALSE(cache.Get(Path{{"a"}}, true).second);
  EXPECT_TRUE(cache.Get(Path{{"a"}}, false).first);
  EXPECT_FALSE(cache.Add(Path{{"b"}}, false, true)) << "an update";
  EXPECT_TRUE(cache.Get(Path{{"b"}}, false).first);

  // At the real size, the 100,001st key evicts the least recently used.
  ignore::LruCache big(ignore::kCacheSize);
  // The <= adds one key more than fits. No Get comes in between, so key 0 is the oldest and the
  // only one to go.
  for (size_t i = 0; i <= ignore::kCacheSize; ++i) big.Add(Path{{std::to_string(i)}}, false, false);
  EXPECT_EQ(big.Len(), ignore::kCacheSize);
  EXPECT_FALSE(big.Get(Path{{"0"}}, false).second);
  EXPECT_TRUE(big.Get(Path{{"1"}}, false).second);
}

TEST(IgnoreRules, TildeNamesTheHome) {
  auto own = ignore::ReplaceTildeWithHome("~/x/y");
  ASSERT_TRUE(own);
  // HOME must be set for this test.
  EXPECT_EQ(*own, std::string(std::getenv("HOME")) + "/x/y");
  auto root = ignore::ReplaceTildeWithHome("~root/z");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "/root/z");
  // A user name is looked up only when a slash follows it: an unknown user then fails, while
  // "~plain" comes back unchanged.
  EXPECT_FALSE(ignore::ReplaceTildeWithHome("~no-such-user-quillmar/z"));
  EXPECT_EQ(*ignore::ReplaceTildeWithHome("~plain"), "~plain");
  EXPECT_EQ(*ignore::ReplaceTildeWithHome("a/~"), "a/~");
}

// The quick paths of the built-in set give each pattern's own answer.
TEST(IgnoreRules, ExcludeSetAgreesWithItsPatterns) {
  // Many paths come in near pairs, such as a.key and a.keys, or build as file and as folder, so a
  // shortcut that matches too much or too little shows up.
  const std::vector<std::pair<std::vector<std::string>, bool>> paths = {
      {{"a.pyc"}, false},
      {{"x", "a.pyc"}, false},
      {{".pyc"}, false},
      {{"a.pyc"}, true},
      {{"node_modules"}, true},
      {{"node_modules"}, false},
      {{"x", "node_modules"}, true},
      {{".env"}, false},
      {{".env.prod"}, false},
      {{"x", ".envrc"}, false},
      {{".aws", "credentials"}, false},
      {{"y", ".aws", "credentials"}, false},
      {{"ssh_host_rsa_key"}, false},
      {{"LOGO.PNG"}, false},
      {{"logo.png"}, false},
      {{"a.tar.gz"}, false},
      {{".Trash"}, true},
      {{"build"}, false},
      {{"build"}, true},
      {{"go.sum"}, false},
      {{"main.go"}, false},
      {{"helm", "values.yaml"}, false},
      {{"a.key"}, false},
      {{"a.keys"}, false},
      {{"mnemonic.txt"}, false},
      {{"dist", "x"}, true},
  };
  for (const auto& text : ignore::BuiltinPatternTexts()) {
    auto p = ignore::Pattern::Parse(text, {});
    // Each set holds a single pattern, so no other pattern can mask a wrong answer.
    ignore::ExcludeSet set({p});
    for (const auto& [path, isDir] : paths)
      EXPECT_EQ(set.Match(path, isDir), p.Match(path, isDir) == ignore::Pattern::Result::Exclude)
          << text << " on " << ::testing::PrintToString(path) << (isDir ? "/" : "");
  }
}
