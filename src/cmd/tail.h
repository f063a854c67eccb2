// `tail [-f] FILE`: copies a shell output file to standard output and, with
// -f, follows it (4096-byte reads, 100 ms polls, reopened when the path names
// another file).
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "core/error.h"

namespace quillmar::cmd {

core::Status TailOnce(const std::string& path, int outFd);
// Runs until stop is set (never, from the command line) or a failure.
core::Status TailFollow(const std::string& path, int outFd, const std::atomic<bool>* stop = nullptr,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(100));

}  // namespace quillmar::cmd
