// The agent-server catalogue: the four "quillmar/acpNav/" methods through
// which the app lists, checks, installs and replaces its agent servers, and
// the conversions between the stored (wire) form of an agent server and the
// form the agent server proxy runs.
//
// One rule holds throughout: the agent server "local" exists only for the
// desktop app ("corvelHost" "desktop"). For any other host it is left out of
// every set that is listed, returned or run, and a default of "local" is
// reported as "quillmar". The stored configuration itself keeps it.
#pragma once

#include <string>

#include "agents/config.h"
#include "api/registry.h"
#include "core/context.h"
#include "core/error.h"
#include "nav/agent_servers.h"

namespace quillmar::handler {

class QuillmarHandler;

// Field-by-field copies between the two forms; each binary map is copied
// target by target, and an empty one stays empty.
nav::ACPAgentServers toMethodsAgentServers(const agents::AgentServerMap& servers);
agents::AgentServerMap toProxyAgentServers(const nav::ACPAgentServers& servers);

// The registry agent with that id as a stored configuration: fetched, else
// the copy cached by the last fetch; nothing is downloaded. Its failure is
// the registry's, unchanged. The navigation store's repair of registry
// installs calls this.
core::Result<nav::ACPAgentServerConfig> resolveACPRegistryAgentServerConfig(const core::Context& ctx,
                                                                            const std::string& registryId);

// "quillmar/acpNav/listAgentServers", "checkAgentRuntimes",
// "installAgentServer" (no deadline) and "setAgentServers", all concurrent.
core::Status RegisterAgentServerMethods(api::MethodTable& table, QuillmarHandler& h);

}  // namespace quillmar::handler
