/*
 * Opens a path without waiting, keeps it when the opened descriptor is a regular file, and reads
 * it in pieces. OpenRegularFile yields the descriptor, ReadPieces loops over it, and ReadAtMost
 * gathers the pieces under a limit. Reading moves the descriptor's offset, so a second read goes
 * on where the first stopped.
 */
#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillmar::core {

QUILLMAR_SENTINEL(ErrNotRegularFile, "not a regular file")

Result<RegularFile> OpenRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(Error::Errno("open", path, errno));
  RegularFile file{UniqueFd(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::Errno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap(ErrNotRegularFile(), "read " + path));
  file.size = static_cast<int64_t>(st.st_size);
  return file;
}

Status ReadPieces(const RegularFile& file, const std::string& path, const std::function<bool(std::string_view)>& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno("read", path, errno));
    // The view points into buf, so sink must copy what it wants to keep. A stop asked for by sink
    // counts as success.
    if (n == 0 || !sink(std::string_view(buf, static_cast<size_t>(n)))) return {};
  }
}

Result<std::string> ReadAtMost(const RegularFile& file, const std::string& path, size_t max) {
  std::string out;
  // The reported size is only a hint: procfs says 0, and a file may grow
  // while it is read.
  if (file.size > 0) out.reserve(std::min(static_cast<size_t>(file.size), max) + 1);
  auto s = ReadPieces(file, path, [&](std::string_view piece) {
    // With max = 10 at most 11 bytes are kept; the eleventh makes the lambda return false and ends
    // the reading.
    out.append(piece.substr(0, max + 1 - out.size()));
    return out.size() <= max;
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace quillmar::core
