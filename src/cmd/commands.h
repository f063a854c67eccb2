// The helper's command line: serving JSON-RPC (the root command), `openapi`
// and `tail`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/cli.h"
#include "rpc/server.h"

namespace quillmar::cmd {

// Builds the request handler the server runs over.
using HandlerFactory =
    std::function<core::Result<std::shared_ptr<rpc::Handler>>(std::function<bool(const std::string&)>& isConcurrent)>;

struct Hooks {
  // Builds the central handler; it may set the concurrency test.
  HandlerFactory newHandler;
  // Runs the `openapi` command; empty while it is not offered.
  std::function<core::Status()> runOpenAPI;
  // Notifications that carry a whole state: a newer one replaces one still
  // waiting to be written to the client.
  std::vector<std::string> replaceQueued;
};

// Threads that run tasks in parallel for a processor count: half, at least
// 1, at most 4.
int ParallelismFor(int processors);

std::unique_ptr<Command> BuildRootCommand(Hooks hooks);

// The process entry: logger, start-up record, command line, exit status.
int Main(int argc, char** argv, Hooks hooks);

}  // namespace quillmar::cmd
