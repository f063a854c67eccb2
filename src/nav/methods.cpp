/*
 * Fills the method table with the navigation methods a client can call and declares the change
 * notification sent to it. Most methods are one line that ties a wire name to a Server member
 * function through row, or through changingRow when success must also drop the file-search index.
 * The listing has its own handler, which turns the state into JSON text itself. Handlers hold the
 * Server by reference, so it must outlive the table's use of them.
 */
#include "nav/methods.h"

#include <atomic>

#include "core/record_impl.h"
#include "core/record_text.h"
#include "nav/records.h"
#include "nav/server.h"
#include "nav/types.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavDidChangeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavProject);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavConversationLiveStatus);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavConversation);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavState);

namespace quillmar::nav {

namespace {

using api::Options;
using api::registerExtensionMethod;

// A navigation method: concurrent, 30-second limit. The server's operation
// refuses JSON null params itself, after the closed-database check.
template <class In, class Out>
core::Status row(api::MethodTable& t, const char* name, const char* description, Server& server,
                 core::Result<Out> (Server::*op)(const core::Context&, const In*), Options options = {}) {
  // Overwrites a description already set in options, so callers use that argument for other
  // settings alone, as createChat does with nullParams.
  options.description = description;
  // In and Out are deduced from the member function pointer, so a registration cannot name
  // parameter or result types that differ from the operation's. The pointer is copied into the
  // handler, but the server is captured by reference.
  return registerExtensionMethod<In, Out>(
      t, name, std::move(options),
      [&server, op](const core::Context& ctx, const In* in) { return (server.*op)(ctx, in); });
}

// A change of projects or worktrees: on success the file-search index is
// dropped, so the next search sees the new folders.
template <class In, class Out>
core::Status changingRow(api::MethodTable& t, const char* name, const char* description, Server& server,
                         core::Result<Out> (Server::*op)(const core::Context&, const In*),
                         std::function<void()> invalidate) {
  // Takes no Options from the caller: a method that needs other settings than a description cannot
  // use this helper as it stands.
  return registerExtensionMethod<In, Out>(
      t, name, Options{.description = description},
      [&server, op, invalidate = std::move(invalidate)](const core::Context& ctx, const In* in) -> core::Result<Out> {
        // The index is dropped after the operation, not before: a search running in between could
        // otherwise rebuild it from the old folders. A failed operation leaves the index alone.
        // The hook may be empty, and calling an empty std::function would throw.
        auto out = (server.*op)(ctx, in);
        if (out && invalidate) invalidate();
        return out;
      });
}

}  // namespace

// Declares a message that goes out to the client, so it names a parameter type but no handler.
// Methods the client calls are added by the two functions below.
core::Status PublishNavMessages(api::MethodTable& t) {
  return t.Publish<ACPNavDidChangeParams>("quillmar/acpNav/didChange",
                                          "notifies the client when ACP navigation state changes");
}

// The hook is copied into the handlers that need it, so the caller's NavHooks may go away
// afterwards; the server may not. To add a method, choose changingRow if it adds or removes
// folders that file search covers, and row otherwise.
core::Status RegisterNavMethods(api::MethodTable& t, Server& s, NavHooks hooks) {
  auto inv = hooks.invalidateFileSearch;
  // A listing without error is not logged: the app asks often. The whole
  // state can run to megabytes: it is written straight to text.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<ACPNavListParams, core::JsonText<ACPNavState>>(
      t, "quillmar/acpNav/list",
      Options{.description = "lists locally pinned ACP projects, worktrees, and active conversations",
              .quietLog = true},
      [&s](const core::Context& ctx, const ACPNavListParams* in) -> core::Result<core::JsonText<ACPNavState>> {
        // in is passed on unchecked, as in row, so the handling of null params is left to List.
        auto state = s.List(ctx, in);
        if (!state) return core::Fail(state.error());
        // The text is about as long as the last listing's: one allocation
        // of that size (and an eighth) rather than a doubling series of copies.
        static std::atomic<size_t> lastSize{0};
        core::JsonText<ACPNavState> out;
        // A last listing of 8,000 bytes reserves 9,000. The first call finds 0 and reserves
        // nothing extra. The value is shared by concurrent listings, hence atomic; relaxed order
        // is enough because it guides the allocation alone, and a stale hint costs at most some
        // memory or another copy, never a wrong result.
        const size_t hint = lastSize.load(std::memory_order_relaxed);
        out.text.reserve(hint + hint / 8);
        core::AppendJsonText(out.text, *state);
        // Stores the real length, not the reserved one; storing the capacity would let the hint
        // grow by an eighth with each call.
        lastSize.store(out.text.size(), std::memory_order_relaxed);
        return out;
      })));
  // Needs no database, so JSON null is refused at once.
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/createChat", "creates the XDG state working directory for a chat session",
                          s, &Server::CreateChat, {.nullParams = api::NullParams::Refused}));
  // Can bring in a folder the index has not seen, so it gets the hook.
  QUILLMAR_TRY_STATUS(changingRow(t, "quillmar/acpNav/upsertProject",
                                  "adds or updates a locally known ACP project or worktree", s, &Server::UpsertProject,
                                  inv));
  // This and the following rows up to the worktree reservations change or read names, order,
  // display state and scripts, not the set of folders, so the index is kept.
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/renameProject", "renames a locally known ACP project or worktree", s,
                          &Server::RenameProject));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/setProjectCollapsed",
                          "updates the locally persisted collapsed state for an ACP project", s,
                          &Server::SetProjectCollapsed));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/reorderProjects",
                          "updates the locally persisted order for root ACP projects", s, &Server::ReorderProjects));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/reorderWorktrees",
                          "updates the locally persisted order for a project's worktrees", s,
                          &Server::ReorderWorktrees));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/getProjectSettings", "gets setup and teardown scripts for an ACP project",
                          s, &Server::GetProjectSettings));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/setProjectSettings",
                          "updates setup and teardown scripts for an ACP project", s, &Server::SetProjectSettings));
  // Reserving or releasing a name creates no folder, so neither of these two rows drops the index;
  // createWorktree below does.
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/prepareWorktree",
                          "reserves a name for the next ACP worktree without touching the filesystem or database", s,
                          &Server::PrepareWorktree));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/releasePreparedWorktree",
                          "releases a name previously reserved by prepareWorktree", s,
                          &Server::ReleasePreparedWorktree));
  QUILLMAR_TRY_STATUS(changingRow(t, "quillmar/acpNav/createWorktree",
                                  "creates a git worktree for an ACP project and stores it locally", s,
                                  &Server::CreateWorktree, inv));
  // Unlike removeWorktree, this is described as changing navigation state alone. The index is
  // still dropped, since the set of known folders shrinks.
  QUILLMAR_TRY_STATUS(changingRow(t, "quillmar/acpNav/removeProject",
                                  "removes an ACP project and its worktrees/conversations from local navigation state",
                                  s, &Server::RemoveProject, inv));
  QUILLMAR_TRY_STATUS(changingRow(t, "quillmar/acpNav/removeWorktree",
                                  "removes a git worktree from disk and from local ACP navigation state", s,
                                  &Server::RemoveWorktree, inv));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/upsertConversation",
                          "adds or restores a conversation in the locally active ACP navigation list", s,
                          &Server::UpsertConversation));
  // Prepare, abort and history are offered to the client, but no row here commits a leg. That
  // takes the target agent's new session and is done by Store::BindConversationSessionHandoff.
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/prepareConversationHandoff",
                          "durably freezes the current ACP session leg before handing a conversation to another agent",
                          s, &Server::PrepareConversationHandoff));
  // In the store, aborting a leg that is unknown or already committed succeeds and deletes
  // nothing, so a client may send this late or twice.
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/abortConversationHandoff",
                          "discards an uncommitted ACP conversation handoff", s, &Server::AbortConversationHandoff));
  // The store returns committed legs alone, so a handoff that is merely prepared does not show up
  // here.
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/getConversationHistory",
                          "loads completed ACP agent legs for a conversation", s, &Server::GetConversationHistory));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/restoreConversation",
                          "restores an archived ACP conversation and recreates its project entry", s,
                          &Server::RestoreConversation));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/archiveConversation",
                          "archives a conversation from the locally active ACP navigation list", s,
                          &Server::ArchiveConversation));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/renameConversation",
                          "renames a conversation in local ACP navigation state", s, &Server::RenameConversation));
  // Matches by session rather than by conversation id, so one call can remove more than one
  // conversation.
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/deleteConversation",
                          "deletes conversations with a matching ACP session from local navigation state", s,
                          &Server::DeleteConversation));
  return {};
}

// Takes no NavHooks: these rows deal with cached options, view state and user preferences, and
// none of them changes a project folder.
core::Status RegisterNavPreferenceMethods(api::MethodTable& t, Server& s) {
  // The cached options are kept per agent server, not per conversation; the upsert below writes
  // what this row reads.
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/getConfigCache",
                          "gets cached ACP session configuration options for an agent server", s,
                          &Server::GetConfigCache));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/upsertConfigCache",
                          "updates cached ACP session configuration options for an agent server", s,
                          &Server::UpsertConfigCache));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/setConversationViewState",
                          "updates transient editor view state for an ACP conversation", s,
                          &Server::SetConversationViewState));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/getFileOpener", "gets the user's preferred desktop file opener", s,
                          &Server::GetFileOpener));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/setFileOpener", "updates the user's preferred desktop file opener", s,
                          &Server::SetFileOpener));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/getKeybindings", "gets the user's desktop keyboard-shortcut overrides", s,
                          &Server::GetKeybindings));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/setKeybindings", "updates the user's desktop keyboard-shortcut overrides",
                          s, &Server::SetKeybindings));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/getGithubColorMode", "gets the user's worktree status color mode", s,
                          &Server::GetGithubColorMode));
  QUILLMAR_TRY_STATUS(row(t, "quillmar/acpNav/setGithubColorMode", "updates the user's worktree status color mode", s,
                          &Server::SetGithubColorMode));
  return {};
}

}  // namespace quillmar::nav
