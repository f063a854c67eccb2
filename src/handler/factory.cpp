#include "handler/factory.h"

#include "agents/shellenv.h"
#include "handler/method_table.h"
#include "handler/openapi_server.h"

namespace quillmar::handler {

cmd::Hooks CommandHooks() {
  cmd::Hooks h;
  h.newHandler =
      [](std::function<bool(const std::string&)>& isConcurrent) -> core::Result<std::shared_ptr<rpc::Handler>> {
    // The login-shell environment first, so that everything the handler
    // starts sees the user's PATH.
    agents::shellenv::ApplyToProcess();
    auto handler = New();
    if (!handler) return core::Fail(handler.error());
    isConcurrent = [raw = handler->get()](const std::string& m) { return raw->IsConcurrentMethod(m); };
    return std::shared_ptr<rpc::Handler>(*handler);
  };
  h.runOpenAPI = RunOpenAPIServer;
  // Each announces the whole pending set: only the latest is worth writing.
  h.replaceQueued = {"quillmar/acp/approvals/didChange"};
  return h;
}

}  // namespace quillmar::handler
