// The profiling server: from the first successful `initialize` to the end of
// the process, on the first free port of 1000 from 127.0.0.1:49600 (trying
// for at most 2 seconds). Its pages show what a C++ process can show of
// itself: memory, threads, tasks in flight.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace quillmar::handler {

class QuillmarHandler;

class ProfilingServer {
 public:
  virtual ~ProfilingServer() = default;
  virtual std::string Address() const = 0;
  // Serves until the process ends.
  virtual void Serve() = 0;
};

// findPort and the server on it; "could not listen on any port between
// %d-%d" when none is free in time.
core::Result<std::unique_ptr<ProfilingServer>> StartProfilingServer(int basePort, QuillmarHandler& h);

}  // namespace quillmar::handler
