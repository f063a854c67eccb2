/*
 * Reads, creates, replaces and locks files through direct POSIX calls, handing failures back with
 * their errno. Replacement runs from WriteFileAtomic into AtomicWrite, which fills a temporary
 * sibling and renames it over the path. Locking runs from LockBeside into LockFile, which makes
 * the folder with MkdirAll and returns a FileLock that owns the descriptor. The two paths are
 * independent: AtomicWrite takes no lock, so a caller that reads, changes and rewrites a shared
 * file must hold the lock across the whole sequence. The lock needs its own file because a rename
 * gives the path a new inode, which a flock on the old one would not cover.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "core/context.h"

namespace quillmar::core {

// On success errnoOut is left untouched, so the result must be tested before it is read.
Result<std::string> ReadWholeFile(const std::string& path, int* errnoOut) {
  auto failed = [&](const char* op, int e) {
    if (errnoOut) *errnoOut = e;
    return Fail(Error::Errno(op, path, e));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("open", errno);
  std::string out;
  struct stat st {};
  // The size only presizes the buffer. The loop below reads until end of file, so a file that
  // grows, or one that reports size 0, is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return failed("read", e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Works by recursion on the parent: for "/a/b/c" with only "/a" present, it first makes "/a/b",
// then "/a/b/c". An existing directory ends the climb, and an existing non-directory gives
// ENOTDIR.
int MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "/") return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // A name too long for the system can never be made: answer at once rather
  // than walk up a name of thousands of parts one copy per part.
  if (errno == ENAMETOOLONG) return ENAMETOOLONG;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int e = MkdirAll(dir.substr(0, slash), mode)) return e;
  }
  // EEXIST counts as success because another process may have made the directory since the stat. A
  // trailing slash lands here too: "a/b/" first makes its parent "a/b", which is the same
  // directory.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

Result<std::string> WriteTempBeside(const std::string& path, const std::string& content) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = (dir == "/" ? "/" : dir + "/") + "." + base + ".XXXXXX";
  // mkostemp overwrites the six X characters in place, so from here tmpl holds the real name that
  // is unlinked or returned.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Fail(Error::Errno("open", tmpl, errno));
  auto fail = [&](const char* op, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(Error::Errno(op, tmpl, e));
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO instead of looping forever.
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  // Cleared before the result is tested, so that fail does not close the number a second time;
  // another thread may already have been given it.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  return tmpl;
}

std::string FinalLinkTarget(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    // One byte more than the link's reported length: if readlink fills the whole buffer, the
    // target may have been cut, and the link is returned unresolved. A link that reports size 0
    // gets room for 255 bytes.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return cur;
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return cur;
    if (target[0] != '/') {
      auto slash = cur.find_last_of('/');
      // For a link "/a/b/l" holding "../c" this gives "/a/b/../c"; the dots are left for the
      // kernel to resolve.
      target = (slash == std::string::npos ? std::string() : cur.substr(0, slash + 1)) + target;
    }
    cur = target;
  }
  return cur;
}

tl::expected<void, AtomicWriteFailure> AtomicWrite(const std::string& target, std::string_view content,
                                                   const AtomicWriteOptions& options) {
  // Links are resolved before the folder is worked out, so the temporary file lands beside the
  // real file. rename cannot cross file systems.
  const std::string path = options.followLink ? FinalLinkTarget(target) : target;
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmp = (dir == "/" ? "/" : dir + "/") + options.tempPrefix + "XXXXXX" + options.tempSuffix;
  auto failed = [](AtomicWriteStep step, Error cause) {
    return tl::unexpected<AtomicWriteFailure>(AtomicWriteFailure{step, std::move(cause)});
  };
  int fd = ::mkostemps(tmp.data(), static_cast<int>(options.tempSuffix.size()), O_CLOEXEC);
  if (fd < 0) return failed(AtomicWriteStep::CreateTemp, Error::Errno("open", tmp, errno));
  auto fail = [&](AtomicWriteStep step, const char* op, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failed(step, Error::Errno(op, tmp, e));
  };
  // fchmod is not subject to the umask, and it runs before any content is written.
  if (::fchmod(fd, options.mode) != 0) return fail(AtomicWriteStep::Chmod, "chmod", errno);
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(AtomicWriteStep::Write, "write", n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(AtomicWriteStep::Sync, "sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(AtomicWriteStep::Close, "close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return failed(AtomicWriteStep::Rename, Error::Errno("rename", path, e));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened, so failures from here on have no temporary file to remove.
  if (dfd < 0) return failed(AtomicWriteStep::SyncDir, Error::Errno("open", dir, errno));
  int synced = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  if (synced != 0) return failed(AtomicWriteStep::SyncDir, Error::Errno("sync", dir, e));
  return {};
}

Status WriteFileAtomic(const std::string& path, const std::string& content) {
  auto slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  auto r = AtomicWrite(path, content, AtomicWriteOptions{0600, "." + base + ".", ""});
  if (!r) return Fail(r.error().cause);
  return {};
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // A lock already held here must be released first, or its descriptor would leak and stay
    // locked.
    Unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::Unlock() {
  if (fd_ >= 0) ::close(fd_);  // the flock goes with the last descriptor
  fd_ = -1;
}

std::string LockPathFor(const std::string& path) { return path + ".lock"; }

Result<FileLock> LockFile(const Context& ctx, const std::string& lockPath, mode_t mode, mode_t dirMode) {
  auto slash = lockPath.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = lockPath.substr(0, slash);
    if (int e = MkdirAll(dir, dirMode)) return Fail(Error::Errno("mkdir", dir, e));
  }
  // Read-only is enough for flock, and opens a lock file another user of
  // the folder made without write permission for us.
  int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Fail(Error::Errno("open", lockPath, errno));
  // The object owns fd from here, so each return below either hands the lock on or closes the
  // descriptor.
  FileLock lock(fd);
  if (!ctx.CanEnd()) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(Error::Errno("flock", lockPath, errno));
    }
    return lock;
  }
  // flock cannot be woken by the context, so a wait that must end with it
  // tries without blocking and sleeps a little longer after each miss.
  auto pause = std::chrono::microseconds(200);
  constexpr auto kLongestPause = std::chrono::microseconds(10000);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(Error::Errno("flock", lockPath, errno));
    if (auto s = Sleep(ctx, pause); !s) return Fail(s.error());
    pause = std::min(pause * 2, kLongestPause);
  }
}

Result<FileLock> LockBeside(const std::string& path, mode_t mode, mode_t dirMode) {
  return LockFile(Context::Background(), LockPathFor(path), mode, dirMode);
}

}  // namespace quillmar::core
