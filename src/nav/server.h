// The navigation server: the face of the navigation store towards the rest
// of the helper. It holds the store once `initialize` opens the database,
// overlays the live status of running conversations on every listing,
// applies the host filter it is built with, and after each
// change sends the whole state to every client as
// "quillmar/acpNav/didChange".
//
// Live status and per-client view state live only in memory, under mu_,
// which is never held while the database is used, the filter runs or a
// notification is sent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "nav/live_status_sink.h"
#include "core/context.h"
#include "core/error.h"
#include "methods/request_client.h"
#include "nav/records.h"
#include "nav/store.h"
#include "nav/types.h"

namespace quillmar::nav {

// "sql: connection is already closed": every navigation operation without a
// database.
const core::Error& ErrNoDatabase();

// The key of a session's live status: the normalised agent-server name, a
// NUL and the trimmed session id; empty when the session id is blank.
std::string liveStatusKey(const std::string& agentServer, const std::string& sessionId);

// Applied last to every listed state (the central handler's host filter).
using StateFilter = std::function<ACPNavState(ACPNavState)>;

class Server final : public LiveStatusSink, public conversationHandoffSink {
 public:
  // filter is applied last to every listed state; none: states pass as
  // listed.
  explicit Server(StateFilter filter = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ------------------------------------------------------------ set-up
  bool HasStore() const;
  std::shared_ptr<Store> store() const;
  // Holds the opened store, closing the database of one held before.
  void SetStore(std::shared_ptr<Store> store);
  // Where agent servers are read and replaced; SetStore makes the database
  // store it while none is set.
  void SetAgentServerStore(std::shared_ptr<AgentServerStore> store);
  std::shared_ptr<AgentServerStore> agentServerStore() const;
  // Closes the database; the store stays held, so later calls fail with
  // the database's closed error.
  core::Status Close();

  // ------------------------------------------------------------ listing
  core::Result<ACPNavState> List(const core::Context& ctx, const nav::ACPNavListParams* params);
  // The store's listing with live status overlaid and the filter applied.
  core::Result<ACPNavState> listWithLiveStatus(const core::Context& ctx);

  // ------------------------------------------------------------ forwarding operations
  // ctx carries the requesting client, which hears of the change first.
  core::Result<nav::ACPNavCreateChatOutput> CreateChat(const core::Context& ctx,
                                                       const nav::ACPNavCreateChatParams* params);
  core::Result<ACPNavProject> UpsertProject(const core::Context& ctx, const nav::ACPNavUpsertProjectParams* p);
  core::Result<ACPNavState> RenameProject(const core::Context& ctx, const nav::ACPNavRenameProjectParams* p);
  core::Result<ACPNavState> SetProjectCollapsed(const core::Context& ctx,
                                                const nav::ACPNavSetProjectCollapsedParams* p);
  core::Result<ACPNavState> ReorderProjects(const core::Context& ctx, const nav::ACPNavReorderProjectsParams* p);
  core::Result<ACPNavState> ReorderWorktrees(const core::Context& ctx, const nav::ACPNavReorderWorktreesParams* p);
  core::Result<nav::ACPNavProjectSettingsState> GetProjectSettings(const core::Context& ctx,
                                                                   const nav::ACPNavGetProjectSettingsParams* p);
  core::Result<nav::ACPNavProjectSettingsState> SetProjectSettings(const core::Context& ctx,
                                                                   const nav::ACPNavSetProjectSettingsParams* p);
  core::Result<ACPNavProject> PrepareWorktree(const core::Context& ctx, const nav::ACPNavPrepareWorktreeParams* p);
  core::Result<nav::ACPNavReleasePreparedWorktreeOutput> ReleasePreparedWorktree(
      const core::Context& ctx, const nav::ACPNavReleasePreparedWorktreeParams* p);
  core::Result<ACPNavProject> CreateWorktree(const core::Context& ctx, const nav::ACPNavCreateWorktreeParams* p);
  core::Result<ACPNavState> RemoveProject(const core::Context& ctx, const nav::ACPNavRemoveProjectParams* p);
  core::Result<ACPNavState> RemoveWorktree(const core::Context& ctx, const nav::ACPNavRemoveWorktreeParams* p);
  core::Result<ACPNavState> UpsertConversation(const core::Context& ctx, const nav::ACPNavUpsertConversationParams* p);
  core::Result<ACPNavState> RestoreConversation(const core::Context& ctx,
                                                const nav::ACPNavRestoreConversationParams* p);
  core::Result<ACPNavState> ArchiveConversation(const core::Context& ctx,
                                                const nav::ACPNavArchiveConversationParams* p);
  core::Result<ACPNavState> RenameConversation(const core::Context& ctx, const nav::ACPNavRenameConversationParams* p);
  // Answers the store's own listing: no live status, no filter, no notice.
  core::Result<ACPNavState> DeleteConversation(const core::Context& ctx, const nav::ACPNavDeleteConversationParams* p);
  core::Result<nav::ACPNavConversationHandoffOutput> PrepareConversationHandoff(
      const core::Context& ctx, const nav::ACPNavPrepareConversationHandoffParams* p);
  core::Result<nav::ACPNavConversationHandoffOutput> AbortConversationHandoff(
      const core::Context& ctx, const nav::ACPNavAbortConversationHandoffParams* p);
  core::Result<nav::ACPNavConversationHistory> GetConversationHistory(const core::Context& ctx,
                                                                      const nav::ACPNavGetConversationHistoryParams* p);

  // ------------------------------------------------------------ preferences and configuration cache
  // Each set answers what its get reads back; none notifies.
  core::Result<nav::ACPNavFileOpenerState> GetFileOpener(const core::Context& ctx,
                                                         const nav::ACPNavGetFileOpenerParams* p);
  core::Result<nav::ACPNavFileOpenerState> SetFileOpener(const core::Context& ctx,
                                                         const nav::ACPNavSetFileOpenerParams* p);
  core::Result<nav::ACPNavGithubColorModeState> GetGithubColorMode(const core::Context& ctx,
                                                                   const nav::ACPNavGetGithubColorModeParams* p);
  core::Result<nav::ACPNavGithubColorModeState> SetGithubColorMode(const core::Context& ctx,
                                                                   const nav::ACPNavSetGithubColorModeParams* p);
  core::Result<nav::ACPNavKeybindingsState> GetKeybindings(const core::Context& ctx,
                                                           const nav::ACPNavGetKeybindingsParams* p);
  core::Result<nav::ACPNavKeybindingsState> SetKeybindings(const core::Context& ctx,
                                                           const nav::ACPNavSetKeybindingsParams* p);
  core::Result<nav::ACPNavConfigCacheState> GetConfigCache(const core::Context& ctx,
                                                           const nav::ACPNavGetConfigCacheParams* p);
  core::Result<nav::ACPNavConfigCacheState> UpsertConfigCache(const core::Context& ctx,
                                                              const nav::ACPNavUpsertConfigCacheParams* p);

  // ------------------------------------------------------------ agent servers
  // The agent-server store's listing.
  core::Result<ACPAgentServers> AgentServers(const core::Context& ctx);
  // The listing and the default agent server. params are not read.
  core::Result<nav::ACPNavAgentServersState> ListAgentServers(const core::Context& ctx,
                                                              const nav::ACPNavListAgentServersParams* p);
  // Replaces the set (and the default when given), then answers the
  // listing. No notice.
  core::Result<nav::ACPNavAgentServersState> SetAgentServers(const core::Context& ctx,
                                                             const nav::ACPNavSetAgentServersParams* p);
  // Keeps a registry install with a store that records installs.
  core::Status RecordInstalledRegistryAgentServer(const core::Context& ctx, const std::string& name,
                                                  const ACPAgentServerConfig& config);

  // ------------------------------------------------------------ view state
  // Which conversation the requesting client shows; viewing one clears its
  // unread flag.
  core::Result<ACPNavState> SetConversationViewState(const core::Context& ctx,
                                                     const nav::ACPNavSetConversationViewStateParams* p);
  // Forgets what one client showed (a phone connection closed).
  void ClearClientViewState(const std::string& origin);

  // ------------------------------------------------------------ live status (LiveStatusSink)
  core::Status BindConversationSession(const core::Context& ctx, const methods::RequestClient* req,
                                       const std::string& conversationId, const std::string& agentServer,
                                       const std::string& sessionId, const std::string& cwd) override;
  core::Status ClearAgentServerInFlightStatus(const core::Context& ctx, const methods::RequestClient* req,
                                              const std::string& agentServer) override;
  core::Status CompletePrompt(const core::Context& ctx, const methods::RequestClient* req,
                              const std::string& agentServer, const std::string& sessionId) override;
  core::Status SetConversationLiveStatus(const core::Context& ctx, const methods::RequestClient* req,
                                         const std::string& agentServer, const std::string& sessionId,
                                         const ConversationLiveStatusPatch& patch) override;
  core::Status UpdateConversationTitle(const core::Context& ctx, const methods::RequestClient* req,
                                       const std::string& agentServer, const std::string& sessionId,
                                       const std::string& title) override;
  core::Status BindConversationSessionHandoff(const core::Context& ctx, const methods::RequestClient* req,
                                              const std::string& conversationId, const std::string& agentServer,
                                              const std::string& sessionId, const std::string& cwd,
                                              const std::string& handoffId) override;

  // Whether anything changed.
  bool applyConversationLiveStatus(const std::string& agentServer, const std::string& sessionId,
                                   const ConversationLiveStatusPatch& patch);

 private:
  core::Result<std::shared_ptr<Store>> requireStore() const;
  core::Result<std::shared_ptr<Store>> storeFor(const void* params) const;
  ACPNavState overlayLiveStatus(ACPNavState state) const;
  void notifyDidChange(const core::Context& ctx, const methods::RequestClient* req);
  void notifyState(const core::Context& ctx, const methods::RequestClient* req, const ACPNavState& state);
  // The store call, then the listing, then the notice with that state.
  core::Result<ACPNavState> changeAndAnswerState(const core::Context& ctx,
                                                 const std::function<core::Status(Store&)>& change);
  void setLiveStatusLocked(const std::string& key, const ACPNavConversationLiveStatus& status);
  bool sessionActiveLocked(const std::string& key) const;

  // Published once at start-up and `initialize`, read by concurrent tasks.
  mutable std::mutex refMu_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<AgentServerStore> agentServerStore_;
  // Set once when built.
  const StateFilter stateFilter_;

  mutable std::mutex mu_;
  std::map<std::string, ACPNavConversationLiveStatus> liveStatuses_;
  std::map<std::string, std::set<std::string>> activeSessions_;
};

}  // namespace quillmar::nav
