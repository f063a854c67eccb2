/*
 * Hashes a byte string in one OpenSSL call and spells the digest out as hex text.
 */
#include "core/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace quillmar::core {

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside the library gets here.
    throw std::runtime_error("sha256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; i++) {
    // The high half of the byte goes first: 0x3c becomes "3" and then "c".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

}  // namespace quillmar::core
