/*
 * Picks the slot for a lifecycle method by exact name and runs it once the initialized flag
 * allows.
 */
#include "handler/lifecycle_router.h"

namespace quillmar::handler {

QUILLMAR_SENTINEL(ErrServerNotInitialized, "server not initialized")

rpc::Outcome LifecycleRouter::Handle(rpc::Request& req) {
  const Slot* slot = nullptr;
  const std::string& m = req.method;
  if (m == "initialize") slot = &initialize;
  else if (m == "initialized") slot = &initialized;
  else if (m == "shutdown") slot = &shutdown;
  else if (m == "exit") slot = &exit;
  else if (m == "workspace/didChangeConfiguration") slot = &didChangeConfiguration;
  else if (m == "$/setTrace") slot = &setTrace;
  else if (m == "$/logTrace") slot = &logTrace;
  else if (m == "$/cancelRequest") slot = &cancelRequest;
  // Tested before the flag, so an unknown method is not found even before `initialize`.
  if (!slot) return rpc::Outcome{};  // not found
  if (m != "initialize" && !Initialized()) return rpc::Outcome{nullptr, true, true, ErrServerNotInitialized()};
  // A slot left unfilled answers null as a success.
  if (!*slot) return rpc::Outcome{nullptr, true, true, {}};
  return (*slot)(req);
}

}  // namespace quillmar::handler
