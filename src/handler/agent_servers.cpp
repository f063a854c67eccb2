#include "handler/agent_servers.h"

#include "agents/launch.h"
#include "agents/proxy.h"
#include "agents/registry.h"
#include "core/log.h"
#include "handler/quillmar_handler.h"
#include "nav/records.h"
#include "nav/server.h"

namespace quillmar::handler {

using core::Result;

namespace {

constexpr const char* kLocal = agents::kLocalAgentServer;

nav::ACPAgentServerBinaryDistribution toMethodsBinary(const agents::AgentServerBinaryDistribution& d) {
  return nav::ACPAgentServerBinaryDistribution{d.archive, d.sha256, d.cmd, d.args, d.env};
}

agents::AgentServerBinaryDistribution toProxyBinary(const nav::ACPAgentServerBinaryDistribution& d) {
  return agents::AgentServerBinaryDistribution{d.Archive, d.SHA256, d.Cmd, d.Args, d.Env};
}

agents::AgentServerConfig toProxyAgentServer(const nav::ACPAgentServerConfig& c) {
  agents::AgentServerConfig out{.type = c.Type,
                                .command = c.Command,
                                .args = c.Args,
                                .env = c.Env,
                                .defaultConfigOptions = c.DefaultConfigOptions};
  for (const auto& [target, d] : c.Binary) out.binary[target] = toProxyBinary(d);
  return out;
}

nav::ACPAgentServerConfig toMethodsAgentServer(const agents::AgentServerConfig& c) {
  nav::ACPAgentServerConfig out;
  out.Type = c.type;
  out.Command = c.command;
  out.Args = c.args;
  out.Env = c.env;
  out.DefaultConfigOptions = c.defaultConfigOptions;
  for (const auto& [target, d] : c.binary) out.Binary[target] = toMethodsBinary(d);
  return out;
}

// Whether the host sees the agent server "local".
bool hostShowsLocalAgentServer(const std::string& corvelHost) { return corvelHost == "desktop"; }

// The host rule over a set and its default: without the desktop, "local"
// goes and a default "local" reads "quillmar".
void applyHostRule(bool desktop, nav::ACPAgentServers& servers, std::string* defaultName = nullptr) {
  if (desktop) return;
  servers.erase(kLocal);
  if (defaultName && *defaultName == kLocal) *defaultName = agents::kDefaultAgentServer;
}

}  // namespace

nav::ACPAgentServers toMethodsAgentServers(const agents::AgentServerMap& servers) {
  nav::ACPAgentServers out;
  for (const auto& [name, c] : servers) out[name] = toMethodsAgentServer(c);
  return out;
}

agents::AgentServerMap toProxyAgentServers(const nav::ACPAgentServers& servers) {
  agents::AgentServerMap out;
  for (const auto& [name, c] : servers) out[name] = toProxyAgentServer(c);
  return out;
}

Result<nav::ACPAgentServerConfig> resolveACPRegistryAgentServerConfig(const core::Context& ctx,
                                                                      const std::string& registryId) {
  auto resolved = agents::RegistryAgentServerConfig(ctx, registryId);
  if (!resolved) return core::Fail(resolved.error());
  return toMethodsAgentServer(*resolved);
}

Result<nav::ACPNavAgentServersState> QuillmarHandler::ACPNavListAgentServers(
    const core::Context& ctx, const nav::ACPNavListAgentServersParams* params) {
  auto state = navServer_->ListAgentServers(ctx, params);
  if (!state) return core::Fail(state.error());
  applyHostRule(hostShowsLocalAgentServer(config()->corvelHost), state->AgentServers, &state->DefaultAgentServer);
  return state;
}

nav::ACPNavAgentRuntimesState QuillmarHandler::CheckACPNavAgentRuntimes(const core::Context&,
                                                                        const nav::ACPNavCheckAgentRuntimesParams*) {
  // The helper's environment with the login shell's merged over it: npx is
  // often installed by a version manager the login shell sets up.
  auto [path, found] = agents::LookupExecutable("npx");
  nav::ACPNavAgentRuntimesState out;
  out.Npx.Available = found;
  if (found) out.Npx.Path = path;
  return out;
}

Result<nav::ACPNavInstallAgentServerOutput> QuillmarHandler::InstallACPNavAgentServer(
    const core::Context& ctx, const nav::ACPNavInstallAgentServerParams* params) {
  if (!params->Config.Binary.empty()) {
    // Downloads and unpacks this platform's build unless its install folder
    // exists; what to run is worked out again at each agent start.
    std::map<std::string, agents::AgentServerBinaryDistribution> binary;
    for (const auto& [target, d] : params->Config.Binary) binary[target] = toProxyBinary(d);
    auto prepared = agents::PrepareRegistryBinary(ctx, params->AgentServer, binary);
    if (!prepared) return core::Fail(prepared.error());
  }
  // A failure here leaves the unpacked build in place: a later call finds
  // it and records without downloading.
  if (auto s = navServer_->RecordInstalledRegistryAgentServer(ctx, params->AgentServer, params->Config); !s)
    return core::Fail(s.error());
  return nav::ACPNavInstallAgentServerOutput{true};
}

Result<nav::ACPNavAgentServersState> QuillmarHandler::SetACPNavAgentServers(
    const core::Context& ctx, const nav::ACPNavSetAgentServersParams* params) {
  agents::AgentServerMap previous = activeACPAgentServers(ctx);
  const bool desktop = hostShowsLocalAgentServer(config()->corvelHost);
  // A host without "local" never sees it, so the set it sends back lacks
  // it and names "quillmar" where "local" is the default: the stored
  // "local" entry and default stay as they are.
  nav::ACPNavSetAgentServersParams keptLocal;
  if (params && !desktop) {
    auto stored = navServer_->ListAgentServers(ctx, nullptr);
    if (stored) {
      auto local = stored->AgentServers.find(kLocal);
      const bool keepEntry = local != stored->AgentServers.end() && !params->AgentServers.contains(kLocal);
      const bool keepDefault =
          stored->DefaultAgentServer == kLocal && params->DefaultAgentServer == agents::kDefaultAgentServer;
      if (keepEntry || keepDefault) {
        keptLocal = *params;
        if (keepEntry) keptLocal.AgentServers[kLocal] = local->second;
        if (keepDefault) keptLocal.DefaultAgentServer = kLocal;
        params = &keptLocal;
      }
    }
  }
  auto state = navServer_->SetAgentServers(ctx, params);
  if (!state) return core::Fail(state.error());
  applyHostRule(desktop, state->AgentServers, &state->DefaultAgentServer);
  // Agents whose way of running changed, or that are gone, stop now; the
  // next call starts them with the new configuration.
  if (auto s = proxy_->StopChangedAgentServers(previous, toProxyAgentServers(state->AgentServers)); !s) {
    core::log::Warn("failed to stop changed ACP agent subprocesses after agent server update", {{"err", s.error()}});
  }
  return state;
}

agents::AgentServerMap QuillmarHandler::activeACPAgentServers(const core::Context& ctx) {
  auto cfg = config();
  const bool desktop = hostShowsLocalAgentServer(cfg->corvelHost);
  if (navServer_->HasStore()) {
    auto stored = navServer_->AgentServers(ctx);
    if (stored) {
      applyHostRule(desktop, *stored);
      return toProxyAgentServers(*stored);
    }
    core::log::Warn("failed to load ACP agent servers from corvel config; falling back to config",
                    {{"err", stored.error()}});
  }
  // The app's own "agentServers" option, under the same host rule.
  auto servers = toMethodsAgentServers(cfg->agentServers);
  applyHostRule(desktop, servers);
  return toProxyAgentServers(servers);
}

core::Status RegisterAgentServerMethods(api::MethodTable& t, QuillmarHandler& h) {
  QUILLMAR_TRY_STATUS((api::registerExtensionMethod<nav::ACPNavListAgentServersParams, nav::ACPNavAgentServersState>(
      t, "quillmar/acpNav/listAgentServers", {.description = "lists locally enabled ACP agent servers"},
      [&h](const core::Context& ctx, const nav::ACPNavListAgentServersParams* in) {
        return h.ACPNavListAgentServers(ctx, in);
      })));
  QUILLMAR_TRY_STATUS((api::registerExtensionMethod<nav::ACPNavCheckAgentRuntimesParams, nav::ACPNavAgentRuntimesState>(
      t, "quillmar/acpNav/checkAgentRuntimes",
      {.description = "reports whether the runtimes registry ACP agent distributions launch through are available"},
      [&h](const core::Context& ctx, const nav::ACPNavCheckAgentRuntimesParams* in)
          -> Result<nav::ACPNavAgentRuntimesState> { return h.CheckACPNavAgentRuntimes(ctx, in); })));
  // A download may take up to the installer's own bound: no deadline.
  QUILLMAR_TRY_STATUS(
      (api::registerExtensionMethodNoDeadline<nav::ACPNavInstallAgentServerParams, nav::ACPNavInstallAgentServerOutput>(
          t, "quillmar/acpNav/installAgentServer",
          {.description = "downloads and unpacks registry ACP agent server assets before enabling the server",
           .nullParams = api::NullParams::Refused},
          [&h](const core::Context& ctx, const nav::ACPNavInstallAgentServerParams* in) {
            return h.InstallACPNavAgentServer(ctx, in);
          })));
  // JSON null reaches the navigation server, which refuses it after its
  // closed-database check, as its own rows do.
  QUILLMAR_TRY_STATUS((api::registerExtensionMethod<nav::ACPNavSetAgentServersParams, nav::ACPNavAgentServersState>(
      t, "quillmar/acpNav/setAgentServers", {.description = "replaces the locally enabled ACP agent servers"},
      [&h](const core::Context& ctx, const nav::ACPNavSetAgentServersParams* in) {
        return h.SetACPNavAgentServers(ctx, in);
      })));
  return {};
}

}  // namespace quillmar::handler
