/*
 * Binds the operations of one GitHub server to their wire method names and instantiates the record
 * code of the GitHub types. Registration goes row by row, and a row that fails ends it with that
 * row's status. A handler holds the server by reference, so the server must outlive the table.
 */
#include "workspace/github/methods.h"

#include "core/record_impl.h"
#include "workspace/github/records.h"
#include "workspace/github/server.h"

// Walks the same type list that records.h walks for its extern declarations, so a record added to
// that list is instantiated here without an edit.
#define QUILLMAR_GITHUB_INSTANTIATE(T) QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::github::T);
QUILLMAR_GITHUB_RECORDS(QUILLMAR_GITHUB_INSTANTIATE)
#undef QUILLMAR_GITHUB_INSTANTIATE

namespace quillmar::workspace::github {

namespace {

// One concurrent typed row bound to an operation of the server; JSON null
// params are refused before the operation runs.
template <class In, class Out>
core::Status Row(api::MethodTable& t, const char* name, const char* description, Server& gh,
                 core::Result<Out> (Server::*op)(const core::Context&, const In&)) {
  // The lambda copies op, a parameter that is gone once Row returns, but refers to gh. It
  // dereferences in without a test because the registry has already refused null params.
  return api::registerExtensionMethod<In, Out>(
      t, name, {.description = description, .nullParams = api::NullParams::Refused},
      [&gh, op](const core::Context& ctx, const In* in) { return (gh.*op)(ctx, *in); });
}

}  // namespace

// Call it once per table at start-up, with a server that is fully built. The two template types of
// a row are deduced from the member pointer, so a changed signature in Server changes the wire
// records of that row too.
core::Status RegisterGitHubMethods(api::MethodTable& t, Server& gh) {
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/github/worktreeStatuses",
                          "Return GitHub pull-request status for a batch of worktree paths", gh,
                          &Server::WorktreeStatuses));
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/github/prDetail", "Return full GitHub pull-request detail for a worktree path",
                          gh, &Server::PRDetail));
  // Its params have no keys: JSON null runs it as usual.
  QUILLMAR_TRY_STATUS((api::registerExtensionMethod<GitHubAuthStatusParams, GitHubAuthStatusOutput>(
      t, "quillmar/github/authStatus",
      {.description = "Report how GitHub authentication is resolved", .nullParams = api::NullParams::Absent},
      [&gh](const core::Context& ctx, const GitHubAuthStatusParams* in) { return gh.AuthStatus(ctx, in); })));
  QUILLMAR_TRY_STATUS(
      Row(t, "quillmar/github/setToken", "Store or clear the fallback GitHub token", gh, &Server::SetToken));
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/github/prUrl", "Resolve the pull-request URL (or create-PR page) for a worktree",
                          gh, &Server::PRUrl));
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/github/links",
                          "Resolve GitHub URLs (repo, pull requests, issues, current/new PR) for a worktree", gh,
                          &Server::Links));
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/github/fetchImage",
                          "Fetch an auth-gated GitHub-hosted image and return it as a data URI", gh,
                          &Server::FetchImage));
  return {};
}

}  // namespace quillmar::workspace::github
