#include "agents/catalogue.h"

#include "agents/launch.h"
#include "agents/registry.h"
#include "core/log.h"
#include "core/tasks.h"
#include "nav/server.h"
#include "nav/store.h"

namespace quillmar::agents {

using core::Result;

namespace {

constexpr const char* kLocal = kLocalAgentServer;

nav::ACPAgentServerBinaryDistribution toMethodsBinary(const AgentServerBinaryDistribution& d) {
  return nav::ACPAgentServerBinaryDistribution{d.archive, d.sha256, d.cmd, d.args, d.env};
}

AgentServerBinaryDistribution toProxyBinary(const nav::ACPAgentServerBinaryDistribution& d) {
  return AgentServerBinaryDistribution{d.Archive, d.SHA256, d.Cmd, d.Args, d.Env};
}

AgentServerConfig toProxyAgentServer(const nav::ACPAgentServerConfig& c) {
  AgentServerConfig out{.type = c.Type,
                        .command = c.Command,
                        .args = c.Args,
                        .env = c.Env,
                        .defaultConfigOptions = c.DefaultConfigOptions};
  for (const auto& [target, d] : c.Binary) out.binary[target] = toProxyBinary(d);
  return out;
}

nav::ACPAgentServerConfig toMethodsAgentServer(const AgentServerConfig& c) {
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
  if (defaultName && *defaultName == kLocal) *defaultName = kDefaultAgentServer;
}

}  // namespace

nav::ACPAgentServers toMethodsAgentServers(const AgentServerMap& servers) {
  nav::ACPAgentServers out;
  for (const auto& [name, c] : servers) out[name] = toMethodsAgentServer(c);
  return out;
}

AgentServerMap toProxyAgentServers(const nav::ACPAgentServers& servers) {
  AgentServerMap out;
  for (const auto& [name, c] : servers) out[name] = toProxyAgentServer(c);
  return out;
}

Result<nav::ACPAgentServerConfig> resolveACPRegistryAgentServerConfig(const core::Context& ctx,
                                                                      const std::string& registryId) {
  auto resolved = RegistryAgentServerConfig(ctx, registryId);
  if (!resolved) return core::Fail(resolved.error());
  return toMethodsAgentServer(*resolved);
}

Catalogue::Catalogue(nav::Server& nav, Hooks hooks) : nav_(nav), hooks_(std::move(hooks)) {}

Catalogue::~Catalogue() {
  std::unique_lock lk(repairMu_);
  if (cancelRepair_) cancelRepair_();
  repairDone_.wait(lk, [&] { return !repairRunning_; });
}

Result<nav::ACPNavAgentServersState> Catalogue::List(const core::Context& ctx,
                                                     const nav::ACPNavListAgentServersParams* params) {
  auto state = nav_.ListAgentServers(ctx, params);
  if (!state) return core::Fail(state.error());
  applyHostRule(hostShowsLocalAgentServer(hooks_.settings().host), state->AgentServers, &state->DefaultAgentServer);
  return state;
}

nav::ACPNavAgentRuntimesState Catalogue::CheckRuntimes(const core::Context&,
                                                       const nav::ACPNavCheckAgentRuntimesParams*) {
  // The helper's environment with the login shell's merged over it: npx is
  // often installed by a version manager the login shell sets up.
  auto [path, found] = LookupExecutable("npx");
  nav::ACPNavAgentRuntimesState out;
  out.Npx.Available = found;
  if (found) out.Npx.Path = path;
  return out;
}

Result<nav::ACPNavInstallAgentServerOutput> Catalogue::Install(const core::Context& ctx,
                                                               const nav::ACPNavInstallAgentServerParams* params) {
  if (!params->Config.Binary.empty()) {
    // Downloads and unpacks this platform's build unless its install folder
    // exists; what to run is worked out again at each agent start.
    std::map<std::string, AgentServerBinaryDistribution> binary;
    for (const auto& [target, d] : params->Config.Binary) binary[target] = toProxyBinary(d);
    auto prepared = PrepareRegistryBinary(ctx, params->AgentServer, binary);
    if (!prepared) return core::Fail(prepared.error());
  }
  // A failure here leaves the unpacked build in place: a later call finds
  // it and records without downloading.
  if (auto s = nav_.RecordInstalledRegistryAgentServer(ctx, params->AgentServer, params->Config); !s)
    return core::Fail(s.error());
  return nav::ACPNavInstallAgentServerOutput{true};
}

Result<nav::ACPNavAgentServersState> Catalogue::Set(const core::Context& ctx,
                                                    const nav::ACPNavSetAgentServersParams* params) {
  AgentServerMap previous = Active(ctx);
  const bool desktop = hostShowsLocalAgentServer(hooks_.settings().host);
  // A host without "local" never sees it, so the set it sends back lacks
  // it and names "quillmar" where "local" is the default: the stored
  // "local" entry and default stay as they are.
  nav::ACPNavSetAgentServersParams keptLocal;
  if (params && !desktop) {
    auto stored = nav_.ListAgentServers(ctx, nullptr);
    if (stored) {
      auto local = stored->AgentServers.find(kLocal);
      const bool keepEntry = local != stored->AgentServers.end() && !params->AgentServers.contains(kLocal);
      const bool keepDefault =
          stored->DefaultAgentServer == kLocal && params->DefaultAgentServer == kDefaultAgentServer;
      if (keepEntry || keepDefault) {
        keptLocal = *params;
        if (keepEntry) keptLocal.AgentServers[kLocal] = local->second;
        if (keepDefault) keptLocal.DefaultAgentServer = kLocal;
        params = &keptLocal;
      }
    }
  }
  auto state = nav_.SetAgentServers(ctx, params);
  if (!state) return core::Fail(state.error());
  applyHostRule(desktop, state->AgentServers, &state->DefaultAgentServer);
  // Agents whose way of running changed, or that are gone, stop now; the
  // next call starts them with the new configuration.
  if (!hooks_.stopChanged) return state;
  if (auto s = hooks_.stopChanged(previous, toProxyAgentServers(state->AgentServers)); !s) {
    core::log::Warn("failed to stop changed ACP agent subprocesses after agent server update", {{"err", s.error()}});
  }
  return state;
}

AgentServerMap Catalogue::Active(const core::Context& ctx) {
  const AppSettings app = hooks_.settings();
  const bool desktop = hostShowsLocalAgentServer(app.host);
  if (nav_.HasStore()) {
    auto stored = nav_.AgentServers(ctx);
    if (stored) {
      applyHostRule(desktop, *stored);
      return toProxyAgentServers(*stored);
    }
    core::log::Warn("failed to load ACP agent servers from corvel config; falling back to config",
                    {{"err", stored.error()}});
  }
  // The app's own "agentServers" option, under the same host rule.
  auto servers = toMethodsAgentServers(app.agentServers);
  applyHostRule(desktop, servers);
  return toProxyAgentServers(servers);
}

core::Status Catalogue::EnsureStore(const core::Context& ctx) {
  constexpr const char* kMalformed = "corvel config is malformed; continuing with fallback agent configuration";
  std::shared_ptr<nav::CorvelConfigAgentServerStore> opened;
  if (!nav_.HasStore()) {
    auto path = nav::acpNavDB();
    if (!path) return core::Fail(path.error());
    auto store = nav::Open(ctx, *path);
    if (!store) return core::Fail(store.error());
    nav_.SetStore(*store);
    opened = std::make_shared<nav::CorvelConfigAgentServerStore>(nav::CorvelConfigPath());
    nav_.SetAgentServerStore(opened);
    if (auto s = opened->MigrateFromDB(ctx, store->get()); !s) {
      if (!nav::IsCorvelConfigParseError(s.error())) return s;
      core::log::Warn(kMalformed, {{"err", s.error()}});
      return {};
    }
  }
  auto agentServers = nav_.agentServerStore();
  if (!agentServers) return core::Fail(nav::ErrNoDatabase());
  if (auto s = agentServers->SeedAgentServersIfNeeded(ctx, toMethodsAgentServers(hooks_.settings().agentServers)); !s) {
    if (!nav::IsCorvelConfigParseError(s.error())) return s;
    core::log::Warn(kMalformed, {{"err", s.error()}});
    return {};
  }
  if (opened) {
    // The repair may fetch the registry: it runs in the background, on a
    // context the request's end does not reach, for at most 5 seconds. It
    // begins once the request that opened the store has its answer: loading
    // the HTTP library then holds the dynamic loader's lock, which would
    // otherwise stall the answer behind it.
    auto [rctx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(5));
    {
      std::lock_guard lk(repairMu_);
      repairRunning_ = true;
      cancelRepair_ = cancel;
    }
    core::WithRecover([this, opened, resolver = hooks_.registryResolver, request = ctx, rctx = rctx, cancel = cancel] {
      // Marked done however the repair ends, a fault included.
      struct Done {
        Catalogue* c;
        ~Done() {
          std::lock_guard lk(c->repairMu_);
          c->repairRunning_ = false;
          c->repairDone_.notify_all();
        }
      } done{this};
      if (request.CanEnd()) {
        // Until the request ends, or the repair's own bound or cancel does.
        auto [started, start] = core::WithCancel(rctx);
        core::OnDoneScope whenAnswered(request, start);
        started.Wait();
        start();
      }
      if (auto s = opened->RepairInstalledRegistryAgentServers(rctx, resolver); !s) {
        core::log::Warn("failed to repair installed ACP registry agent server state", {{"err", s.error()}});
      }
      cancel();
    });
  }
  return {};
}

core::Status RegisterAgentServerMethods(api::MethodTable& t, Catalogue& catalogue) {
  QUILLMAR_TRY_STATUS((api::registerExtensionMethod<nav::ACPNavListAgentServersParams, nav::ACPNavAgentServersState>(
      t, "quillmar/acpNav/listAgentServers", {.description = "lists locally enabled ACP agent servers"},
      [&catalogue](const core::Context& ctx, const nav::ACPNavListAgentServersParams* in) {
        return catalogue.List(ctx, in);
      })));
  QUILLMAR_TRY_STATUS((api::registerExtensionMethod<nav::ACPNavCheckAgentRuntimesParams, nav::ACPNavAgentRuntimesState>(
      t, "quillmar/acpNav/checkAgentRuntimes",
      {.description = "reports whether the runtimes registry ACP agent distributions launch through are available"},
      [&catalogue](const core::Context& ctx, const nav::ACPNavCheckAgentRuntimesParams* in)
          -> Result<nav::ACPNavAgentRuntimesState> { return catalogue.CheckRuntimes(ctx, in); })));
  // A download may take up to the installer's own bound: no deadline.
  QUILLMAR_TRY_STATUS(
      (api::registerExtensionMethodNoDeadline<nav::ACPNavInstallAgentServerParams, nav::ACPNavInstallAgentServerOutput>(
          t, "quillmar/acpNav/installAgentServer",
          {.description = "downloads and unpacks registry ACP agent server assets before enabling the server",
           .nullParams = api::NullParams::Refused},
          [&catalogue](const core::Context& ctx, const nav::ACPNavInstallAgentServerParams* in) {
            return catalogue.Install(ctx, in);
          })));
  // JSON null reaches the navigation server, which refuses it after its
  // closed-database check, as its own rows do.
  QUILLMAR_TRY_STATUS((api::registerExtensionMethod<nav::ACPNavSetAgentServersParams, nav::ACPNavAgentServersState>(
      t, "quillmar/acpNav/setAgentServers", {.description = "replaces the locally enabled ACP agent servers"},
      [&catalogue](const core::Context& ctx, const nav::ACPNavSetAgentServersParams* in) {
        return catalogue.Set(ctx, in);
      })));
  return {};
}

}  // namespace quillmar::agents
