// The navigation store: one SQLite database holding projects, worktrees,
// conversations, handoff legs, preferences, configuration caches and
// legacy agent-server rows.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sqlite.h"
#include "nav/agent_servers.h"
#include "nav/records.h"
#include "nav/types.h"

namespace quillmar::nav {

// What both the database handle and an open transaction offer, so that a
// statement runs alone or inside a caller's transaction.
using dbExecutor = sqlite::Executor;

// The version table of the migrations.
inline constexpr const char* kMigrationsTable = "acp_nav_migrations";

// The output of a git run: standard output and error together, and the
// run's error (none on success).
struct GitOutput {
  std::string output;
  core::Error err;
};
using GitRunner = std::function<GitOutput(const core::Context&, const std::vector<std::string>&)>;

// Runs `git` from the search path with exactly args (callers pass "-C" and
// the repository first), no standard input, killed when ctx ends; a
// non-zero exit status is an error.
GitOutput runGitCommand(const core::Context& ctx, const std::vector<std::string>& args);

// The arguments of one project row upsert.
struct ProjectUpsert {
  std::string path;
  std::string name;
  bool isWorktree = false;
  std::optional<std::string> parentPath;
};

// A project as it is stored: the path cleaned, a blank name replaced by the
// folder's name, and a folder inside a linked git worktree turned into that
// worktree under its main checkout, which then comes as parentRoot and has
// to be upserted first.
struct NormalizedProject {
  ProjectUpsert project;
  std::optional<ProjectUpsert> parentRoot;
};
NormalizedProject normalizeProjectForNav(const std::string& path, const std::string& name, bool isWorktree,
                                         const std::optional<std::string>& parentPath);

// Inserts one project row (a new root last, a new worktree first among its
// siblings) or updates the name, kind and parent of a stored one; now stamps
// the row.
core::Status upsertProjectTx(const core::Context& ctx, dbExecutor& ex, const std::string& now,
                             const ProjectUpsert& project);

class Store final : public AgentServerStore {
 public:
  explicit Store(std::shared_ptr<sqlite::DB> db);

  // Closes the database; a store without one closes without error.
  core::Status Close();

  // All projects and all conversations, each list in its display order; a
  // list without rows is absent.
  core::Result<ACPNavState> List(const core::Context& ctx);

  // The lock of one repository (keyed by cleanPath of repoPath), created on
  // first use and kept for the life of the store.
  std::mutex& repoLock(const std::string& repoPath);

  // ------------------------------------------------------------ projects and worktrees
  // (projects.cpp, worktrees.cpp)

  // Inserts or updates a root project or worktree row. The answer is built
  // from the normalised arguments, not read back.
  core::Result<ACPNavProject> UpsertProject(const core::Context& ctx, const std::string& path, const std::string& name,
                                            bool isWorktree, const std::optional<std::string>& parentPath);
  core::Status SetProjectCollapsed(const core::Context& ctx, const std::string& path, bool collapsed);
  core::Status RenameProject(const core::Context& ctx, const std::string& path, const std::string& name);
  core::Status ReorderProjects(const core::Context& ctx, const std::vector<std::string>& paths);
  core::Status ReorderWorktrees(const core::Context& ctx, const std::string& parentPath,
                                const std::vector<std::string>& paths);
  core::Result<nav::ACPNavProjectSettings> GetProjectSettings(const core::Context& ctx, const std::string& path);
  core::Result<nav::ACPNavProjectSettings> SetProjectSettings(const core::Context& ctx, const std::string& path,
                                                              const std::string& setupScript,
                                                              const std::string& teardownScript,
                                                              const std::string& userPrompt);
  // Reserves a free worktree name of the project (creating its storage
  // folder); nothing is written to the database.
  core::Result<ACPNavProject> PrepareWorktree(const core::Context& ctx, const std::string& projectPath);
  // Drops a reservation; an unknown path changes nothing.
  void ReleasePreparedWorktree(const std::string& path);
  // `git worktree add -b quillmar/<name>` into the project's storage folder,
  // then the worktree's row, first among its siblings. A blank name draws one.
  core::Result<ACPNavProject> CreateWorktree(const core::Context& ctx, const std::string& projectPath,
                                             const std::string& worktreeName);
  core::Status RemoveProject(const core::Context& ctx, const std::string& path);
  core::Status RemoveWorktree(const core::Context& ctx, const std::string& path);

  // ------------------------------------------------------------ conversations
  // (conversations.cpp)

  core::Status UpsertConversation(const core::Context& ctx, const ACPNavConversation& conversation);
  core::Status RestoreConversation(const core::Context& ctx, const ACPNavConversation& conversation);
  // Whether a row changed.
  core::Result<bool> UpdateConversationTitle(const core::Context& ctx, const std::string& agentServer,
                                             const std::string& sessionId, const std::string& title);
  core::Status ArchiveConversation(const core::Context& ctx, const std::string& workspacePath,
                                   const std::string& conversationId, const std::string& agentServer,
                                   const std::string& sessionId);
  core::Status RenameConversation(const core::Context& ctx, const std::string& conversationId,
                                  const std::string& nickname, const std::string& title);
  core::Status DeleteConversationByID(const core::Context& ctx, const std::string& conversationId);
  core::Status DeleteConversationBySession(const core::Context& ctx, const std::string& agentServer,
                                           const std::string& sessionId);
  // Binds an agent session to a conversation, on the database or inside the
  // caller's transaction.
  core::Status bindConversationSession(const core::Context& ctx, dbExecutor& ex, const std::string& conversationId,
                                       const std::string& agentServer, const std::string& sessionId,
                                       const std::string& cwd);

  // ------------------------------------------------------------ handoff legs
  // (legs.cpp)

  core::Status PrepareConversationHandoff(const core::Context& ctx,
                                          const nav::ACPNavPrepareConversationHandoffParams& params);
  core::Status AbortConversationHandoff(const core::Context& ctx, const std::string& handoffId);
  // Commits the prepared leg and binds the new session in one transaction.
  core::Status BindConversationSessionHandoff(const core::Context& ctx, const std::string& conversationId,
                                              const std::string& agentServer, const std::string& sessionId,
                                              const std::string& cwd, const std::string& handoffId);
  core::Result<std::vector<nav::ACPNavConversationLeg>> ConversationHistory(const core::Context& ctx,
                                                                            const std::string& conversationId);

  // ------------------------------------------------------------ preferences
  // (preferences.cpp)

  // Text preferences: a set trims the value and a blank one deletes it; a
  // get answers "" when unset.
  core::Result<std::string> GetFileOpener(const core::Context& ctx);
  core::Status SetFileOpener(const core::Context& ctx, const std::string& value);
  core::Result<std::string> GetGithubColorMode(const core::Context& ctx);
  core::Status SetGithubColorMode(const core::Context& ctx, const std::string& value);
  // Never null: an empty map when unset.
  core::Result<nav::ACPNavKeybindings> GetKeybindings(const core::Context& ctx);
  // An empty map deletes the stored overrides.
  core::Status SetKeybindings(const core::Context& ctx, const nav::ACPNavKeybindings& bindings);

  // ------------------------------------------------------------ configuration cache
  // (config_cache.cpp)

  core::Result<std::optional<nav::ACPNavConfigCacheEntry>> GetConfigCache(const core::Context& ctx,
                                                                          const std::string& agentServer);
  // Replaces the whole row of the agent server; blank values take their
  // defaults. Answers what was stored, without reading it back.
  core::Result<nav::ACPNavConfigCacheEntry> UpsertConfigCache(const core::Context& ctx, const std::string& agentServer,
                                                              const core::RawJson& configOptions,
                                                              const core::RawJson& modes,
                                                              const core::RawJson& availableCommands,
                                                              const core::RawJson& promptCapabilities,
                                                              const core::RawJson& agentInfo);

  // ------------------------------------------------------------ legacy agent-server rows
  // (agent_server_rows.cpp)

  core::Result<std::string> GetDefaultAgentServer(const core::Context& ctx) override;
  core::Result<ACPAgentServers> ListAgentServers(const core::Context& ctx) override;
  core::Status SeedAgentServersIfNeeded(const core::Context& ctx, const ACPAgentServers& servers) override;
  core::Status SetAgentServers(const core::Context& ctx, const ACPAgentServers& servers,
                               const std::optional<std::string>& defaultName) override;

  // The open database.
  std::shared_ptr<sqlite::DB> db;
  // Guards preparedWorktrees (worktree name reservation).
  std::mutex worktreeMu;
  // Worktree paths reserved by preparation; starts empty.
  std::set<std::string> preparedWorktrees;
  // Reserved paths that one CreateWorktree has taken over for its
  // `git worktree add`; only that call may drop the reservation or remove
  // the folder. Guarded by worktreeMu.
  std::set<std::string> claimedWorktrees;
  // The git runner of the worktree operations.
  GitRunner runGit;

 private:
  core::Result<std::optional<std::vector<ACPNavProject>>> listProjects(const core::Context& ctx);
  core::Result<std::optional<std::vector<ACPNavConversation>>> listConversations(const core::Context& ctx);

  std::mutex repoLocksMu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> repoLocks_;
};

// Each entry under its normalised name with its command trimmed. An entry
// with neither command nor binaries fails the set, except "quillmar".
core::Result<ACPAgentServers> normalizeAgentServers(const ACPAgentServers& servers);

// Opens the database at path (a plain file name, created when missing),
// switches it to WAL and applies the pending migrations. ctx bounds only
// the WAL statement.
core::Result<std::shared_ptr<Store>> Open(const core::Context& ctx, const std::string& path);

// The folder of a chat: "chats" in the state folder, named by the SHA-256
// of name (as joined; links are not resolved).
std::string chatStorageName(const std::string& name);
std::string chatStoragePath(const std::string& name);

// The database path: $QUILLMAR_ACP_NAV_DB_PATH when set and not empty (as
// given), else "acp-nav-v1.db" in the cache folder.
core::Result<std::string> acpNavDB();

}  // namespace quillmar::nav
