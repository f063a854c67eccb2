/*
 * Stores the origin of a request in its context and reads it back, and extracts the device id from
 * a remote origin. Writer and reader meet through one shared key.
 */
#include "methods/origin.h"

namespace quillmar::methods {

const void* ClientOriginKey() {
  // Only the address matters: a static object has one address for the whole run, so it cannot
  // collide with another key.
  static const char key = 0;
  return &key;
}

core::Context WithClientOrigin(const core::Context& ctx, const std::string& origin) {
  return core::WithValue(ctx, ClientOriginKey(), origin);
}

std::string ClientOriginFromContext(const core::Context& ctx) {
  const auto* v = core::ValueAs<std::string>(ctx, ClientOriginKey());
  if (!v || v->empty()) return kPrimaryOrigin;
  return *v;
}

std::string ClientOriginDevice(const std::string& origin) {
  static const std::string prefix = "remote:";
  if (origin.size() < prefix.size() || origin.compare(0, prefix.size(), prefix) != 0) return "";
  std::string rest = origin.substr(prefix.size());
  auto slash = rest.find('/');
  // "remote:abc/123" gives "abc"; without a slash, everything after the prefix is returned.
  return slash == std::string::npos ? rest : rest.substr(0, slash);
}

}  // namespace quillmar::methods
