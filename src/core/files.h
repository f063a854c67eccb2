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

// Writes content to a new unique file beside path (named "." + the base
// name + a random suffix, mode 0600), flushed to disk; returns its path.
// The file is removed again on failure.
Result<std::string> WriteTempBeside(const std::string& path, const std::string& content);

// Replaces path with content as one step: a temporary file beside it
// (0600), flushed, then renamed over path. Readers see the old content or
// the new, never a part.
Status WriteFileAtomic(const std::string& path, const std::string& content);

}  // namespace quillmar::core
