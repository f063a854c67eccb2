#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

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
  std::vector<std::string> want = {"Zeta/", "a/", "b/", ".gitignore", ".gitmodules", "Zeta/up.txt", "a/kept.txt",
                                   "b/z.txt", "caf\xC3\xA9 \"q\".txt", "mod/inner.txt", "tab\there.txt", "new.txt"};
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

  // Without ignore rules (a ".git" file that names nothing) binary files are
  // still left out, and otherwise nothing is hidden.
  TempDir bare;
  bare.Write(".git", "nonsense\n");
  bare.Write("id_rsa", "k\n");
  bare.Write("img.bin", std::string("\x00\x01", 2));
  bare.Write("photo.jpg", "text");
  auto plain = GetFilesFromWalk(core::Context(), {bare.path(), "B", 0});
  ASSERT_TRUE(plain);
  EXPECT_EQ(FromBase(*plain), (std::vector<std::string>{".git", "id_rsa"}));

  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  EXPECT_FALSE(WorkspaceRootedPaths(ctx, {dir.path(), "W", 0}));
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
