#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace quillmar::core {

Result<std::string> ReadWholeFile(const std::string& path, int* errnoOut) {
  auto failed = [&](const char* op, int e) {
    if (errnoOut) *errnoOut = e;
    return Fail(Error::Errno(op, path, e));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("open", errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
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

int MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "/") return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int e = MkdirAll(dir.substr(0, slash), mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

Result<std::string> WriteTempBeside(const std::string& path, const std::string& content) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = (dir == "/" ? "/" : dir + "/") + "." + base + ".XXXXXX";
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
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  return tmpl;
}

Status WriteFileAtomic(const std::string& path, const std::string& content) {
  auto tmp = WriteTempBeside(path, content);
  if (!tmp) return Fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return Fail(Error::Errno("rename", path, e));
  }
  return {};
}

}  // namespace quillmar::core
