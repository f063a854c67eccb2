/*
 * Gives the download code its file system access: existence tests, listings, tree sizes, tree
 * removal and the check of where a remote file may be written. Sizing and removal walk trees
 * through open directory descriptors and do not follow symbolic links inside them. DestinationPath
 * is the gate for downloads: it validates the remote name, joins it to the model directory,
 * confirms the result lies inside, and then inspects the directories already on disk. The
 * functions share no state.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/dirs.h"
#include "core/gofmt.h"
#include "models/localinference/localinference.h"

namespace quillmar::models::localinference {

namespace {
// c_str() ends at the first NUL for the system calls, so a path with one inside would act on a
// shorter, different path. Callers refuse it before they reach the system.
bool HasNul(const std::string& p) { return p.find('\0') != std::string::npos; }

// Lists the names of an open directory (taking fd), "." and ".." left out.
std::vector<std::string> NamesOfFd(int fd) {
  std::vector<std::string> out;
  DIR* d = fdopendir(fd);
  // fdopendir takes over fd only on success, after which closedir closes it. On failure it has to
  // be closed here.
  if (!d) {
    close(fd);
    return out;
  }
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  closedir(d);
  // readdir promises no order, so sorting makes listings and glob results repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Adds up st_size through the whole tree. A symbolic link counts with its own size and not its
// target's, and entries that cannot be read are skipped, so the result can be lower than the real
// total. The caller keeps ownership of dirfd.
int64_t SizeAt(int dirfd) {
  int64_t sum = 0;
  // NamesOfFd closes what it is given, while dirfd is still needed for the calls below. The
  // duplicate shares its read position with dirfd, so a second listing through the same descriptor
  // would continue where this one stopped.
  int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return 0;
  for (const auto& n : NamesOfFd(dup)) {
    struct stat st {};
    if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the entry was swapped for a link after the fstatat
      // above.
      int sub = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      sum += SizeAt(sub);
      close(sub);
    } else {
      sum += st.st_size;
    }
  }
  return sum;
}

// Removes the entries of an open directory; the first failure is kept.
int RemoveEntriesAt(int dirfd) {
  // Work goes on after a failure, so as much as possible is removed, and the caller still learns
  // the earliest cause.
  int firstErr = 0;
  int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  for (const auto& n : NamesOfFd(dup)) {
    struct stat st {};
    if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished in the meantime is already in the wanted state, so ENOENT does not
      // count as a failure here or below.
      if (errno != ENOENT && !firstErr) firstErr = errno;
      continue;
    }
    // The stat above did not follow links, so a link to a directory is not taken for one: it goes
    // to the unlinkat branch and its target stays untouched.
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (!firstErr) firstErr = errno;
        continue;
      }
      // The subdirectory has to be emptied before AT_REMOVEDIR can succeed. If something inside
      // stayed, the removal fails as well, but the inner error was recorded first and is the one
      // returned.
      int e = RemoveEntriesAt(sub);
      close(sub);
      if (e && !firstErr) firstErr = e;
      if (unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !firstErr) firstErr = errno;
    } else if (unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT && !firstErr) {
      firstErr = errno;
    }
  }
  return firstErr;
}
}  // namespace

// Returns 0 or an errno value instead of -1. With follow false the path's last component is
// examined itself even when it is a symbolic link.
int StatPath(const std::string& path, struct stat* st, bool follow) {
  if (HasNul(path)) return EINVAL;
  int rc = follow ? stat(path.c_str(), st) : lstat(path.c_str(), st);
  return rc == 0 ? 0 : errno;
}

// Follows links, so a dangling one counts as missing. Whatever exists and is not a directory
// counts as a file.
bool FileExists(const std::string& path) {
  struct stat st {};
  return StatPath(path, &st, true) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return StatPath(path, &st, true) == 0 && S_ISDIR(st.st_mode);
}

// -1 marks a missing path or a directory, which keeps it distinct from an empty file's 0.
int64_t ExistingFileSize(const std::string& path) {
  struct stat st {};
  if (StatPath(path, &st, true) != 0 || S_ISDIR(st.st_mode)) return -1;
  return st.st_size;
}

// An unreadable or missing directory gives the same empty list as an empty one. A symbolic link
// given as dir is followed here, unlike in DirectorySize and RemoveAll.
std::vector<std::string> ListNames(const std::string& dir) {
  if (HasNul(dir)) return {};
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  return NamesOfFd(fd);
}

// Returns bare names in sorted order, not paths. With no flags set, a leading "*" also matches
// names that start with a dot.
std::vector<std::string> Glob1(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> out;
  for (const auto& n : ListNames(dir)) {
    if (fnmatch(pattern.c_str(), n.c_str(), 0) == 0) out.push_back(n);
  }
  return out;
}

// Results are relative to dir, in the form "first/second". First-level matches that are not
// directories add nothing, because ListNames cannot open them.
std::vector<std::string> Glob2(const std::string& dir, const std::string& pattern1, const std::string& pattern2) {
  std::vector<std::string> out;
  for (const auto& a : Glob1(dir, pattern1)) {
    for (const auto& b : Glob1(core::JoinPath(dir, a), pattern2)) out.push_back(a + "/" + b);
  }
  return out;
}

int64_t DirectorySize(const std::string& dir) {
  if (HasNul(dir)) return 0;
  // With O_NOFOLLOW, a dir that is itself a symbolic link has size 0.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t n = SizeAt(fd);
  close(fd);
  return n;
}

// An already absent path is a success, so the call can be repeated. A symbolic link or plain file
// is unlinked directly; a directory is emptied first and removed last.
core::Status RemoveAll(const std::string& dir) {
  if (HasNul(dir)) return core::Fail(core::Error::Errno("unlinkat", dir, EINVAL));
  struct stat st {};
  if (int e = StatPath(dir, &st, false)) {
    if (e == ENOENT) return {};
    return core::Fail(core::Error::Errno("lstat", dir, e));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(dir.c_str()) != 0 && errno != ENOENT) return core::Fail(core::Error::Errno("unlinkat", dir, errno));
    return {};
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::Errno("open", dir, errno));
  int e = RemoveEntriesAt(fd);
  close(fd);
  if (e) return core::Fail(core::Error::Errno("unlinkat", dir, e));
  if (rmdir(dir.c_str()) != 0 && errno != ENOENT) return core::Fail(core::Error::Errno("unlinkat", dir, errno));
  return {};
}

// If the working directory cannot be read, the path is cleaned as given and not made absolute.
std::string AbsPath(const std::string& p) {
  if (core::IsAbsPath(p)) return core::CleanPath(p);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return core::CleanPath(p);
  return core::CleanPath(core::JoinPath(buf, p));
}

// Works on the text of the two absolute paths and does not resolve links. From "/m/a" to "/m/b/c"
// it gives "../b/c", and equal paths give ".". Comparing whole components keeps "/m/ab" from
// passing as a child of "/m/a".
std::optional<std::string> RelPath(const std::string& base, const std::string& target) {
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto b = split(AbsPath(base)), t = split(AbsPath(target));
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) ++k;
  std::string out;
  // One ".." for each base component beyond the shared prefix, followed by what remains of the
  // target.
  for (size_t i = k; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = k; i < t.size(); ++i) out += (out.empty() ? "" : "/") + t[i];
  return out.empty() ? "." : out;
}

// The base counts as contained in itself. Only a first component of exactly ".." leads outside, so
// an entry named "..cache" is still inside.
bool PathContained(const std::string& path, const std::string& base) {
  auto rel = RelPath(base, path);
  if (!rel) return false;
  return !(*rel == ".." || rel->rfind("../", 0) == 0);
}

// Checks each directory between base and dir, but not base itself: for "a/b" it looks at base/a
// and then base/a/b. It does not test whether dir lies under base, so DestinationPath runs
// PathContained first.
core::Status ExistingParentChainIsSafe(const std::string& base, const std::string& dir) {
  std::string absBase = AbsPath(base);
  auto rel = RelPath(absBase, AbsPath(dir));
  if (!rel) return core::Fail("cannot make " + dir + " relative to " + base);
  if (*rel == ".") return {};
  std::string cur = absBase;
  size_t i = 0;
  // After the last component j equals the size, so i becomes size + 1 and the loop ends.
  while (i <= rel->size()) {
    size_t j = rel->find('/', i);
    if (j == std::string::npos) j = rel->size();
    cur = core::JoinPath(cur, rel->substr(i, j - i));
    struct stat st {};
    int e = StatPath(cur, &st, false);
    // If this level does not exist, nothing below it can either, so there is nothing left to
    // inspect.
    if (e == ENOENT) return {};
    if (e) return core::Fail(core::Error::Errno("lstat", cur, e));
    if (S_ISLNK(st.st_mode)) return core::Fail("refusing to download through symlinked directory " + cur);
    if (!S_ISDIR(st.st_mode)) return core::Fail("refusing to download through non-directory " + cur);
    i = j + 1;
  }
  return {};
}

// The order matters: the name is validated before it is joined, and containment is confirmed
// before the disk is consulted. Nothing is created here.
core::Result<std::string> DestinationPath(const std::string& modelDir, const std::string& repoPath) {
  auto clean = NormalizeRemoteFilePath(repoPath);
  if (!clean) return core::Fail("unsafe Hugging Face path " + core::GoQuote(repoPath));
  std::string local = core::JoinPath(modelDir, *clean);
  if (!PathContained(local, modelDir)) return core::Fail("unsafe Hugging Face path " + core::GoQuote(repoPath));
  auto slash = local.rfind('/');
  std::string parent = slash == std::string::npos ? "." : local.substr(0, slash);
  // Only the parent goes in. The chain check refuses non-directories, so passing the file's own
  // path would reject a file that already exists.
  if (auto s = ExistingParentChainIsSafe(modelDir, parent); !s) return core::Fail(s.error());
  return local;
}

}  // namespace quillmar::models::localinference
