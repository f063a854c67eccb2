// The HTTP headers of a remote connector: its configured headers, and the
// bearer token as the last header when there is one (replacing a configured
// "Authorization" header in any letter case).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quillmar::mcp {

struct authHeader {
  std::string name;
  std::string value;
};

std::vector<authHeader> buildAuthHeaders(const std::map<std::string, std::string>& headers, const std::string& token);

}  // namespace quillmar::mcp
