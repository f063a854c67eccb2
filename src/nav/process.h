// A minimal runner for the store's child processes (git): argument vectors
// only, never a shell.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quillmar::nav {

struct ProcessOutput {
  std::string output;  // standard output and standard error, interleaved
  core::Error err;     // start failure, "exit status N" or "signal: killed"
};

// Runs program (looked up on PATH when it has no slash) with args, in the
// process's working directory and environment, standard input from
// /dev/null. The child runs in a process group of its own, which is killed
// when ctx ends.
ProcessOutput runCombinedOutput(const core::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args);

}  // namespace quillmar::nav
