/*
 * Serves navigation requests on top of the store. A typical request passes storeFor (database
 * present, params not null) and pathsFree (no NUL in its paths) before the store is called.
 * Requests that answer the whole state then go through changeAndAnswerState, which lists once and
 * uses that one state for both the notice and the answer; those that answer something smaller use
 * notifyDidChange or send nothing. Prompt progress arrives through the live-status methods, which
 * mostly change maps in memory and need a store only for the listing they send. refMu_ guards the
 * two store pointers and mu_ the status and view maps, and no method here holds both at once.
 */
#include "nav/server.h"

#include <sys/stat.h>

#include <filesystem>

#include "api/registry.h"
#include "core/files.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "methods/errors.h"
#include "methods/origin.h"
#include "nav/agent_servers.h"
#include "nav/util.h"

namespace quillmar::nav {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;
using methods::RequestClient;

namespace {

constexpr const char* kDidChange = "quillmar/acpNav/didChange";

// An empty status is equal to having no entry in liveStatuses_, which is how setLiveStatusLocked
// decides to erase. A flag added to the record has to be tested here too, or an entry carrying
// only that flag would be dropped.
bool liveStatusIsEmpty(const ACPNavConversationLiveStatus& s) { return !s.Working && !s.WaitingForUser && !s.Unread; }

// Decides whether a patch counts as a change and so whether clients are notified; a flag left out
// of this comparison could change without being stored or announced.
bool sameLiveStatus(const ACPNavConversationLiveStatus& a, const ACPNavConversationLiveStatus& b) {
  return a.Working == b.Working && a.WaitingForUser == b.WaitingForUser && a.Unread == b.Unread;
}

// A method that needs its params record was sent JSON null.
Error nullParams() { return api::detail::NullParamsError(); }

// The paths of a request, which cleanPath would hand to the file system and
// the database: none may hold a NUL (-32602, naming the key).
using methods::RefuseNUL;
Status pathsFree(const nav::ACPNavUpsertProjectParams& p) {
  // Keys are checked in turn and the first one refused ends the check, so the error names a single
  // key even if both are bad.
  QUILLMAR_TRY_STATUS(RefuseNUL("path", p.Path));
  // A missing parent path is checked as an empty string, which holds no NUL and so passes.
  return RefuseNUL("parentPath", p.ParentPath.value_or(""));
}
Status pathsFree(const nav::ACPNavReorderWorktreesParams& p) {
  QUILLMAR_TRY_STATUS(RefuseNUL("parentPath", p.ParentPath));
  return RefuseNUL("paths", p.Paths);
}
Status pathsFree(const nav::ACPNavReorderProjectsParams& p) { return RefuseNUL("paths", p.Paths); }
Status pathsFree(const nav::ACPNavPrepareWorktreeParams& p) { return RefuseNUL("projectPath", p.ProjectPath); }
Status pathsFree(const nav::ACPNavCreateWorktreeParams& p) { return RefuseNUL("projectPath", p.ProjectPath); }
Status pathsFree(const nav::ACPNavArchiveConversationParams& p) { return RefuseNUL("workspacePath", p.WorkspacePath); }
// Takes the conversation itself rather than a params record, because UpsertConversation and
// RestoreConversation both carry one inside their params.
Status pathsFree(const ACPNavConversation& c) {
  QUILLMAR_TRY_STATUS(RefuseNUL("workspacePath", c.WorkspacePath));
  QUILLMAR_TRY_STATUS(RefuseNUL("cwd", c.Cwd));
  return RefuseNUL("workingDirectories", c.WorkingDirectories);
}
// The records whose one path is "path".
template <class P>
Status pathsFree(const P& p) requires requires {
  // The constraint admits a record by its Path member alone. ACPNavUpsertProjectParams has one
  // too, but its own non-template overload is preferred. A new record with Path and a second path
  // needs such an overload as well, otherwise it compiles here and the second path goes unchecked.
  p.Path;
}
{ return RefuseNUL("path", p.Path); }

}  // namespace

const Error& ErrNoDatabase() { return sqlite::ErrConnDone(); }

// The NUL between the parts keeps pairs apart that would otherwise join to the same text, such as
// "ab" with "c" and "a" with "bc". It also lets ClearAgentServerInFlightStatus find one agent
// server's entries by prefix. Callers must treat the empty result as "no session" and not use it
// as a map key.
std::string liveStatusKey(const std::string& agentServer, const std::string& sessionId) {
  std::string session = trimSpace(sessionId);
  if (session.empty()) return "";
  std::string key = normalizeAgentServerName(agentServer);
  key.push_back('\0');
  key += session;
  return key;
}

// ---------------------------------------------------------------- set-up

Server::Server(StateFilter filter) : stateFilter_(std::move(filter)) {}

bool Server::HasStore() const {
  std::lock_guard lk(refMu_);
  return store_ != nullptr;
}

// Hands out a shared copy, so a caller keeps the Store object alive for its whole operation even
// if SetStore replaces it meanwhile.
std::shared_ptr<Store> Server::store() const {
  std::lock_guard lk(refMu_);
  return store_;
}

void Server::SetStore(std::shared_ptr<Store> store) {
  // The previous store is moved out under the lock and closed after it is released, so other tasks
  // asking for the store do not wait for the database to close.
  std::shared_ptr<Store> old;
  {
    std::lock_guard lk(refMu_);
    old = std::move(store_);
    store_ = std::move(store);
    // Works because a Store is also an AgentServerStore. A store set earlier through
    // SetAgentServerStore is kept.
    if (!agentServerStore_) agentServerStore_ = store_;
  }
  // The result of closing is dropped: the new store is already in place and the caller gets no
  // status.
  if (old) (void)old->Close();
}

void Server::SetAgentServerStore(std::shared_ptr<AgentServerStore> store) {
  std::lock_guard lk(refMu_);
  agentServerStore_ = std::move(store);
}

std::shared_ptr<AgentServerStore> Server::agentServerStore() const {
  std::lock_guard lk(refMu_);
  return agentServerStore_;
}

Status Server::Close() {
  // Closing without a store succeeds. The pointer is copied first so that refMu_ is free while the
  // database closes.
  auto s = store();
  if (s) return s->Close();
  return {};
}

// Turns a missing store into the same error a closed connection gives, so callers see one kind of
// failure for both.
Result<std::shared_ptr<Store>> Server::requireStore() const {
  auto s = store();
  if (!s) return Fail(ErrNoDatabase());
  return s;
}

// Without a database the closed-connection error comes first; then a
// method that needs its params refuses JSON null before it reads anything.
Result<std::shared_ptr<Store>> Server::storeFor(const void* params) const {
  auto s = requireStore();
  if (!s) return s;
  if (!params) return Fail(nullParams());
  return s;
}

// ---------------------------------------------------------------- listing and notices

ACPNavState Server::overlayLiveStatus(ACPNavState state) const {
  // A state without a conversation list has nothing to overlay and is returned before the lock is
  // taken.
  if (!state.Conversations) return state;
  std::lock_guard lk(mu_);
  if (liveStatuses_.empty()) return state;
  for (auto& c : *state.Conversations) {
    std::string key = liveStatusKey(c.AgentServer, c.SessionID);
    // A conversation whose session id is blank has no key, so it keeps whatever status the listing
    // gave it.
    if (key.empty()) continue;
    auto it = liveStatuses_.find(key);
    if (it == liveStatuses_.end()) {
      // No entry means no flag is set, so a status that came with the listing is removed instead
      // of being shown as current.
      c.LiveStatus.reset();
    } else {
      c.LiveStatus = it->second;
    }
  }
  return state;
}

Result<ACPNavState> Server::listWithLiveStatus(const Context& ctx) {
  auto found = requireStore();
  if (!found) return Fail(found.error());
  // The reference stays valid because found holds a share of the store until the method returns.
  Store& store = **found;
  auto listed = store.List(ctx);
  if (!listed) return Fail(listed.error());
  // mu_ is taken inside this call only, after the database has been read and before the filter
  // runs. The filter comes last so that it sees the live status too.
  ACPNavState state = overlayLiveStatus(std::move(*listed));
  if (stateFilter_) state = stateFilter_(std::move(state));
  return state;
}

void Server::notifyState(const Context& ctx, const RequestClient* req, const ACPNavState& state) {
  // A request without a client, or a client without a notify callback, is skipped silently.
  if (!req || !req->notify) return;
  ACPNavDidChangeParams params;
  params.state = core::ToJson(state);
  // A notice that cannot be sent is only logged. The change it reports is already made, so the
  // request must not fail for it.
  if (auto s = req->notify(ctx, kDidChange, core::ToJson(params)); !s) {
    core::log::Debug("acpnav: failed to notify state change", {{"error", s.error().text()}});
  }
}

// For callers that do not need the state themselves. It makes its own listing, and a failure there
// is logged and swallowed, so the caller's answer still succeeds. Without a client the listing is
// skipped altogether.
void Server::notifyDidChange(const Context& ctx, const RequestClient* req) {
  if (!req) return;
  auto state = listWithLiveStatus(ctx);
  if (!state) {
    core::log::Debug("acpnav: failed to list state for didChange notification", {{"error", state.error().text()}});
    return;
  }
  notifyState(ctx, req, *state);
}

// The params are not read, so JSON null is accepted here, unlike in the methods that go through
// storeFor.
Result<ACPNavState> Server::List(const Context& ctx, const nav::ACPNavListParams*) { return listWithLiveStatus(ctx); }

// The change runs first and a failure there ends the call with no notice. The listing must follow
// the change so that it shows the result. If only the listing fails, its error is returned
// although the change has already been made, so an error from here does not prove that nothing was
// stored.
Result<ACPNavState> Server::changeAndAnswerState(const Context& ctx, const std::function<Status(Store&)>& change) {
  auto found = requireStore();
  if (!found) return Fail(found.error());
  Store& store = **found;
  if (auto s = change(store); !s) return Fail(s.error());
  auto state = listWithLiveStatus(ctx);
  if (!state) return Fail(state.error());
  notifyState(ctx, methods::RequestClientOf(ctx), *state);
  return state;
}

// ---------------------------------------------------------------- chats

Result<nav::ACPNavCreateChatOutput> Server::CreateChat(const Context&, const nav::ACPNavCreateChatParams* p) {
  // Needs no store, so it checks its params directly and works before a database is opened.
  if (!p) return Fail(nullParams());
  std::string id = trimSpace(p->SessionID);
  if (id.empty()) return Fail("sessionId is required");
  std::string path = chatStoragePath(id);
  std::error_code ec;
  // Missing folders are made 0700; an existing folder is kept as it is.
  std::vector<std::string> created;
  // Walks up from the wanted folder and collects the missing ones, deepest first. If /a exists and
  // the path is /a/b/c, created becomes /a/b/c, /a/b.
  for (std::filesystem::path cur = path; !cur.empty() && !std::filesystem::exists(cur, ec); cur = cur.parent_path()) {
    created.push_back(cur.string());
    // The root is its own parent, so without this stop the walk could go on forever when even the
    // root is reported as missing.
    if (cur == cur.parent_path()) break;
  }
  // Read backwards, the list gives parents before children, which mkdir needs because it creates
  // one level at a time.
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    // EEXIST is accepted because another request may have made the same folder since the walk
    // above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::Wrap(Error::Errno("mkdir", *it, errno), "creating chat working directory"));
    }
  }
  // Catches what the steps above let through: something that exists at the path but is not a
  // folder. It is reported as ENOTDIR.
  if (!std::filesystem::is_directory(path, ec)) {
    return Fail(Error::Wrap(Error::Errno("mkdir", path, ENOTDIR), "creating chat working directory"));
  }
  return nav::ACPNavCreateChatOutput{path};
}

// ---------------------------------------------------------------- projects and worktrees

Result<ACPNavProject> Server::UpsertProject(const Context& ctx, const nav::ACPNavUpsertProjectParams* p) {
  auto found = storeFor(p);
  if (!found) return Fail(found.error());
  // Must come after storeFor, which has ruled out a null p.
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  Store& store = **found;
  auto project = store.UpsertProject(ctx, p->Path, p->Name, p->IsWorktree, p->ParentPath);
  if (!project) return Fail(project.error());
  // The answer is the project alone, so the state is listed only for the notice, and a failed
  // listing does not turn the stored project into an error.
  notifyDidChange(ctx, methods::RequestClientOf(ctx));
  return project;
}

Result<ACPNavState> Server::RenameProject(const Context& ctx, const nav::ACPNavRenameProjectParams* p) {
  // Used only as a check; the store it finds is dropped, since changeAndAnswerState fetches the
  // store itself. It has to come first because the lambda below reads p.
  if (auto s = storeFor(p); !s) return Fail(s.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  return changeAndAnswerState(ctx, [&](Store& s) { return s.RenameProject(ctx, p->Path, p->Name); });
}

Result<ACPNavState> Server::SetProjectCollapsed(const Context& ctx, const nav::ACPNavSetProjectCollapsedParams* p) {
  if (auto s = storeFor(p); !s) return Fail(s.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  return changeAndAnswerState(ctx, [&](Store& s) { return s.SetProjectCollapsed(ctx, p->Path, p->Collapsed); });
}

Result<ACPNavState> Server::ReorderProjects(const Context& ctx, const nav::ACPNavReorderProjectsParams* p) {
  if (auto s = storeFor(p); !s) return Fail(s.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  return changeAndAnswerState(ctx, [&](Store& s) { return s.ReorderProjects(ctx, p->Paths); });
}

Result<ACPNavState> Server::ReorderWorktrees(const Context& ctx, const nav::ACPNavReorderWorktreesParams* p) {
  // The same three steps as the other state-changing requests: store and params, then paths, then
  // the change. Both the parent path and each listed path are covered by the path check.
  if (auto s = storeFor(p); !s) return Fail(s.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  return changeAndAnswerState(ctx, [&](Store& s) { return s.ReorderWorktrees(ctx, p->ParentPath, p->Paths); });
}

Result<nav::ACPNavProjectSettingsState> Server::GetProjectSettings(const Context& ctx,
                                                                   const nav::ACPNavGetProjectSettingsParams* p) {
  auto found = storeFor(p);
  if (!found) return Fail(found.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  Store& store = **found;
  // Only reads, so no notice follows, in contrast to SetProjectSettings.
  auto settings = store.GetProjectSettings(ctx, p->Path);
  if (!settings) return Fail(settings.error());
  return nav::ACPNavProjectSettingsState{std::move(*settings)};
}

Result<nav::ACPNavProjectSettingsState> Server::SetProjectSettings(const Context& ctx,
                                                                   const nav::ACPNavSetProjectSettingsParams* p) {
  auto found = storeFor(p);
  if (!found) return Fail(found.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  Store& store = **found;
  auto settings = store.SetProjectSettings(ctx, p->Path, p->SetupScript, p->TeardownScript, p->UserPrompt);
  if (!settings) return Fail(settings.error());
  notifyDidChange(ctx, methods::RequestClientOf(ctx));
  return nav::ACPNavProjectSettingsState{std::move(*settings)};
}

Result<ACPNavProject> Server::PrepareWorktree(const Context& ctx, const nav::ACPNavPrepareWorktreeParams* p) {
  auto found = storeFor(p);
  if (!found) return Fail(found.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  Store& store = **found;
  // The prepared worktree is answered to the requester alone; other clients are not notified at
  // this stage.
  return store.PrepareWorktree(ctx, p->ProjectPath);
}

Result<nav::ACPNavReleasePreparedWorktreeOutput> Server::ReleasePreparedWorktree(
    const Context&, const nav::ACPNavReleasePreparedWorktreeParams* p) {
  auto found = storeFor(p);
  if (!found) return Fail(found.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  Store& store = **found;
  // Nothing is checked after this call, so the request answers its empty output once it returns.
  store.ReleasePreparedWorktree(p->Path);
  return nav::ACPNavReleasePreparedWorktreeOutput{};
}

Result<ACPNavProject> Server::CreateWorktree(const Context& ctx, const nav::ACPNavCreateWorktreeParams* p) {
  auto found = storeFor(p);
  if (!found) return Fail(found.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  Store& store = **found;
  auto project = store.CreateWorktree(ctx, p->ProjectPath, p->WorktreeName);
  if (!project) return Fail(project.error());
  std::error_code ec;
  // The store's success is not taken as proof that the folder is on disk. A lookup that fails with
  // an error also counts as missing. This test stands before the notice, so clients are not told
  // of a worktree whose creation is answered as failed.
  if (!std::filesystem::exists(project->Path, ec)) {
    return Fail("created worktree path does not exist: " + project->Path);
  }
  notifyDidChange(ctx, methods::RequestClientOf(ctx));
  return project;
}

Result<ACPNavState> Server::RemoveProject(const Context& ctx, const nav::ACPNavRemoveProjectParams* p) {
  if (auto s = storeFor(p); !s) return Fail(s.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  return changeAndAnswerState(ctx, [&](Store& s) { return s.RemoveProject(ctx, p->Path); });
}

Result<ACPNavState> Server::RemoveWorktree(const Context& ctx, const nav::ACPNavRemoveWorktreeParams* p) {
  if (auto s = storeFor(p); !s) return Fail(s.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  return changeAndAnswerState(ctx, [&](Store& s) { return s.RemoveWorktree(ctx, p->Path); });
}

// ---------------------------------------------------------------- conversations

Result<ACPNavState> Server::UpsertConversation(const Context& ctx, const nav::ACPNavUpsertConversationParams* p) {
  if (auto s = storeFor(p); !s) return Fail(s.error());
  // The paths sit in the nested conversation, so that is what gets checked, not the params record.
  if (auto s = pathsFree(p->Conversation); !s) return Fail(s.error());
  return changeAndAnswerState(ctx, [&](Store& s) { return s.UpsertConversation(ctx, p->Conversation); });
}

Result<ACPNavState> Server::RestoreConversation(const Context& ctx, const nav::ACPNavRestoreConversationParams* p) {
  if (auto s = storeFor(p); !s) return Fail(s.error());
  if (auto s = pathsFree(p->Conversation); !s) return Fail(s.error());
  return changeAndAnswerState(ctx, [&](Store& s) { return s.RestoreConversation(ctx, p->Conversation); });
}

Result<ACPNavState> Server::ArchiveConversation(const Context& ctx, const nav::ACPNavArchiveConversationParams* p) {
  // All four identifying values go to the store, which does the matching; only the workspace path
  // is checked for NUL, as it is the only path among them.
  if (auto s = storeFor(p); !s) return Fail(s.error());
  if (auto s = pathsFree(*p); !s) return Fail(s.error());
  return changeAndAnswerState(ctx, [&](Store& s) {
    return s.ArchiveConversation(ctx, p->WorkspacePath, p->ConversationID, p->AgentServer, p->SessionID);
  });
}

Result<ACPNavState> Server::RenameConversation(const Context& ctx, const nav::ACPNavRenameConversationParams* p) {
  // This record is identified by a conversation id and carries no path, so there is no pathsFree
  // step.
  if (auto s = storeFor(p); !s) return Fail(s.error());
  return changeAndAnswerState(
      ctx, [&](Store& s) { return s.RenameConversation(ctx, p->ConversationID, p->Nickname, p->Title); });
}

Result<ACPNavState> Server::DeleteConversation(const Context& ctx, const nav::ACPNavDeleteConversationParams* p) {
  auto found = storeFor(p);
  if (!found) return Fail(found.error());
  Store& store = **found;
  // The conversation id wins when given; agent server and session id are read only if it is empty.
  Status s = !p->ConversationID.empty() ? store.DeleteConversationByID(ctx, p->ConversationID)
                                        : store.DeleteConversationBySession(ctx, p->AgentServer, p->SessionID);
  if (!s) return Fail(s.error());
  return store.List(ctx);
}

// ---------------------------------------------------------------- handoff legs

Result<nav::ACPNavConversationHandoffOutput> Server::PrepareConversationHandoff(
    const Context& ctx, const nav::ACPNavPrepareConversationHandoffParams* p) {
  auto found = storeFor(p);
  if (!found) return Fail(found.error());
  Store& store = **found;
  // Passes the whole record on and leaves the listing alone: neither preparing nor aborting
  // notifies clients. They get a new state when BindConversationSessionHandoff succeeds.
  if (auto s = store.PrepareConversationHandoff(ctx, *p); !s) return Fail(s.error());
  return nav::ACPNavConversationHandoffOutput{};
}

Result<nav::ACPNavConversationHandoffOutput> Server::AbortConversationHandoff(
    const Context& ctx, const nav::ACPNavAbortConversationHandoffParams* p) {
  auto found = storeFor(p);
  if (!found) return Fail(found.error());
  Store& store = **found;
  if (auto s = store.AbortConversationHandoff(ctx, p->HandoffID); !s) return Fail(s.error());
  return nav::ACPNavConversationHandoffOutput{};
}

Result<nav::ACPNavConversationHistory> Server::GetConversationHistory(
    const Context& ctx, const nav::ACPNavGetConversationHistoryParams* p) {
  auto found = storeFor(p);
  if (!found) return Fail(found.error());
  Store& store = **found;
  // Reads the legs by conversation id; the list is moved into the answer, so it must not be used
  // afterwards.
  auto legs = store.ConversationHistory(ctx, p->ConversationID);
  if (!legs) return Fail(legs.error());
  return nav::ACPNavConversationHistory{std::move(*legs)};
}

// ---------------------------------------------------------------- live status

void Server::setLiveStatusLocked(const std::string& key, const ACPNavConversationLiveStatus& status) {
  if (liveStatusIsEmpty(status)) {
    liveStatuses_.erase(key);
  } else {
    liveStatuses_[key] = status;
  }
}

// The caller must hold mu_. True if at least one client shows the session, whichever client that
// is.
bool Server::sessionActiveLocked(const std::string& key) const {
  for (const auto& [origin, keys] : activeSessions_) {
    if (keys.count(key)) return true;
  }
  return false;
}

// Merges a patch into the stored status: flags the patch leaves unset keep their value. With
// Working stored, a patch of Working=false and Unread=true leaves only Unread and returns true;
// the same patch again changes nothing and returns false. Reading, comparing and storing happen
// under one lock, so two patches cannot overwrite each other's flags.
bool Server::applyConversationLiveStatus(const std::string& agentServer, const std::string& sessionId,
                                         const ConversationLiveStatusPatch& patch) {
  std::string key = liveStatusKey(agentServer, sessionId);
  // A blank session id has nothing to attach a status to and counts as no change, so no notice
  // follows.
  if (key.empty()) return false;
  std::lock_guard lk(mu_);
  ACPNavConversationLiveStatus current;
  if (auto it = liveStatuses_.find(key); it != liveStatuses_.end()) current = it->second;
  ACPNavConversationLiveStatus next = current;
  if (patch.Working) next.Working = *patch.Working;
  if (patch.WaitingForUser) next.WaitingForUser = *patch.WaitingForUser;
  if (patch.Unread) next.Unread = *patch.Unread;
  if (sameLiveStatus(current, next)) return false;
  setLiveStatusLocked(key, next);
  return true;
}

Status Server::BindConversationSession(const Context& ctx, const RequestClient* req, const std::string& conversationId,
                                       const std::string& agentServer, const std::string& sessionId,
                                       const std::string& cwd) {
  auto found = requireStore();
  if (!found) return Fail(found.error());
  Store& store = **found;
  if (auto s = store.bindConversationSession(ctx, *store.db, conversationId, agentServer, sessionId, cwd); !s) {
    return s;
  }
  auto state = listWithLiveStatus(ctx);
  // Unlike the handoff variant below, a failed listing is reported to the caller here, even though
  // the binding call has succeeded.
  if (!state) return Fail(state.error());
  notifyState(ctx, req, *state);
  return {};
}

Status Server::BindConversationSessionHandoff(const Context& ctx, const RequestClient* req,
                                              const std::string& conversationId, const std::string& agentServer,
                                              const std::string& sessionId, const std::string& cwd,
                                              const std::string& handoffId) {
  auto found = requireStore();
  if (!found) return Fail(found.error());
  Store& store = **found;
  if (auto s = store.BindConversationSessionHandoff(ctx, conversationId, agentServer, sessionId, cwd, handoffId); !s) {
    return s;
  }
  auto state = listWithLiveStatus(ctx);
  // The handoff is already committed at this point, so a failed listing is logged as a warning and
  // success is returned. An error would tell the caller that the handoff itself had failed. The
  // price is that clients get no notice of it.
  if (!state) {
    core::log::Warn("acpnav: handoff committed but nav refresh failed",
                    {{"conversation", conversationId}, {"error", state.error().text()}});
    return {};
  }
  notifyState(ctx, req, *state);
  return {};
}

Status Server::UpdateConversationTitle(const Context& ctx, const RequestClient* req, const std::string& agentServer,
                                       const std::string& sessionId, const std::string& title) {
  auto found = requireStore();
  if (!found) return Fail(found.error());
  Store& store = **found;
  auto changed = store.UpdateConversationTitle(ctx, agentServer, sessionId, title);
  if (!changed) return Fail(changed.error());
  // A title the store reports as unchanged ends here, which spares a listing and a notice.
  if (!*changed) return {};
  auto state = listWithLiveStatus(ctx);
  if (!state) return Fail(state.error());
  notifyState(ctx, req, *state);
  return {};
}

Status Server::SetConversationLiveStatus(const Context& ctx, const RequestClient* req, const std::string& agentServer,
                                         const std::string& sessionId,
                                         const ConversationLiveStatusPatch& patch) {
  // Checked before the status is touched, so without a database the call fails and leaves the map
  // as it was.
  if (auto s = requireStore(); !s) return Fail(s.error());
  if (applyConversationLiveStatus(agentServer, sessionId, patch)) notifyDidChange(ctx, req);
  return {};
}

// Ends a turn: Working goes off and Unread depends on whether a client is showing the session. If
// nobody is, a working session becomes unread; if someone is, Unread is cleared as well, and with
// no other flag left the entry disappears. WaitingForUser is not in the patch and keeps its value.
Status Server::CompletePrompt(const Context& ctx, const RequestClient* req, const std::string& agentServer,
                              const std::string& sessionId) {
  std::string key = liveStatusKey(agentServer, sessionId);
  // A blank session id succeeds at once, even when no database is held.
  if (key.empty()) return {};
  bool shown;
  {
    // The lock covers this lookup only. SetConversationLiveStatus takes mu_ again further down,
    // and a std::mutex locked twice by one thread would deadlock.
    std::lock_guard lk(mu_);
    shown = sessionActiveLocked(key);
  }
  ConversationLiveStatusPatch patch;
  patch.Working = false;
  patch.Unread = !shown;
  return SetConversationLiveStatus(ctx, req, agentServer, sessionId, patch);
}

Status Server::ClearAgentServerInFlightStatus(const Context& ctx, const RequestClient* req,
                                              const std::string& agentServer) {
  if (auto s = requireStore(); !s) return Fail(s.error());
  std::string prefix = normalizeAgentServerName(agentServer);
  // The closing NUL limits the match to the exact name: without it, clearing "foo" would also hit
  // the sessions of "foobar".
  prefix.push_back('\0');
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    // The map is sorted by key, so one agent server's sessions lie next to each other. The scan
    // starts at the first and stops at the first key without the prefix.
    for (auto it = liveStatuses_.lower_bound(prefix); it != liveStatuses_.end() && it->first.starts_with(prefix);) {
      auto& status = it->second;
      // An entry that is only unread has nothing in flight, so it stays and does not count as a
      // change.
      if (!status.Working && !status.WaitingForUser) {
        ++it;
        continue;
      }
      changed = true;
      if (status.Unread) {
        // Working and WaitingForUser go off while Unread survives, since the user still has output
        // to look at.
        status = ACPNavConversationLiveStatus{false, false, true};
        ++it;
      } else {
        // Without Unread the status would be empty, so the entry is removed. erase returns the
        // next entry, which is why the loop header does not advance the iterator.
        it = liveStatuses_.erase(it);
      }
    }
  }
  // Sent after the lock is released, because the listing behind the notice takes mu_ itself.
  // However many sessions were cleared, one notice goes out.
  if (changed) notifyDidChange(ctx, req);
  return {};
}

// ---------------------------------------------------------------- view state

Result<ACPNavState> Server::SetConversationViewState(const Context& ctx,
                                                     const nav::ACPNavSetConversationViewStateParams* p) {
  if (auto s = storeFor(p); !s) return Fail(s.error());
  std::string origin = methods::ClientOriginFromContext(ctx);
  std::string key = liveStatusKey(p->AgentServer, p->SessionID);
  // With no session and no reset there is nothing to record, so the current state is answered as
  // it is.
  if (key.empty() && !p->Reset) return listWithLiveStatus(ctx);
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    // The reset comes before the session is added, so Reset together with Active leaves this
    // client showing exactly the given session. With a blank session id it just forgets what the
    // client showed.
    if (p->Reset) activeSessions_.erase(origin);
    if (!key.empty() && p->Active) {
      activeSessions_[origin].insert(key);
      if (auto it = liveStatuses_.find(key); it != liveStatuses_.end() && it->second.Unread) {
        // Works on a copy, because setLiveStatusLocked may erase the entry that it points to when
        // Unread was the last flag.
        ACPNavConversationLiveStatus next = it->second;
        next.Unread = false;
        setLiveStatusLocked(key, next);
        changed = true;
      }
    } else if (!key.empty()) {
      // Looks the client up with find, not operator[], so hiding a session for an unknown client
      // does not create an empty set. A set that becomes empty is removed for the same reason.
      if (auto it = activeSessions_.find(origin); it != activeSessions_.end()) {
        it->second.erase(key);
        if (it->second.empty()) activeSessions_.erase(it);
      }
    }
  }
  auto state = listWithLiveStatus(ctx);
  if (!state) return Fail(state.error());
  // Others are notified only if an unread flag was cleared. Which client shows which session is
  // not written into the state, so that alone gives them nothing new.
  if (changed) notifyState(ctx, methods::RequestClientOf(ctx), *state);
  return state;
}

void Server::ClearClientViewState(const std::string& origin) {
  std::lock_guard lk(mu_);
  // The origin must be the same string that SetConversationViewState took from the request
  // context. Live status is untouched; from now on, prompts finishing in sessions that only this
  // client showed become unread.
  activeSessions_.erase(origin);
}

}  // namespace quillmar::nav
