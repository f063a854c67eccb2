// Which client sent a request: "primary" for the app's own connection, or
// "remote:" + device id + "/" + connection UUID for a paired phone.
#pragma once

#include <string>

#include "core/context.h"

namespace quillmar::methods {

inline constexpr const char* kPrimaryOrigin = "primary";

// The context key the origin is stored under.
const void* ClientOriginKey();

core::Context WithClientOrigin(const core::Context& ctx, const std::string& origin);
// The stored origin; "primary" when there is none or it is empty.
std::string ClientOriginFromContext(const core::Context& ctx);
// The device id of a phone's origin; empty for any other origin.
std::string ClientOriginDevice(const std::string& origin);

}  // namespace quillmar::methods
