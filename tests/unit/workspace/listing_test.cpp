#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <set>
#include <unordered_set>

#include "testing.h"
#include "workspace/listing.h"
#include "workspace/server.h"

using namespace quillmar;
using namespace quillmar::workspace;
using quillmar::workspace::testing::Git;
using quillmar::workspace::testing::TempDir;

namespace {
std::vector<std::string> FromBase(const std::vector<RootedPath>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.fromBase);
  return out;
}
}  // namespace

TEST(FolderListing, GitFolders) {
  TempDir dir;
  std::string repo = dir / "repo";
  std::filesystem::create_directories(repo);
  Git(repo, {"init", "-q"});
  TempDir scratch;
  auto write = [&](const std::string& rel, const std::string& c) {
    std::filesystem::create_directories(std::filesystem::path(repo + "/" + rel).parent_path());
    std::ofstream(repo + "/" + rel) << c;
  };
  write(".gitignore", "*.log\n");
  write("b/z.txt", "z\n");
  write("a/deleted.txt", "d\n");
  write("a/kept.txt", "k\n");
  write("Zeta/up.txt", "u\n");
  write("caf\xC3\xA9 \"q\".txt", "c\n");
  write("tab\there.txt", "t\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-qm", "init"});
  // A submodule with one file.
  std::string sub = dir / "subsrc";
  std::filesystem::create_directories(sub);
  Git(sub, {"init", "-q"});
  std::ofstream(sub + "/inner.txt") << "i\n";
  Git(sub, {"add", "-A"});
  Git(sub, {"commit", "-qm", "s"});
  Git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub, "mod"});
  std::filesystem::remove(repo + "/a/deleted.txt");
  write("new.txt", "n\n");
  write("debug.log", "l\n");

  auto got = GetFilesFromGit(core::Context(), {repo, "R", 0});
  ASSERT_TRUE(got);
  std::vector<std::string> want = {"Zeta/",
                                   "a/",
                                   "b/",
                                   ".gitignore",
                                   ".gitmodules",
                                   "Zeta/up.txt",
                                   "a/kept.txt",
                                   "b/z.txt",
                                   "caf\xC3\xA9 \"q\".txt",
                                   "mod/inner.txt",
                                   "tab\there.txt",
                                   "new.txt"};
  // Directories first in byte order; the submodule's folder is among them.
  want.insert(want.begin() + 3, "mod/");
  EXPECT_EQ(FromBase(*got), want);
  for (const auto& p : *got) {
    EXPECT_EQ(*p.basePath, repo);
    EXPECT_EQ(*p.workspace, "R");
    EXPECT_EQ(p.isDirectory, p.fromBase.back() == '/');
  }

  // A subfolder lists only its own paths, relative to itself, also when
  // given through a symbolic link.
  std::filesystem::create_symlink(repo, dir / "link");
  for (const std::string& p : {repo + "/a", dir / "link/a"}) {
    auto a = GetFilesFromGit(core::Context(), {p, "A", 0});
    ASSERT_TRUE(a) << p;
    EXPECT_EQ(FromBase(*a), std::vector<std::string>{"kept.txt"}) << p;
  }
  // Not a git folder.
  EXPECT_FALSE(GetFilesFromGit(core::Context(), {scratch.path(), "S", 0}));
}

// Tracked files whose work-tree path is gone, found without git's own
// "--deleted" listing: each case must agree with what that listing says.
TEST(FolderListing, DeletedFilesAgreeWithGit) {
  TempDir dir;
  std::string repo = dir / "repo";
  std::filesystem::create_directories(repo);
  Git(repo, {"init", "-q"});
  auto write = [&](const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(repo + "/" + rel).parent_path());
    std::ofstream(repo + "/" + rel) << rel << "\n";
  };
  for (const char* f : {"top.txt", "gone.txt", "a/kept.txt", "a/removed.txt", "a/sparse.txt", "asfile/inner.txt",
                        "aslink/inner.txt", "wasfile", "deep/x/y/z.txt", "deep/x/y/w.txt", "broken", "sub/s.txt"})
    write(f);
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-qm", "init"});
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a file removed",
       [&] {
         fs::remove(repo + "/gone.txt");
         fs::remove(repo + "/a/removed.txt");
       }},
      {"a file kept out of the work tree (sparse) and absent",
       [&] {
         Git(repo, {"update-index", "--skip-worktree", "a/sparse.txt"});
         fs::remove(repo + "/a/sparse.txt");
       }},
      {"a folder replaced by a file",
       [&] {
         fs::remove_all(repo + "/asfile");
         std::ofstream(repo + "/asfile") << "f\n";
       }},
      {"a folder replaced by a link to a folder that holds the file",
       [&] {
         fs::remove_all(repo + "/aslink");
         write("elsewhere/inner.txt");
         fs::create_directory_symlink("elsewhere", repo + "/aslink");
       }},
      {"a file replaced by a folder",
       [&] {
         fs::remove(repo + "/wasfile");
         fs::create_directory(repo + "/wasfile");
       }},
      {"a whole tree removed", [&] { fs::remove_all(repo + "/deep/x"); }},
      {"a file replaced by a broken link",
       [&] {
         fs::remove(repo + "/broken");
         fs::create_symlink("nowhere", repo + "/broken");
       }},
  };
  auto gitDeleted = [&](const std::string& folder, const std::string& prefix) {
    std::unordered_set<std::string> want;
    for (auto& l : RelativizeGitLines(Git(folder, {"ls-files", "-z", "--full-name", "--deleted"}), prefix))
      want.insert(l);
    return want;
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(DeletedFiles(core::Context(), repo, repo, ""), gitDeleted(repo, "")) << "after: " << c.what;
    EXPECT_EQ(DeletedFiles(core::Context(), repo + "/a", repo, "a/"), gitDeleted(repo + "/a", "a/"))
        << "after: " << c.what;
  }
  // All changes together, spelled out.
  EXPECT_EQ(DeletedFiles(core::Context(), repo, repo, ""),
            (std::unordered_set<std::string>{"gone.txt", "a/removed.txt", "asfile/inner.txt", "deep/x/y/z.txt",
                                             "deep/x/y/w.txt"}));
  EXPECT_EQ(DeletedFiles(core::Context(), repo + "/a", repo, "a/"), (std::unordered_set<std::string>{"removed.txt"}));
  // The listing keeps the sparse entry and the file behind the link and drops
  // the rest; the untracked paths follow.
  auto got = GetFilesFromGit(core::Context(), {repo, "R", 0});
  ASSERT_TRUE(got);
  std::vector<std::string> files;
  for (const auto& p : *got)
    if (!p.isDirectory) files.push_back(p.fromBase);
  EXPECT_EQ(files, (std::vector<std::string>{"a/kept.txt", "a/sparse.txt", "aslink/inner.txt", "broken", "sub/s.txt",
                                             "top.txt", "wasfile", "asfile", "aslink", "elsewhere/inner.txt"}));
}

TEST(FolderListing, Walk) {
  TempDir dir;
  dir.Write("src/main.go", "package main\n");
  dir.Write("src/logo.bin", std::string("\x00\x01\x02", 3));
  dir.Write("docs/readme.md", "r\n");
  dir.Write("target/real.txt", "t\n");
  std::filesystem::create_symlink(dir / "target", dir / "dirlink");
  std::filesystem::create_symlink(dir / "src/main.go", dir / "filelink");
  std::filesystem::create_symlink(dir / "nowhere", dir / "broken");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir / "sock";
  if (sockPath.size() < sizeof addr.sun_path) {
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto got = GetFilesFromWalk(core::Context(), {dir.path(), "W", 0});
  ::close(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(FromBase(*got), (std::vector<std::string>{"dirlink/", "docs/", "docs/readme.md", "filelink", "src/",
                                                      "src/main.go", "target/", "target/real.txt"}));

  // A ".git" file that names no git directory: the folder's own ignore file
  // cannot be placed, but the built-in patterns and the binary test still
  // hide credentials, logs and binary files.
  for (const char* dotGit : {"nonsense\n", ""}) {
    SCOPED_TRACE(dotGit);
    TempDir bare;
    bare.Write(".git", dotGit);
    bare.Write(".gitignore", "notes.txt\n");
    bare.Write("notes.txt", "n\n");
    bare.Write("id_rsa", "k\n");
    bare.Write(".env", "TOKEN=x\n");
    bare.Write("keys/server.pem", "k\n");
    bare.Write("run.log", "l\n");
    bare.Write("node_modules/x.js", "x\n");
    bare.Write("img.bin", std::string("\x00\x01", 2));
    bare.Write("photo.jpg", "text");
    auto plain = GetFilesFromWalk(core::Context(), {bare.path(), "B", 0});
    ASSERT_TRUE(plain);
    EXPECT_EQ(FromBase(*plain), (std::vector<std::string>{".git", ".gitignore", "keys/", "notes.txt"}));
  }

  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  EXPECT_FALSE(WorkspaceRootedPaths(ctx, {dir.path(), "W", 0}));
}

// The walk with ignore rules decides each entry as the folder's ignore test
// would: patterns by the entry's place below the repository root, then the
// content of regular, non-empty files (extension first).
TEST(FolderListing, WalkHidesWhatTheIgnoreTestHides) {
  auto Repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  TempDir dir;
  std::string repo = dir / "repo";
  dir.Write("repo/.git/HEAD", "ref: refs/heads/main\n");
  dir.Write("repo/.gitignore", "/sub/anchored.txt\n*.skip\n");
  struct Case {
    const char* path;  // below repo/sub, the walked folder
    std::string content;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"plain.txt", "text\n", true},
      {"anchored.txt", "text\n", false},  // the root's pattern anchored at sub/
      {"deep/anchored.txt", "text\n", true},
      {"x.skip", "text\n", false},
      {"LOGO.PNG", "text, but the extension decides\n", false},
      {"EMPTY.PNG", "", true},  // an empty file is never looked at
      {"empty.bin", "", true},
      {"nul.dat", std::string("a\0b", 3), false},
      {"mz.txt", "MZ text\n", false},
      {"deep/er/ok.md", "# ok\n", true},
      {"deep/er/ctl.txt", std::string(20, '\x1b'), false},
      {"nested/.gitignore", "local.txt\n", true},
      {"nested/local.txt", "text\n", false},
      {"other/local.txt", "text\n", true},  // the nested rule's domain ends at nested/
      {"id_rsa", "key\n", false},
      // The probe's 4096 bytes cut a three-byte character: text when the
      // file goes on, binary when the cut is the file's real end.
      {"cut-by-probe.txt", "ab" + Repeat("\xE6\x97\xA5", 1700), true},
      {"cut-at-end.txt", "ab" + Repeat("\xE6\x97\xA5", 1364) + "\xE6\x97", false},
      {"whole-at-end.txt", "a" + Repeat("\xE6\x97\xA5", 1365), true},
  };
  for (const auto& c : cases) dir.Write(std::string("repo/sub/") + c.path, c.content);
  std::filesystem::create_directories(repo + "/sub/DIR.PNG");
  dir.Write("repo/sub/DIR.PNG/in.txt", "text\n");
  std::filesystem::create_symlink("nul.dat", repo + "/sub/link-to-binary");
  std::filesystem::create_symlink("plain.txt", repo + "/sub/link.PNG");
  std::filesystem::create_symlink("plain.txt", repo + "/sub/link-to-text");

  auto got = GetFilesFromWalk(core::Context(), {repo + "/sub", "S", 0});
  ASSERT_TRUE(got);
  std::set<std::string> listed;
  for (const auto& p : *got) listed.insert(p.fromBase);
  for (const auto& c : cases) EXPECT_EQ(listed.count(c.path), c.visible ? 1u : 0u) << c.path;
  // A directory is never hidden by its name's extension or content; links
  // are tested by their target's content and their own name.
  EXPECT_EQ(listed.count("DIR.PNG/"), 1u);
  EXPECT_EQ(listed.count("DIR.PNG/in.txt"), 1u);
  EXPECT_EQ(listed.count("link-to-binary"), 0u);
  EXPECT_EQ(listed.count("link.PNG"), 0u);
  EXPECT_EQ(listed.count("link-to-text"), 1u);

  // A file that cannot be read keeps its place, unless its extension says
  // binary (only where permissions hold, not for root).
  if (::geteuid() != 0) {
    dir.Write("repo/sub/locked.txt", "text\n");
    dir.Write("repo/sub/LOCKED.JPG", "text\n");
    dir.Write("repo/sub/locked-empty.JPG", "");
    for (const char* f : {"locked.txt", "LOCKED.JPG", "locked-empty.JPG"})
      std::filesystem::permissions(repo + "/sub/" + f, std::filesystem::perms::none);
    auto again = GetFilesFromWalk(core::Context(), {repo + "/sub", "S", 0});
    ASSERT_TRUE(again);
    std::set<std::string> now;
    for (const auto& p : *again) now.insert(p.fromBase);
    EXPECT_EQ(now.count("locked.txt"), 1u);
    EXPECT_EQ(now.count("LOCKED.JPG"), 0u);
    EXPECT_EQ(now.count("locked-empty.JPG"), 1u);
  }
}

// The index joins each candidate to its folder, keeps the first of two
// candidates that name one absolute path, and folds the relative path.
TEST(FolderListing, IndexJoinsFoldsAndDropsRepeatedPaths) {
  auto str = [](const std::string& s) { return std::make_shared<const std::string>(s); };
  auto r = str("/r"), rSlash = str("/r/"), root = str("/"), rSrc = str("/r/src");
  auto a = str("A"), b = str("B");
  std::vector<RootedPath> cands = {
      {"src/Main.go", r, a, false}, {"src/", r, a, true},           {"./x//Y.txt", rSlash, a, false},
      {"top.txt", root, a, false},  {"Main.go", rSrc, b, false},    {"\xC3\x9Cn\xC3\xAF.txt", r, b, false},
      {"bad\xFF.txt", r, b, false}, {"lower/case.md", r, b, false},
  };
  struct Want {
    const char* path;
    const char* text;
    const char* folded;
    const char* name;
    const char* workspace;
    bool dir;
  };
  const Want want[] = {
      {"/r/src/Main.go", "src/Main.go", "src/main.go", "Main.go", "A", false},
      {"/r/src", "src", "src", "src", "A", true},
      {"/r/x/Y.txt", "x/Y.txt", "x/y.txt", "Y.txt", "A", false},
      {"/top.txt", "top.txt", "top.txt", "top.txt", "A", false},
      // "/r/src/Main.go" again, from the second folder: left out.
      {"/r/\xC3\x9Cn\xC3\xAF.txt", "\xC3\x9Cn\xC3\xAF.txt", "\xC3\xBCn\xC3\xAF.txt", "\xC3\x9Cn\xC3\xAF.txt", "B",
       false},
      {"/r/bad\xFF.txt", "bad\xFF.txt", "bad\xFF.txt", "bad\xFF.txt", "B", false},  // kept as it is
      {"/r/lower/case.md", "lower/case.md", "lower/case.md", "case.md", "B", false},
  };
  auto idx = SearchIndex::Build(cands);
  ASSERT_EQ(idx->Size(), std::size(want));
  for (size_t i = 0; i < idx->Size(); ++i) {
    EXPECT_EQ(idx->Path(i), want[i].path) << i;
    EXPECT_EQ(idx->Text(i), want[i].text) << i;
    EXPECT_EQ(idx->Folded(i), want[i].folded) << i;
    EXPECT_EQ(idx->Name(i), want[i].name) << i;
    EXPECT_EQ(idx->Workspace(i), want[i].workspace) << i;
    EXPECT_EQ(idx->entry(i).isDirectory, want[i].dir) << i;
  }
  EXPECT_EQ(idx->directories(), std::vector<uint32_t>{1});

  // Many candidates, every one twice: each path once, in first order.
  std::vector<RootedPath> many;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 5000; ++i)
      many.push_back({"d" + std::to_string(i % 50) + "/F" + std::to_string(i), r, a, false});
  auto big = SearchIndex::Build(many);
  ASSERT_EQ(big->Size(), 5000u);
  for (size_t i = 0; i < big->Size(); i += 499)
    EXPECT_EQ(big->Path(i), "/r/d" + std::to_string(i % 50) + "/F" + std::to_string(i));
}

TEST(FolderListing, ACancelledSearchStoresNoIndex) {
  TempDir dir;
  dir.Write("one.txt", "1\n");
  Server server;
  SearchFilesParams params{"txt", {{dir.path(), "W", 0}}, false};
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  EXPECT_FALSE(server.Search(ctx, params));
  dir.Write("two.txt", "2\n");
  auto got = server.Search(core::Context(), params);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->files);
  EXPECT_EQ(got->files->size(), 2u) << "built afresh, not from a stored partial index";
  // The stored index is reused until invalidated.
  dir.Write("three.txt", "3\n");
  EXPECT_EQ(server.Search(core::Context(), params)->files->size(), 2u);
  server.Invalidate();
  EXPECT_EQ(server.Search(core::Context(), params)->files->size(), 3u);
}

// A typed path holding a NUL is refused before the file system sees it (it
// would stop at the NUL and offer "one.txt" under the typed name); a fuzzy
// query never reaches the file system and may hold anything.
TEST(FolderListing, ADirectPathWithANULIsRefused) {
  TempDir dir;
  dir.Write("one.txt", "1\n");
  dir.Write("sub/two.txt", "2\n");
  Server server;
  const std::string nul("\0x", 2);
  struct {
    std::string query;
    size_t folders;
  } cases[] = {
      {dir.path() + "/one.txt" + nul, 1},
      {dir.path() + "/sub" + nul + "/", 1},
      {"./one.txt" + nul, 1},
      {"./W/one.txt" + nul, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<SearchFilesWorkspaceFolder> folders{{dir.path(), "W", 0}, {dir.path() + "/sub", "S", 1}};
    folders.resize(c.folders);
    auto got = server.Search(core::Context(), SearchFilesParams{c.query, folders, false});
    ASSERT_FALSE(got);
    auto wire = got.error().AsWire();
    ASSERT_TRUE(wire.has_value()) << got.error().text();
    EXPECT_EQ(wire->code, -32602);
    EXPECT_EQ(wire->message, "query must not contain NUL");
  }
  auto fuzzy = server.Search(core::Context(), SearchFilesParams{"one" + nul, {{dir.path(), "W", 0}}, false});
  ASSERT_TRUE(fuzzy) << fuzzy.error().text();
}
