/*
 * Copies configured headers in map order, then appends the token's header.
 */
#include "mcp/auth_headers.h"

#include <strings.h>

namespace quillmar::mcp {

std::vector<authHeader> buildAuthHeaders(const std::map<std::string, std::string>& headers, const std::string& token) {
  std::vector<authHeader> out;
  for (const auto& [name, value] : headers) {
    // With an empty token, a configured Authorization header is kept.
    if (!token.empty() && strcasecmp(name.c_str(), "authorization") == 0) continue;
    out.push_back({name, value});
  }
  if (!token.empty()) out.push_back({"Authorization", "Bearer " + token});
  return out;
}

}  // namespace quillmar::mcp
