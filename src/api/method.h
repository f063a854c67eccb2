// One entry of the method table: given the request context and the raw
// params, it returns a result value and an error.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/json.h"

namespace quillmar::api {

struct MethodResult {
  core::Json result;  // null when there is none
  core::Error err;
  std::string text = {};  // instead of result: its JSON text, when the method wrote it itself
};

// params is null when the message had no params member at all.
using MethodHandler = std::function<MethodResult(const core::Context&, const core::Json* params)>;

// "invalid request params": carried in the chain of every params failure
// of a method entry; the request pipeline recognises it by identity.
const core::Error& ErrInvalidRequestParams();

// How a method is described in the API document.
struct JSONRPCOperation {
  std::string Summary;
  std::string Description;
  std::string Method;
};

}  // namespace quillmar::api
