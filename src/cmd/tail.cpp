#include "cmd/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quillmar::cmd {

using core::Error;
using core::Fail;

namespace {

constexpr size_t kReadSize = 4096;

core::Result<int> Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open", path, errno));
  return fd;
}

// Writes all of data; failures are the caller's to judge.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

core::Status Copy(int in, int out, const std::string& path, bool ignoreWriteErrors) {
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("read", path, errno));
    }
    if (!WriteAll(out, buf, static_cast<size_t>(n)) && !ignoreWriteErrors)
      return Fail(Error::Errno("write", "/dev/stdout", errno));
  }
}

}  // namespace

core::Status TailOnce(const std::string& path, int outFd) {
  auto fd = Open(path);
  if (!fd) return Fail(fd.error());
  auto s = Copy(*fd, outFd, path, false);
  ::close(*fd);
  return s;
}

core::Status TailFollow(const std::string& path, int outFd, const std::atomic<bool>* stop,
                        std::chrono::milliseconds poll) {
  auto opened = Open(path);
  if (!opened) return Fail(opened.error());
  int fd = *opened;
  if (auto s = Copy(fd, outFd, path, false); !s) {
    ::close(fd);
    return s;
  }
  char buf[kReadSize];
  // Copies what fd holds beyond its offset; false on a read failure (errno set).
  auto drain = [&](int from) {
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n > 0) {
        (void)WriteAll(outFd, buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n == 0;
    }
  };
  while (!(stop && stop->load())) {
    if (!drain(fd)) {
      int e = errno;
      ::close(fd);
      return Fail(Error::Errno("read", path, e));
    }
    // End of file: wait, then see whether the path still names the open file.
    std::this_thread::sleep_for(poll);
    struct stat open {
    }, named{};
    if (::fstat(fd, &open) != 0) continue;
    bool rotated = ::stat(path.c_str(), &named) == 0 && (open.st_dev != named.st_dev || open.st_ino != named.st_ino);
    if (!rotated) {
      // A file that became shorter than what was read was truncated (or
      // rewritten): it is read again from its start.
      off_t at = ::lseek(fd, 0, SEEK_CUR);
      if (at > 0 && open.st_size < at) ::lseek(fd, 0, SEEK_SET);
      continue;
    }
    // Lines written to the old file before it was replaced are still owed.
    if (!drain(fd)) {
      int e = errno;
      ::close(fd);
      return Fail(Error::Errno("read", path, e));
    }
    ::close(fd);
    auto again = Open(path);
    if (!again) return Fail(again.error());
    fd = *again;
  }
  ::close(fd);
  return {};
}

}  // namespace quillmar::cmd
