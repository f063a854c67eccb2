// The navigation server's forwarding operations for preferences, the
// configuration cache and the agent servers. None of them notifies: these
// settings are not part of the navigation state.
#include "nav/server.h"

#include "api/registry.h"
#include "nav/corvel_config.h"

namespace quillmar::nav {

using core::Context;
using core::Fail;
using core::Result;
using core::Status;

namespace {

// Returned when the agent server store does not also implement InstalledRegistryAgentServerStore,
// and when there is no store at all.
constexpr const char* kNoInstallState = "ACP agent server store does not support registry install state";

}  // namespace

// The params are never read, which is why SetFileOpener can call this with a null pointer. Errors
// from requireStore and from the read pass through unchanged.
Result<nav::ACPNavFileOpenerState> Server::GetFileOpener(const Context& ctx, const nav::ACPNavGetFileOpenerParams*) {
  auto s = requireStore();
  if (!s) return Fail(s.error());
  auto v = (*s)->GetFileOpener(ctx);
  if (!v) return Fail(v.error());
  return nav::ACPNavFileOpenerState{std::move(*v)};
}

Result<nav::ACPNavFileOpenerState> Server::SetFileOpener(const Context& ctx, const nav::ACPNavSetFileOpenerParams* p) {
  // p is dereferenced below without a check of its own, so a null p has to come back from storeFor
  // as an error.
  auto s = storeFor(p);
  if (!s) return Fail(s.error());
  if (auto st = (*s)->SetFileOpener(ctx, p->FileOpener); !st) return Fail(st.error());
  // The answer is read back instead of echoing p, so it shows what the store kept: by the contract
  // in store.h a padded value comes back trimmed and a blank one comes back as "". An error from
  // this read does not mean that the write failed.
  return GetFileOpener(ctx, nullptr);
}

Result<nav::ACPNavGithubColorModeState> Server::GetGithubColorMode(const Context& ctx,
                                                                   const nav::ACPNavGetGithubColorModeParams*) {
  auto s = requireStore();
  if (!s) return Fail(s.error());
  auto v = (*s)->GetGithubColorMode(ctx);
  if (!v) return Fail(v.error());
  return nav::ACPNavGithubColorModeState{std::move(*v)};
}

Result<nav::ACPNavGithubColorModeState> Server::SetGithubColorMode(const Context& ctx,
                                                                   const nav::ACPNavSetGithubColorModeParams* p) {
  auto s = storeFor(p);
  if (!s) return Fail(s.error());
  if (auto st = (*s)->SetGithubColorMode(ctx, p->ColorMode); !st) return Fail(st.error());
  // As with the file opener, the stored value is the answer, so trimming or deletion by the store
  // is visible to the caller.
  return GetGithubColorMode(ctx, nullptr);
}

Result<nav::ACPNavKeybindingsState> Server::GetKeybindings(const Context& ctx, const nav::ACPNavGetKeybindingsParams*) {
  auto s = requireStore();
  if (!s) return Fail(s.error());
  auto v = (*s)->GetKeybindings(ctx);
  if (!v) return Fail(v.error());
  return nav::ACPNavKeybindingsState{std::move(*v)};
}

Result<nav::ACPNavKeybindingsState> Server::SetKeybindings(const Context& ctx,
                                                           const nav::ACPNavSetKeybindingsParams* p) {
  auto s = storeFor(p);
  if (!s) return Fail(s.error());
  if (auto st = (*s)->SetKeybindings(ctx, p->Keybindings); !st) return Fail(st.error());
  // Reading back turns an empty map, which deletes the stored overrides, into the same empty state
  // that an unset preference gives.
  return GetKeybindings(ctx, nullptr);
}

Result<nav::ACPNavConfigCacheState> Server::GetConfigCache(const Context& ctx,
                                                           const nav::ACPNavGetConfigCacheParams* p) {
  // Unlike the preference getters this one needs its params, for the agent server's name, so it
  // goes through storeFor and not requireStore.
  auto s = storeFor(p);
  if (!s) return Fail(s.error());
  auto entry = (*s)->GetConfigCache(ctx, p->AgentServer);
  if (!entry) return Fail(entry.error());
  // The entry is itself optional: an agent server without a cached row is a success with an absent
  // entry, not an error.
  return nav::ACPNavConfigCacheState{std::move(*entry)};
}

Result<nav::ACPNavConfigCacheState> Server::UpsertConfigCache(const Context& ctx,
                                                              const nav::ACPNavUpsertConfigCacheParams* p) {
  auto s = storeFor(p);
  if (!s) return Fail(s.error());
  // The whole row is replaced, so the caller must send all five values; one left blank takes its
  // default and does not keep the earlier value. The returned entry is used directly, with no
  // second read.
  auto entry = (*s)->UpsertConfigCache(ctx, p->AgentServer, p->ConfigOptions, p->Modes, p->AvailableCommands,
                                       p->PromptCapabilities, p->AgentInfo);
  if (!entry) return Fail(entry.error());
  return nav::ACPNavConfigCacheState{std::move(*entry)};
}

Result<ACPAgentServers> Server::AgentServers(const Context& ctx) {
  auto store = agentServerStore();
  if (!store) return Fail(ErrNoDatabase());
  return store->ListAgentServers(ctx);
}

Result<nav::ACPNavAgentServersState> Server::ListAgentServers(const Context& ctx,
                                                              const nav::ACPNavListAgentServersParams*) {
  auto store = agentServerStore();
  if (!store) return Fail(ErrNoDatabase());
  auto servers = store->ListAgentServers(ctx);
  if (!servers) return Fail(servers.error());
  // The list and the default come from two separate store calls, so a write between them can show
  // in one and not the other. If either call fails, no partial state is returned.
  auto def = store->GetDefaultAgentServer(ctx);
  if (!def) return Fail(def.error());
  return nav::ACPNavAgentServersState{std::move(*servers), std::move(*def)};
}

Result<nav::ACPNavAgentServersState> Server::SetAgentServers(const Context& ctx,
                                                             const nav::ACPNavSetAgentServersParams* p) {
  auto store = agentServerStore();
  if (!store) return Fail(ErrNoDatabase());
  // This check stands in for the one storeFor makes elsewhere, and must stay ahead of the first
  // use of p. With neither store nor params, the missing database is reported.
  if (!p) return Fail(api::detail::NullParamsError());
  if (auto st = store->SetAgentServers(ctx, p->AgentServers, p->DefaultAgentServer); !st) return Fail(st.error());
  return ListAgentServers(ctx, nullptr);
}

Status Server::RecordInstalledRegistryAgentServer(const Context& ctx, const std::string& name,
                                                  const ACPAgentServerConfig& config) {
  auto store = agentServerStore();
  // The cast gives null both for a store of another kind and for a null store, so one test covers
  // both. The local store must stay in scope, since installs points to the same object.
  auto* installs = dynamic_cast<InstalledRegistryAgentServerStore*>(store.get());
  if (!installs) return Fail(kNoInstallState);
  return installs->RecordInstalledRegistryAgentServer(ctx, name, config);
}

}  // namespace quillmar::nav
