// Small file helpers with Go-style failure texts.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace quillmar::core {

// The whole file ("open p: ...", "read p: ..." on failure); errnoOut, when
// given, receives the errno of a failure.
Result<std::string> ReadWholeFile(const std::string& path, int* errnoOut = nullptr);

// Creates dir and its missing parents with mode (before the umask); the
// errno of a failure, else 0.
int MkdirAll(const std::string& dir, mode_t mode);

}  // namespace quillmar::core
