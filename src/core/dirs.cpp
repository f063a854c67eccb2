/*
 * Works out the user's folders from environment variables, falling back to places below the home
 * folder. Paths are joined and cleaned as text, without consulting the file system, so symbolic
 * links are not resolved. Folder lookups read the environment on each call, except the state
 * folder, which is cached under a mutex; only QuillmarCacheDir creates anything.
 */
#include "core/dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/files.h"

namespace quillmar::core {

namespace {
// Treats an unset variable and an empty one alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::mutex gStateMu;
bool gStateSet = false;
std::string gState;

}  // namespace

std::string HomeDir() {
  std::string h = Env("HOME");
  if (!h.empty()) return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // The call can return 0 with res null when the user has no entry. pw_dir points into buf, so it
  // is copied into the result before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "";
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // A leading slash in b does not replace a: "a" and "/b" give "a/b".
  return CleanPath(a + "/" + b);
}

bool IsAbsPath(const std::string& p) { return !p.empty() && p[0] == '/'; }

std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // Empty and "." segments vanish and ".." removes the one before it, so "/a/./b/../c/" becomes
  // "/a/c".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." with nothing to remove is dropped at the root but kept in a relative path: "/../x"
      // gives "/x", while "../x" stays.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Directory() {
  std::string x = Env("XDG_CONFIG_HOME");
  if (!x.empty()) return x;
  std::string h = HomeDir();
  if (h.empty()) return "";
  return JoinPath(h, ".config");
}

std::string QuillmarDirectory() { return JoinPath(Directory(), "quillmar"); }

std::string QuillmarConfigFile(const std::string& name) { return JoinPath(QuillmarDirectory(), name); }

std::string StateDirectory() {
  std::lock_guard lk(gStateMu);
  if (!gStateSet) {
    std::string home = HomeDir();
    std::string x = Env("XDG_STATE_HOME");
    if (!x.empty() && !home.empty()) {
      // Expands only a leading "~" or "$HOME"; "~/s" keeps "/s" after the home folder. A form such
      // as "~user/s" stays relative and so gives way to the default.
      if (x == "~" || x.rfind("~/", 0) == 0) x = home + x.substr(1);
      else if (x == "$HOME" || x.rfind("$HOME/", 0) == 0) x = home + x.substr(5);
    }
    if (IsAbsPath(x)) gState = x;
    else gState = JoinPath(home, ".local/state");
    gStateSet = true;
  }
  return JoinPath(gState, "quillmar");
}

void ResetDirsForTest() {
  std::lock_guard lk(gStateMu);
  gStateSet = false;
}

Result<std::string> UserCacheDir() {
  std::string x = Env("XDG_CACHE_HOME");
  // A relative value is ignored here, whereas Directory() accepts any non-empty one.
  if (IsAbsPath(x)) return x;
  std::string h = HomeDir();
  if (h.empty()) return Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return JoinPath(h, ".cache");
}

Result<std::string> QuillmarCacheDir() {
  auto base = UserCacheDir();
  if (base) {
    std::string dir = JoinPath(*base, "quillmar");
    if (MkdirAll(dir, 0777) == 0) return dir;
  }
  std::string tmp = Env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string templ = JoinPath(tmp, "quillmar-cacheXXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return Fail(Error::Errno("mkdirtemp", templ, errno));
  return std::string(buf.data());
}

}  // namespace quillmar::core
