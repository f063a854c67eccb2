// The client a request came from, as its handler reaches it: notifications
// to that client (and, through the hub, to the others) and requests whose
// answer the handler waits for. The dispatcher stores both in the request's
// context, so handlers never see the transport's request record.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/json.h"

namespace quillmar::methods {

struct RequestClient {
  std::function<core::Status(const core::Context&, const std::string& method, const core::Json& params)> notify;
  std::function<core::Result<core::Json>(const core::Context&, const std::string& method, const core::Json& params)>
      call;
};

core::Context WithRequestClient(const core::Context& ctx, RequestClient client);
// The client stored in ctx; null for a context that no request made.
const RequestClient* RequestClientOf(const core::Context& ctx);

// Sends a notification to the client of ctx's request; fails when ctx
// carries no client (a background task).
core::Status NotifyClient(const core::Context& ctx, const std::string& method, const core::Json& params);
// Sends a request to the client of ctx's request and waits for its answer.
core::Result<core::Json> CallClient(const core::Context& ctx, const std::string& method, const core::Json& params);

}  // namespace quillmar::methods
