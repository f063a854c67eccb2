#include "agents/registry.h"

namespace quillmar::agents {

core::Result<PreparedBinary> PrepareRegistryBinary(const core::Context&, const std::string& agentServer,
                                                   const std::map<std::string, AgentServerBinaryDistribution>&) {
  return core::Fail(AgentInstallError{agentServer, core::Error::New("ACP binary installs are not available")}.ToError());
}

}  // namespace quillmar::agents
