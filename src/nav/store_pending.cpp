// Placeholders until the store operations land; removed at merge.
#include "nav/store.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace quillmar::nav {

// Answers with an error and not a default project, so a caller cannot take an empty row for a
// stored one. The arguments are not read and the database is not touched.
core::Result<ACPNavProject> Store::UpsertProject(const core::Context& ctx, const std::string& path,
                                            const std::string& name, bool isWorktree,
                                            const std::optional<std::string>& parentPath) { return core::Fail("not built yet"); }
core::Status Store::SetProjectCollapsed(const core::Context& ctx, const std::string& path, bool collapsed) { return core::Fail("not built yet"); }
core::Status Store::RenameProject(const core::Context& ctx, const std::string& path, const std::string& name) { return core::Fail("not built yet"); }
core::Status Store::ReorderProjects(const core::Context& ctx, const std::vector<std::string>& paths) { return core::Fail("not built yet"); }
// The order of the siblings under parentPath stays as stored, since the call returns before any
// write.
core::Status Store::ReorderWorktrees(const core::Context& ctx, const std::string& parentPath,
                                const std::vector<std::string>& paths) { return core::Fail("not built yet"); }
// An error here keeps a caller from mistaking blank scripts and a blank prompt for the project's
// real settings.
core::Result<methods::ACPNavProjectSettings> Store::GetProjectSettings(const core::Context& ctx, const std::string& path) { return core::Fail("not built yet"); }
core::Result<methods::ACPNavProjectSettings> Store::SetProjectSettings(const core::Context& ctx, const std::string& path,
                                                                  const std::string& setupScript,
                                                                  const std::string& teardownScript,
                                                                  const std::string& userPrompt) { return core::Fail("not built yet"); }
// Returns before a name is reserved, so preparedWorktrees gains no entry and no storage folder is
// created.
core::Result<ACPNavProject> Store::PrepareWorktree(const core::Context& ctx, const std::string& projectPath) { return core::Fail("not built yet"); }
// The void return leaves no way to report an error. The call has no effect: neither
// preparedWorktrees nor claimedWorktrees changes, and worktreeMu is not taken.
void Store::ReleasePreparedWorktree(const std::string& path) {}
// runGit is not called and no path is claimed, so a failed call leaves no branch, folder or
// reservation to clean up.
core::Result<ACPNavProject> Store::CreateWorktree(const core::Context& ctx, const std::string& projectPath,
                                             const std::string& worktreeName) { return core::Fail("not built yet"); }
core::Status Store::RemoveProject(const core::Context& ctx, const std::string& path) { return core::Fail("not built yet"); }
core::Status Store::RemoveWorktree(const core::Context& ctx, const std::string& path) { return core::Fail("not built yet"); }
core::Status Store::UpsertConversation(const core::Context& ctx, const ACPNavConversation& conversation) { return core::Fail("not built yet"); }
core::Status Store::RestoreConversation(const core::Context& ctx, const ACPNavConversation& conversation) { return core::Fail("not built yet"); }
// The error is distinct from a false result, which would mean that the call succeeded but changed
// no row.
core::Result<bool> Store::UpdateConversationTitle(const core::Context& ctx, const std::string& agentServer,
                                             const std::string& sessionId, const std::string& title) { return core::Fail("not built yet"); }
core::Status Store::ArchiveConversation(const core::Context& ctx, const std::string& workspacePath,
                                   const std::string& conversationId, const std::string& agentServer,
                                   const std::string& sessionId) { return core::Fail("not built yet"); }
core::Status Store::RenameConversation(const core::Context& ctx, const std::string& conversationId,
                                  const std::string& nickname, const std::string& title) { return core::Fail("not built yet"); }
core::Status Store::DeleteConversationByID(const core::Context& ctx, const std::string& conversationId) { return core::Fail("not built yet"); }
core::Status Store::DeleteConversationBySession(const core::Context& ctx, const std::string& agentServer,
                                           const std::string& sessionId) { return core::Fail("not built yet"); }
// ex is not used, so a caller's open transaction gains no statement from this call; the caller
// still has to handle the error and end its transaction.
core::Status Store::bindConversationSession(const core::Context& ctx, dbExecutor& ex, const std::string& conversationId,
                                       const std::string& agentServer, const std::string& sessionId,
                                       const std::string& cwd) { return core::Fail("not built yet"); }
core::Status Store::PrepareConversationHandoff(const core::Context& ctx,
                                          const methods::ACPNavPrepareConversationHandoffParams& params) { return core::Fail("not built yet"); }
core::Status Store::AbortConversationHandoff(const core::Context& ctx, const std::string& handoffId) { return core::Fail("not built yet"); }
// Fails before either half of the work, so the prepared leg and the conversation's session both
// stay as they were.
core::Status Store::BindConversationSessionHandoff(const core::Context& ctx, const std::string& conversationId,
                                              const std::string& agentServer, const std::string& sessionId,
                                              const std::string& cwd, const std::string& handoffId) { return core::Fail("not built yet"); }
// An error and not an empty vector, which would read as a conversation that has no legs.
core::Result<std::vector<methods::ACPNavConversationLeg>> Store::ConversationHistory(const core::Context& ctx,
                                                                               const std::string& conversationId) { return core::Fail("not built yet"); }

// Gives the same value for all arguments: empty path and name, isWorktree false, and neither
// parentPath nor parentRoot set. A caller that tests parentRoot therefore finds no parent to
// upsert first, and this function has no error channel to signal otherwise.
NormalizedProject normalizeProjectForNav(const std::string&, const std::string&, bool, const std::optional<std::string>&) { return {}; }
// Pairs with normalizeProjectForNav: an empty project produced there is refused here with an
// error, so it does not reach the projects table through this call.
core::Status upsertProjectTx(const core::Context&, dbExecutor&, const std::string&, const ProjectUpsert&) { return core::Fail("not built yet"); }

}  // namespace quillmar::nav
