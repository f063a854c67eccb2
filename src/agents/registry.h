// Where agent servers from the agent registry are installed: the target key
// of a platform, the cache folder that holds every unpacked distribution,
// and the folder of one distribution inside it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/config.h"
#include "core/context.h"
#include "core/error.h"
#include "nav/agent_installs.h"
#include "net/http_client.h"
#include "net/url.h"

namespace quillmar::agents {


// An agent server that could not be resolved from the registry or installed.
// As an error its text is "acpproxy: install agent server %q: %v" and it
// wraps the cause and ErrAgentInstall().
struct AgentInstallError {
  std::string agentServer;  // the agent-server name, or the registry id resolved
  core::Error err;

  core::Error ToError() const;
};
// Identifies an AgentInstallError in any chain.
const core::Error& ErrAgentInstall();
// What an agent start answers with: err unchanged, unless it holds an
// AgentInstallError (of agentServer); then the same text carrying the
// application error 1502 with data {"agentInstall": {"agentServer"}}.
core::Error AgentInstallLaunchError(const core::Error& err, const std::string& agentServer);

// "localhost", an address in 127.0.0.0/8 (also IPv4-mapped IPv6) or ::1.
// host comes without port and without IPv6 brackets.
bool IsLoopbackHost(std::string_view host);
// Every registry download (document, redirect target, archive) passes this:
// https to any host, http only to a loopback host.
core::Status CheckRegistryURL(const net::URLParts& url);
core::Status CheckRegistryURLString(std::string_view url);
// Options of a registry HTTP client: the total timeout and the redirect
// policy (each target checked, at most four redirects). Callers add their
// own body limit.
net::HTTPClientOptions RegistryHTTPClientOptions(net::Clock::duration timeout);

// ---- Registry configurations (registry_config.cpp) ----

// The registry document's address; tests point it at a loopback server.
std::string RegistryURL();
void SetRegistryURL(std::string url);

// Resolves one registry agent: fetched from the registry, else the copy
// cached by the last successful fetch. Fails with an AgentInstallError.
core::Result<AgentServerConfig> RegistryAgentServerConfig(const core::Context& ctx, const std::string& registryId);

// ---- Binary installation (registry_install.cpp) ----

// Installs (once) the build of this platform from binary and returns how to
// run it: the command inside the install root, its arguments and variables.
// An install root that exists is used as it is. Only a failed download or
// unpacking is an AgentInstallError; a missing build, an incomplete or
// invalid distribution and a command outside the root or missing are plain
// errors. Installs of one root in this process run one at a time.
core::Result<PreparedBinary> PrepareRegistryBinary(const core::Context& ctx, const std::string& agentServer,
                                                   const std::map<std::string, AgentServerBinaryDistribution>& binary);

}  // namespace quillmar::agents
