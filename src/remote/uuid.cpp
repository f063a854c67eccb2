#include "remote/uuid.h"

#include <random>

#include "core/random.h"

namespace quillmar::remote {

std::string NewUUIDv4() {
  unsigned char b[16];
  if (!core::RandomBytes(b, sizeof b)) {
    // The kernel's source failed: fall back on the library's generator,
    // which is still unique enough for ids that never leave the process run.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0f];
  }
  return s;
}

}  // namespace quillmar::remote
