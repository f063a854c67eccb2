#include "handler/factory.h"

namespace quillmar::handler {

namespace {
// Serves no method yet: every request is answered "method not supported".
class NoMethodHandler : public rpc::Handler {
 public:
  rpc::Outcome Handle(rpc::Request&) override { return rpc::Outcome{}; }
};
}  // namespace

cmd::Hooks CommandHooks() {
  cmd::Hooks h;
  h.newHandler = [](std::function<bool(const std::string&)>&) -> core::Result<std::shared_ptr<rpc::Handler>> {
    return std::make_shared<NoMethodHandler>();
  };
  return h;
}

}  // namespace quillmar::handler
