/*
 * Locates and opens the navigation database and reads projects and conversations out of it.
 * acpNavDB picks the path, and Open restricts the file's permissions, opens it, enables WAL and
 * migrates it before any Store exists, so Store methods work on the migrated schema. List then
 * combines two independent queries into one state. The store also holds the git runner and a table
 * of mutexes, one for each repository.
 */
#include "nav/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/dirs.h"
#include "core/embedded.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "nav/migrate.h"
#include "nav/util.h"

namespace quillmar::nav {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

GitOutput runGitCommand(const Context& ctx, const std::vector<std::string>& args) {
  core::Command cmd{.path = "git", .args = args};
  cmd.stdout_ = core::Stdio::Pipe();
  // Git writes its diagnostics to standard error; joining them to the pipe keeps them in the
  // output, which is returned even when err is set.
  cmd.stderr_ = core::Stdio::ToStdout();
  auto r = core::Run(ctx, std::move(cmd));
  return GitOutput{std::move(r.out), std::move(r.err)};
}

// Inside the initializer, the db being moved is the parameter, not the member. runGit is a plain
// public member, so another runner can be assigned after construction.
Store::Store(std::shared_ptr<sqlite::DB> db) : db(std::move(db)), runGit(runGitCommand) {}

Status Store::Close() {
  if (!db) return {};
  return db->Close();
}

// repoLocksMu_ covers only the lookup and is released on return; the caller locks the returned
// mutex itself. Spellings that cleanPath reduces to the same text share one lock.
std::mutex& Store::repoLock(const std::string& repoPath) {
  std::string key = cleanPath(repoPath);
  std::lock_guard lk(repoLocksMu_);
  auto& slot = repoLocks_[key];
  // Holding the mutex by pointer keeps its address fixed when the map rehashes, so references
  // handed out earlier stay valid.
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The two reads do not share a transaction, so a write between them may appear in the
// conversations only. A failure of either one fails the whole list.
Result<ACPNavState> Store::List(const Context& ctx) {
  ACPNavState state;
  auto projects = listProjects(ctx);
  if (!projects) return Fail(projects.error());
  auto conversations = listConversations(ctx);
  if (!conversations) return Fail(conversations.error());
  state.Projects = std::move(*projects);
  state.Conversations = std::move(*conversations);
  return state;
}

Result<std::optional<std::vector<ACPNavProject>>> Store::listProjects(const Context& ctx) {
  if (!db) return Fail(sqlite::ErrConnDone());
  // Roots (0) sort before worktrees (1), then by display order. Newer rows win a tie, then name
  // without regard to case, then path. The column order must match the Scan call below.
  auto rows = db->Query(ctx,
                        "SELECT path, name, nickname, is_worktree, parent_path, collapsed, display_order,"
                        " created_at, updated_at, setup_script, teardown_script, user_prompt"
                        " FROM projects"
                        " ORDER BY is_worktree ASC, display_order ASC, created_at DESC,"
                        " name COLLATE NOCASE ASC, path ASC");
  if (!rows) return Fail(Error::Wrap(rows.error(), "listing projects"));
  auto all = sqlite::CollectRows<ACPNavProject>(*rows, [](sqlite::Rows& r, ACPNavProject& p) -> core::Status {
    auto st = r.Scan(p.Path, p.Name, p.Nickname, p.IsWorktree, p.ParentPath, p.Collapsed, p.DisplayOrder, p.CreatedAt,
                     p.UpdatedAt, p.SetupScript, p.TeardownScript, p.UserPrompt);
    if (!st) return Fail(Error::Wrap(st.error(), "scanning project"));
    return {};
  });
  if (!all) return Fail(all.error());
  // No rows: no list at all (null on the wire).
  if (all->empty()) return std::optional<std::vector<ACPNavProject>>();
  return std::optional<std::vector<ACPNavProject>>(std::move(*all));
}

Result<std::optional<std::vector<ACPNavConversation>>> Store::listConversations(const Context& ctx) {
  if (!db) return Fail(sqlite::ErrConnDone());
  // A row with an empty updated_at sorts by touched_at instead. For example, a row with '' and
  // touched_at '5' comes before one with updated_at '3' and touched_at '9', because '5' is
  // compared with '3'. COALESCE turns a NULL session into "".
  auto rows = db->Query(ctx,
                        "SELECT id, workspace_path, agent_server, COALESCE(session_id, ''), cwd, title, nickname,"
                        " updated_at, active, archived, working_directories_json, metadata_json"
                        " FROM conversations"
                        " ORDER BY CASE WHEN updated_at = '' THEN touched_at ELSE updated_at END DESC,"
                        " touched_at DESC");
  if (!rows) return Fail(Error::Wrap(rows.error(), "listing conversations"));
  // One cleaner serves all rows and is captured by reference, so it has to outlive the CollectRows
  // call.
  PathCleaner clean;
  auto all =
      sqlite::CollectRows<ACPNavConversation>(*rows, [&clean](sqlite::Rows& r, ACPNavConversation& c) -> core::Status {
        std::string dirsJSON, metadataJSON;
        auto st = r.Scan(c.ID, c.WorkspacePath, c.AgentServer, c.SessionID, c.Cwd, c.Title, c.Nickname, c.UpdatedAt,
                         c.Active, c.Archived, dirsJSON, metadataJSON);
        if (!st) return Fail(Error::Wrap(st.error(), "scanning conversation"));
        std::vector<std::string> dirs;
        // Undecodable directories fail the entire list, in contrast to bad metadata below, which
        // costs only that row's metadata.
        if (auto d = decodeJSONField(dirsJSON, dirs); !d) {
          return Fail(Error::Wrap(d.error(), "decoding conversation working directories"));
        }
        // The app's own value: one row written around it must not hide every
        // conversation, so that row is listed without it.
        if (auto metadata = core::RawJson::FromText(metadataJSON)) {
          c.Metadata = std::move(*metadata);
        } else {
          core::log::Warn("acpnav: conversation metadata is not valid JSON; listed without it",
                          {{"conversation", c.ID}, {"error", metadata.error()}});
        }
        c.WorkingDirectories = normalizeWorkingDirectories(dirs, c.Cwd, clean);
        return {};
      });
  if (!all) return Fail(all.error());
  if (all->empty()) return std::optional<std::vector<ACPNavConversation>>();
  return std::optional<std::vector<ACPNavConversation>>(std::move(*all));
}

namespace {

// The database holds the user's conversations: owner-only, as every other
// state file. A new file is made 0600 before SQLite opens it (SQLite gives
// its -wal and -shm files the database's mode); files an older build left
// readable to others are narrowed. A failure here leaves the open to report.
void MakeOwnerOnly(const std::string& path) {
  // Without this test the open below would create a real file named ":memory:".
  if (path.empty() || path == ":memory:") return;
  // There is no O_TRUNC, so an existing database keeps its contents, and O_NOFOLLOW refuses a
  // symbolic link as the last path component.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = path + suffix;
    struct stat st {};
    // lstat and S_ISREG leave links and special files alone. Only group and other bits trigger a
    // change: 0644 & 0077 is 0044, so the mode becomes 0644 & 0700 = 0600, while 0600 is left as
    // it is.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0)
      (void)::chmod(p.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

Result<std::shared_ptr<Store>> Open(const Context& ctx, const std::string& path) {
  // This has to come before the open, while the mode given to a new file can still be set first.
  MakeOwnerOnly(path);
  auto db = sqlite::DB::Open(path);
  if (!db) return Fail(db.error());
  if (auto r = (*db)->Exec(ctx, "PRAGMA journal_mode=WAL"); !r) {
    (void)(*db)->Close();
    return Fail(Error::Wrap(r.error(), "enabling acp nav wal mode"));
  }
  // From here on each failure closes the handle and returns no store, so callers do not get one
  // with a half-prepared schema.
  if (auto m = Migrate(**db, embedded::nav_migrations(), kMigrationsTable); !m) {
    (void)(*db)->Close();
    return Fail(Error::Wrap(m.error(), "migrating acp nav db"));
  }
  return std::make_shared<Store>(std::move(*db));
}

Result<std::string> acpNavDB() {
  const char* env = std::getenv("QUILLMAR_ACP_NAV_DB_PATH");
  // The first character is read only after the null test, and an empty variable counts as unset.
  // The cache folder is not looked up when the variable is used, so its errors cannot matter then.
  if (env && *env) return std::string(env);
  auto dir = core::QuillmarCacheDir();
  if (!dir) return Fail(dir.error());
  return core::JoinPath(*dir, "acp-nav-v1.db");
}

}  // namespace quillmar::nav
