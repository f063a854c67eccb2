#include "nav/agent_servers.h"

#include "nav/util.h"

namespace quillmar::nav {

std::string normalizeAgentServerName(std::string_view name) {
  std::string n = trimSpace(name);
  if (n.empty() || n == "default") return kBuiltinAgentServer;
  return n;
}

}  // namespace quillmar::nav
