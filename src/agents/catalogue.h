// The agent-server catalogue: the four "quillmar/acpNav/" methods through
// which the app lists, checks, installs and replaces its agent servers, the
// set the agent server proxy runs, and the conversions between the stored
// (wire) form of an agent server and the form the proxy runs.
//
// One rule holds throughout: the agent server "local" exists only for the
// desktop app ("corvelHost" "desktop"). For any other host it is left out of
// every set that is listed, returned or run, and a default of "local" is
// reported as "quillmar". The stored configuration itself keeps it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "agents/config.h"
#include "api/registry.h"
#include "core/context.h"
#include "core/error.h"
#include "nav/agent_servers.h"
#include "nav/corvel_config.h"
#include "nav/records.h"

namespace quillmar::nav {
class Server;
}  // namespace quillmar::nav

namespace quillmar::agents {

// Field-by-field copies between the two forms; each binary map is copied
// target by target, and an empty one stays empty.
nav::ACPAgentServers toMethodsAgentServers(const AgentServerMap& servers);
AgentServerMap toProxyAgentServers(const nav::ACPAgentServers& servers);

// The registry agent with that id as a stored configuration: fetched, else
// the copy cached by the last fetch; nothing is downloaded. Its failure is
// the registry's, unchanged. The navigation store's repair of registry
// installs calls this.
core::Result<nav::ACPAgentServerConfig> resolveACPRegistryAgentServerConfig(const core::Context& ctx,
                                                                            const std::string& registryId);

class Catalogue {
 public:
  // What the app's configuration says, read from one snapshot.
  struct AppSettings {
    std::string host;             // "corvelHost"
    AgentServerMap agentServers;  // the app's "agentServers" option
  };
  struct Hooks {
    std::function<AppSettings()> settings = {};
    // Stops the running agents whose way of running changed or that are
    // gone.
    std::function<core::Status(const AgentServerMap& previous, const AgentServerMap& next)> stopChanged = {};
    // Looks registry agent servers up for the background repair of missing
    // install records; while empty the repair does nothing.
    nav::RegistryAgentServerResolver registryResolver = resolveACPRegistryAgentServerConfig;
  };

  // The agent servers are kept in nav's store, which outlives the catalogue.
  Catalogue(nav::Server& nav, Hooks hooks);
  // Ends the background repair, if one runs, and waits for it.
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // "quillmar/acpNav/listAgentServers".
  core::Result<nav::ACPNavAgentServersState> List(const core::Context& ctx,
                                                  const nav::ACPNavListAgentServersParams* params);
  // Whether npx is found on the helper's search path merged with the login
  // shell's. Never fails.
  nav::ACPNavAgentRuntimesState CheckRuntimes(const core::Context& ctx,
                                              const nav::ACPNavCheckAgentRuntimesParams* params);
  // Installs this platform's build of a configuration with binaries (the
  // name as given), then records the configuration as a registry install.
  core::Result<nav::ACPNavInstallAgentServerOutput> Install(const core::Context& ctx,
                                                            const nav::ACPNavInstallAgentServerParams* params);
  // Replaces the stored set, then stops the running agents whose way of
  // running changed or that are gone (a failure to stop is only logged).
  core::Result<nav::ACPNavAgentServersState> Set(const core::Context& ctx,
                                                 const nav::ACPNavSetAgentServersParams* params);
  // The agent servers the proxy runs: the navigation store's once its
  // database is open and readable, else the app's "agentServers" option.
  // Never carries a default and never fails.
  AgentServerMap Active(const core::Context& ctx);

  // Opens and migrates the navigation database when none is open yet,
  // installs the agent-server file store and moves the database's older
  // agent-server rows into it; on every call seeds the file with the app's
  // "agentServers" while it holds none.
  core::Status EnsureStore(const core::Context& ctx);

 private:
  nav::Server& nav_;
  const Hooks hooks_;
  // The background repair started by EnsureStore: ended and waited for when
  // the catalogue goes, so it never outlives the helper's other parts.
  std::mutex repairMu_;
  std::condition_variable repairDone_;
  bool repairRunning_ = false;
  core::CancelFunc cancelRepair_;
};

// "quillmar/acpNav/listAgentServers", "checkAgentRuntimes",
// "installAgentServer" (no deadline) and "setAgentServers", all concurrent.
core::Status RegisterAgentServerMethods(api::MethodTable& table, Catalogue& catalogue);

}  // namespace quillmar::agents
