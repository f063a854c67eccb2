// The router of the standard lifecycle methods: it decodes their params,
// answers "server not initialized" to all but `initialize` until
// `initialize` has succeeded, and keeps the initialized flag.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "core/json.h"
#include "rpc/server.h"

namespace quillmar::handler {

class LifecycleRouter {
 public:
  using Slot = std::function<rpc::Outcome(rpc::Request&)>;

  // Slots, filled while the central handler is built.
  Slot initialize, initialized, shutdown, exit, didChangeConfiguration, setTrace, logTrace, cancelRequest;

  // Routes one message; not found when the method is none of the above.
  rpc::Outcome Handle(rpc::Request& req);

  bool Initialized() const { return initialized_.load(); }
  void SetInitialized() { initialized_.store(true); }

 private:
  std::atomic<bool> initialized_{false};
};

// "server not initialized"
const core::Error& ErrServerNotInitialized();

}  // namespace quillmar::handler
