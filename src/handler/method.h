// One entry of the method table: given the request context and the request,
// it returns a result value and an error.
#pragma once

#include <functional>

#include "core/context.h"
#include "core/json.h"
#include "rpc/server.h"

namespace quillmar::handler {

struct MethodResult {
  core::Json result;  // null when there is none
  core::Error err;
};

using MethodHandler = std::function<MethodResult(const core::Context&, rpc::Request&)>;

// "invalid request params": carried in the chain of every params failure
// of a method entry; the request pipeline recognises it by identity.
const core::Error& ErrInvalidRequestParams();

// The registration record of one method.
struct JSONRPCOperation {
  std::string Summary;
  std::string Description;
  std::string Method;
};

}  // namespace quillmar::handler
