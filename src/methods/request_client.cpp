/*
 * Carries a client's two callbacks in the request context and lets handlers notify or call that
 * client through it. Both senders look the client up first and fail with an error when it is
 * missing.
 */
#include "methods/request_client.h"

namespace quillmar::methods {

namespace {
const void* RequestClientKey() {
  // The address of this static serves as the key, private to this file.
  static const char key = 0;
  return &key;
}

}  // namespace

const RequestClient* RequestClientOf(const core::Context& ctx) {
  return core::ValueAs<RequestClient>(ctx, RequestClientKey());
}

core::Context WithRequestClient(const core::Context& ctx, RequestClient client) {
  return core::WithValue(ctx, RequestClientKey(), std::move(client));
}

core::Status NotifyClient(const core::Context& ctx, const std::string& method, const core::Json& params) {
  const RequestClient* c = RequestClientOf(ctx);
  // Calling an empty std::function would throw, so a client without this callback is refused like
  // an absent one.
  if (!c || !c->notify) return core::Fail("no client to notify");
  return c->notify(ctx, method, params);
}

core::Result<core::Json> CallClient(const core::Context& ctx, const std::string& method, const core::Json& params) {
  const RequestClient* c = RequestClientOf(ctx);
  if (!c || !c->call) return core::Fail("no client to call");
  return c->call(ctx, method, params);
}

}  // namespace quillmar::methods
