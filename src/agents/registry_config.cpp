#include <mutex>

#include "agents/registry.h"

namespace quillmar::agents {

namespace {

std::mutex& urlMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::string& urlSetting() {
  static auto* url = new std::string("https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json");
  return *url;
}

}  // namespace

std::string RegistryURL() {
  std::lock_guard lk(urlMu());
  return urlSetting();
}

void SetRegistryURL(std::string url) {
  std::lock_guard lk(urlMu());
  urlSetting() = std::move(url);
}

core::Result<AgentServerConfig> RegistryAgentServerConfig(const core::Context&, const std::string& registryId) {
  return core::Fail(AgentInstallError{registryId, core::Error::New("ACP registry is not available")}.ToError());
}

}  // namespace quillmar::agents
