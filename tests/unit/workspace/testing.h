// Scratch folders and a real git for the workspace tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/subprocess.h"

namespace quillmar::workspace::testing {

// A fresh folder under the temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-ws-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    // Resolved, so that git's printed paths and ours agree.
    path_ = std::filesystem::canonical(p).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file, making its parents.
  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = path_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(path_ + "/" + rel); }

 private:
  std::string path_;
};

// Runs git in dir with a private HOME and no system configuration; the
// standard output, and the exit code in *code when asked.
inline std::string Git(const std::string& dir, std::vector<std::string> args, int* code = nullptr) {
  static const std::string home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-git-home-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_CONFIG_HOME=", 0) == 0 || kv.rfind("GIT_", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_AUTHOR_NAME=t");
  env.push_back("GIT_AUTHOR_EMAIL=t@example.com");
  env.push_back("GIT_COMMITTER_NAME=t");
  env.push_back("GIT_COMMITTER_EMAIL=t@example.com");
  std::vector<std::string> all = {"-C", dir};
  all.insert(all.end(), args.begin(), args.end());
  auto r = core::Run(
      core::Context(),
      core::Command{
          .path = "git", .args = all, .env = env, .stdout_ = core::Stdio::Pipe(), .stderr_ = core::Stdio::Pipe()});
  if (code) *code = r.state.exited ? r.state.code : -1;
  else EXPECT_FALSE(r.err) << "git " << args[0] << ": " << r.err.text() << " " << r.errOut;
  return r.out;
}

// Splits NUL- or line-separated output into its non-empty parts.
inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace quillmar::workspace::testing
