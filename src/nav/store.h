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

class Store {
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

  // The open database.
  std::shared_ptr<sqlite::DB> db;
  // Guards preparedWorktrees (worktree name reservation).
  std::mutex worktreeMu;
  // Worktree paths reserved by preparation; starts empty.
  std::set<std::string> preparedWorktrees;
  // The git runner of the worktree operations.
  GitRunner runGit;

 private:
  core::Result<std::optional<std::vector<ACPNavProject>>> listProjects(const core::Context& ctx);
  core::Result<std::optional<std::vector<ACPNavConversation>>> listConversations(const core::Context& ctx);

  std::mutex repoLocksMu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> repoLocks_;
};

// Opens the database at path (a plain file name, created when missing),
// switches it to WAL and applies the pending migrations. ctx bounds only
// the WAL statement.
core::Result<std::shared_ptr<Store>> Open(const core::Context& ctx, const std::string& path);

// The database path: $QUILLMAR_ACP_NAV_DB_PATH when set and not empty (as
// given), else "acp-nav-v1.db" in the cache folder.
core::Result<std::string> acpNavDB();

}  // namespace quillmar::nav
