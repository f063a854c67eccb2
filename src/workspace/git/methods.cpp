/*
 * Binds the operations of one git server to named rows of the method table and holds the record
 * instantiations those rows use. A call's params arrive as a typed record, the row passes them to
 * a Server method, and the typed result or error goes back as the reply. Eleven rows share the Row
 * helper; diffRead registers itself because its reply type is ready-made JSON text. The rows keep
 * a reference to the server, so it must outlive the table.
 */
#include "workspace/git/methods.h"

#include "core/record_impl.h"
#include "core/record_text.h"
#include "workspace/git/records.h"
#include "workspace/git/server.h"

// These lines pair one for one with the QUILLMAR_EXTERN_RECORD lines that end records.h. A new
// wire record needs a line in both places, and the names are fully qualified because the macros
// stand outside the namespace.
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitStatusParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitFileChange);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitStatusOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffFileParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffFileOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitStageParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitUnstageParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiscardParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitCommitParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffFileSummary);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffFileStats);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffStats);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffOpenParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffOpenOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffListParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffListOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffChunk);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffReadParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffReadOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffContentsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffContentsOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffStatsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffStatsOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffCloseParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::git::GitDiffCloseOutput);

namespace quillmar::workspace::git {

namespace {

// One concurrent typed row bound to an operation of the server; JSON null
// params are refused before the operation (and git) runs.
template <class In, class Out>
core::Status Row(api::MethodTable& t, const char* name, const char* description, Server& git,
                 core::Result<Out> (Server::*op)(const core::Context&, const In&)) {
  // Refusing null params is what allows the lambda to dereference in without a check. The lambda
  // holds git by reference and the member pointer op by value, since op is a parameter that ends
  // with this call.
  return api::registerExtensionMethod<In, Out>(
      t, name, {.description = description, .nullParams = api::NullParams::Refused},
      [&git, op](const core::Context& ctx, const In* in) { return (git.*op)(ctx, *in); });
}

}  // namespace

// The first row that fails to register ends the function with its error, and rows added before it
// are not taken out again here. The diffRead row has a second pair of parentheses because the
// comma between its template arguments would otherwise split the macro's argument.
core::Status RegisterGitMethods(api::MethodTable& t, Server& git) {
  // Row deduces In and Out from the member pointer, here GitStatusParams and GitStatusOutput, so a
  // row cannot name record types that differ from its method's signature.
  QUILLMAR_TRY_STATUS(
      Row(t, "quillmar/git/status", "Return the git working-tree status for a worktree path", git, &Server::Status));
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/git/diffFile", "Return the unified diff for a single file in a worktree", git,
                          &Server::DiffFile));
  QUILLMAR_TRY_STATUS(
      Row(t, "quillmar/git/diffOpen", "Open an incrementally-readable git diff snapshot", git, &Server::DiffOpen));
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/git/diffList", "Read the next file-summary page from a git diff snapshot", git,
                          &Server::DiffList));
  // A chunk's patch (up to a quarter of a MiB, read one after another for a
  // large file) is written straight into the reply's text.
  QUILLMAR_TRY_STATUS((api::registerExtensionMethod<GitDiffReadParams, core::JsonText<GitDiffReadOutput>>(
      t, "quillmar/git/diffRead",
      {.description = "Read one bounded file patch chunk from a git diff snapshot",
       .nullParams = api::NullParams::Refused},
      [&git](const core::Context& ctx, const GitDiffReadParams* in) -> core::Result<core::JsonText<GitDiffReadOutput>> {
        // The typed result is local to this lambda, so its text is made before returning. An error
        // is passed on unchanged and no text is built.
        auto out = git.DiffRead(ctx, *in);
        if (!out) return core::Fail(out.error());
        return core::JsonText<GitDiffReadOutput>::Of(*out);
      })));
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/git/diffContents",
                          "Read the full before/after file contents for a git diff snapshot", git,
                          &Server::DiffContents));
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/git/diffStats", "Poll totals for a git diff snapshot", git, &Server::DiffStats));
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/git/diffClose", "Close a git diff snapshot", git, &Server::DiffClose));
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/git/stage", "Stage files in a worktree (git add)", git, &Server::Stage));
  QUILLMAR_TRY_STATUS(
      Row(t, "quillmar/git/unstage", "Unstage files in a worktree (git restore --staged)", git, &Server::Unstage));
  QUILLMAR_TRY_STATUS(
      Row(t, "quillmar/git/discard", "Discard working-tree changes for files in a worktree", git, &Server::Discard));
  QUILLMAR_TRY_STATUS(Row(t, "quillmar/git/commit", "Commit the staged changes in a worktree", git, &Server::Commit));
  // Reached only when all twelve rows were accepted; the empty status means success.
  return {};
}

}  // namespace quillmar::workspace::git
