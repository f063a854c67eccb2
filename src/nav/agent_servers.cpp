/*
 * Instantiates the record code of the two agent-server structs, and turns blank names and
 * "default" into the built-in server's name.
 */
#include "nav/agent_servers.h"

#include "core/record_impl.h"
#include "nav/util.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPAgentServerBinaryDistribution);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPAgentServerConfig);

namespace quillmar::nav {

std::string normalizeAgentServerName(std::string_view name) {
  std::string n = trimSpace(name);
  if (n.empty() || n == "default") return kBuiltinAgentServer;
  return n;
}

}  // namespace quillmar::nav
