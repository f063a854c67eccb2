/*
 * Fills buffers from getrandom, looping because one call may deliver fewer bytes than asked.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>

namespace quillmar::core {

Status RandomBytes(unsigned char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      // A signal came before any byte was delivered; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return Fail("getrandom: " + ErrnoText(errno));
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (auto s = RandomBytes(reinterpret_cast<unsigned char*>(out.data()), n); !s) return Fail(s.error());
  return out;
}

}  // namespace quillmar::core
