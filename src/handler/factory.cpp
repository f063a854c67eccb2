#include "handler/factory.h"

#include "handler/quillmar_handler.h"

namespace quillmar::handler {

cmd::Hooks CommandHooks() {
  cmd::Hooks h;
  h.newHandler = [](std::function<bool(const std::string&)>& isConcurrent)
      -> core::Result<std::shared_ptr<rpc::Handler>> {
    auto handler = std::make_shared<QuillmarHandler>();
    isConcurrent = [raw = handler.get()](const std::string& m) { return raw->IsConcurrentMethod(m); };
    return std::shared_ptr<rpc::Handler>(handler);
  };
  return h;
}

}  // namespace quillmar::handler
