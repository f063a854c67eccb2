// Random bytes from the kernel's cryptographic source.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace quillmar::core {

// Fills out with n random bytes; fails ("getrandom: <reason>") only when
// the source itself fails.
Status RandomBytes(unsigned char* out, size_t n);
// n random bytes as a text.
Result<std::string> RandomBytes(size_t n);

}  // namespace quillmar::core
