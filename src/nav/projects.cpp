// Project rows: normalisation of an upserted folder (a folder inside a
// linked git worktree becomes that worktree under its main checkout), the
// row upsert with its display order, renames, collapse, reorders, the
// per-project settings and the removal of a project.
#include <sys/stat.h>

#include <cerrno>

#include "core/digest.h"
#include "core/dirs.h"
#include "core/files.h"
#include "nav/project_paths.h"
#include "nav/store.h"
#include "nav/util.h"

namespace quillmar::nav {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

struct LinkedWorktree {
  std::string root;      // the linked worktree's top folder
  std::string mainRoot;  // the main checkout's top folder
};

// The worktree and main roots named by the ".git" file of a linked
// worktree at root, or nothing when the file does not describe one.
std::optional<LinkedWorktree> parseLinkedGitWorktreeFile(const std::string& root, const std::string& gitFile) {
  // An unreadable ".git" file gives no result rather than an error, so the folder is then stored
  // as an ordinary project.
  auto content = core::ReadWholeFile(gitFile);
  if (!content) return std::nullopt;
  std::string text = trimSpace(*content);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (text.size() <= 7 || text.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::string rest = text.substr(kPrefix.size());
  // Only the first line counts; without a newline find returns npos and the whole rest is taken.
  std::string gitDir = trimSpace(rest.substr(0, rest.find('\n')));
  if (gitDir.empty()) return std::nullopt;
  // A relative pointer is resolved against the folder holding the ".git" file, not against the
  // process's working directory.
  if (!core::IsAbsPath(gitDir)) gitDir = core::JoinPath(root, gitDir);
  gitDir = core::CleanPath(gitDir);

  // A linked worktree's git folder is <common git folder>/worktrees/<id>.
  std::string worktreesDir = pathDir(gitDir);
  // This is what tells a worktree from a submodule, whose ".git" file points into a "modules"
  // folder instead and so gives nothing here.
  if (pathBase(worktreesDir) != "worktrees") return std::nullopt;
  // For gitDir "/src/app/.git/worktrees/fix", worktreesDir is "/src/app/.git/worktrees", its
  // parent is "/src/app/.git" and the main root becomes "/src/app". When that parent isn't named
  // ".git" the fallback is cleared, and the final check then rejects it.
  std::string fallbackMain = core::CleanPath(pathDir(worktreesDir));
  if (pathBase(fallbackMain) == ".git") fallbackMain = core::CleanPath(pathDir(fallbackMain));
  else fallbackMain.clear();

  std::string mainRoot;
  // Git's own "commondir" file wins over the path guess when it can be read. It usually holds
  // "../..", which joined to "/src/app/.git/worktrees/fix" cleans to "/src/app/.git", giving the
  // main root "/src/app".
  if (auto common = core::ReadWholeFile(core::JoinPath(gitDir, "commondir")); common) {
    std::string commonDir = trimSpace(*common);
    if (commonDir.empty()) return std::nullopt;
    if (!core::IsAbsPath(commonDir)) commonDir = core::JoinPath(gitDir, commonDir);
    commonDir = core::CleanPath(commonDir);
    // A bare repository has no checkout to stand as the parent project.
    if (pathBase(commonDir) != ".git") return std::nullopt;
    mainRoot = core::CleanPath(pathDir(commonDir));
  } else {
    mainRoot = fallbackMain;
  }

  std::string cleanRoot = core::CleanPath(root);
  // A worktree equal to its own main root would become its own parent project, so that case is
  // refused along with an unknown main root.
  if (mainRoot.empty() || cleanRoot.empty() || cleanRoot == mainRoot) return std::nullopt;
  return LinkedWorktree{cleanRoot, mainRoot};
}

// Looks for the nearest ".git" entry at path or above. A folder means an
// ordinary checkout; a file is parsed as a linked worktree's pointer.
std::optional<LinkedWorktree> detectLinkedGitWorktreeFromMetadata(const std::string& path) {
  std::string dir = path;
  for (;;) {
    std::string entry = core::JoinPath(dir, ".git");
    struct stat st {};
    if (::stat(entry.c_str(), &st) == 0) {
      // The nearest entry decides: a checkout nested inside a linked worktree stops the climb here
      // and is not attributed to the outer worktree.
      if (S_ISDIR(st.st_mode)) return std::nullopt;
      return parseLinkedGitWorktreeFile(dir, entry);
    }
    // Only a missing entry lets the climb go on. Any other failure, such as no permission or a
    // path that is a regular file, ends the search with no result. A folder that doesn't exist yet
    // also gives ENOENT, so its parents are still searched.
    if (errno != ENOENT) return std::nullopt;
    std::string parent = pathDir(dir);
    // pathDir returns "/" for "/" and "." for ".", so an unchanged parent marks the top for
    // absolute and relative paths alike.
    if (parent == dir) return std::nullopt;
    dir = parent;
  }
}

// Whether a stored row matched; no row is reported as notFound.
Status expectOneRow(const Result<sqlite::ExecResult>& r, std::string_view failure, const std::string& notFound) {
  if (!r) return Fail(Error::Wrap(r.error(), failure));
  // SQLite counts the rows an UPDATE matched even when the new values equal the old ones, so 0
  // means that the row is absent, not that nothing changed.
  if (r->rowsAffected == 0) return Fail(notFound);
  return {};
}

}  // namespace

std::string pathBase(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  // For "/a/b//" end is 3, the position of "b", and the slash before it is at 2, so the result is
  // the one character from 3: "b".
  size_t slash = path.find_last_of('/', end);
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}

std::string pathDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept so that "/a" yields "/" rather than an empty string. A trailing separator
  // counts as the last one, so "/a/b/" gives "/a/b"; pass a cleaned path to get the real parent.
  return core::CleanPath(path.substr(0, slash + 1));
}

std::string projectStorageName(const std::string& cleanProjectPath) {
  // The digest keeps projects with the same folder name apart: "/x/app" and "/y/app" both start
  // with "app-" but hash differently. It is taken over the path's text, so an uncleaned spelling
  // of the same folder would give another name.
  return pathBase(cleanProjectPath) + "-" + core::Sha256Hex(cleanProjectPath).substr(0, 12);
}

std::string worktreeStorageDir(const std::string& cleanProjectPath) {
  return core::JoinPath(core::JoinPath(core::StateDirectory(), "worktrees"), projectStorageName(cleanProjectPath));
}

NormalizedProject normalizeProjectForNav(const std::string& path, const std::string& name, bool isWorktree,
                                         const std::optional<std::string>& parentPath) {
  NormalizedProject out;
  out.project = ProjectUpsert{
      .path = cleanPath(path), .name = trimSpace(name), .isWorktree = isWorktree, .parentPath = parentPath};
  // An empty path is handed back as it is, and UpsertProject turns it into the error.
  if (out.project.path.empty()) return out;
  // Detection is only for folders passed as roots; a caller that already says worktree keeps its
  // own path, name and parent.
  if (!isWorktree) {
    if (auto linked = detectLinkedGitWorktreeFromMetadata(out.project.path)) {
      // The given path and name are both replaced. Opening "/wt/fix/src" under a worktree at
      // "/wt/fix" stores "/wt/fix" with the name "fix", and parentRoot carries the main checkout
      // so that the parent row can be stored as well.
      out.project = ProjectUpsert{
          .path = linked->root, .name = pathBase(linked->root), .isWorktree = true, .parentPath = linked->mainRoot};
      out.parentRoot = ProjectUpsert{.path = linked->mainRoot,
                                     .name = pathBase(linked->mainRoot),
                                     .isWorktree = false,
                                     .parentPath = std::nullopt};
      return out;
    }
  }
  if (out.project.name.empty()) out.project.name = pathBase(out.project.path);
  return out;
}

// Takes any executor, so the caller decides the transaction; UpsertProject uses that to store two
// rows as one unit. With roots at 0, 1 and 2 a new root gets 3, and the first root of all gets 0.
Status upsertProjectTx(const Context& ctx, dbExecutor& ex, const std::string& now, const ProjectUpsert& project) {
  // A new root goes after every root; a new worktree before its siblings.
  // The order of a stored row is never touched by an upsert.
  static constexpr std::string_view kRoot =
      "INSERT INTO projects (path, name, is_worktree, parent_path, collapsed, display_order, created_at, updated_at)"
      " VALUES (?1, ?2, 0, ?3, 0,"
      " (SELECT COALESCE(MAX(display_order) + 1, 0) FROM projects WHERE is_worktree = 0), ?4, ?4)"
      " ON CONFLICT(path) DO UPDATE SET name = excluded.name, is_worktree = excluded.is_worktree,"
      " parent_path = excluded.parent_path, updated_at = excluded.updated_at";
  // Orders run below zero here: the first worktree of a parent gets -1, the next -2, so the newest
  // sorts first without renumbering its siblings. After ReorderWorktrees has set 0, 1, 2, the next
  // new one again gets -1.
  static constexpr std::string_view kWorktree =
      "INSERT INTO projects (path, name, is_worktree, parent_path, collapsed, display_order, created_at, updated_at)"
      " VALUES (?1, ?2, 1, ?3, 0,"
      " (SELECT COALESCE(MIN(display_order) - 1, -1) FROM projects WHERE is_worktree = 1 AND parent_path = ?3),"
      " ?4, ?4)"
      " ON CONFLICT(path) DO UPDATE SET name = excluded.name, is_worktree = excluded.is_worktree,"
      " parent_path = excluded.parent_path, updated_at = excluded.updated_at";
  // Both statements take the same four values in the same order, so one argument list serves
  // either; ?4 fills both timestamps of a new row.
  auto r = ex.Exec(ctx, project.isWorktree ? kWorktree : kRoot, {project.path, project.name, project.parentPath, now});
  if (!r) return Fail(Error::Wrap(r.error(), "upserting project"));
  return {};
}

Result<ACPNavProject> Store::UpsertProject(const Context& ctx, const std::string& path, const std::string& name,
                                           bool isWorktree, const std::optional<std::string>& parentPath) {
  // Everything below uses the normalized project, so the stored and returned path, name and
  // worktree flag can differ from the arguments.
  auto normalized = normalizeProjectForNav(path, name, isWorktree, parentPath);
  const ProjectUpsert& project = normalized.project;
  if (project.path.empty()) return Fail("project path is required");
  if (!db) return Fail(sqlite::ErrConnDone());
  // Taken once so that the parent row, the project row and the answer carry the same time.
  std::string now = nowString();
  auto tx = db->Begin(ctx, sqlite::TxMode::Immediate);
  if (!tx) return Fail(Error::Wrap(tx.error(), "starting tx"));
  // The main checkout and its worktree are stored together or not at all.
  if (normalized.parentRoot) {
    // The parent is upserted even if it is already stored; its place in the list stays, but its
    // name is set back to the folder name.
    if (auto st = upsertProjectTx(ctx, *tx, now, *normalized.parentRoot); !st) return Fail(st.error());
  }
  if (auto st = upsertProjectTx(ctx, *tx, now, project); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(Error::Wrap(st.error(), "committing project upsert"));

  ACPNavProject out;
  out.Path = project.path;
  out.Name = project.name;
  out.IsWorktree = project.isWorktree;
  out.ParentPath = project.parentPath;
  out.CreatedAt = now;
  out.UpdatedAt = now;
  return out;
}

Status Store::SetProjectCollapsed(const Context& ctx, const std::string& path, bool collapsed) {
  std::string p = cleanPath(path);
  if (p.empty()) return Fail("project path is required");
  if (!db) return Fail(sqlite::ErrConnDone());
  auto r =
      db->Exec(ctx, "UPDATE projects SET collapsed = ?, updated_at = ? WHERE path = ?", {collapsed, nowString(), p});
  // Only a failing statement is an error here. Unlike RenameProject, a path that matches no row is
  // accepted and changes nothing.
  if (!r) return Fail(Error::Wrap(r.error(), "setting project collapsed"));
  return {};
}

Status Store::RenameProject(const Context& ctx, const std::string& path, const std::string& name) {
  std::string p = cleanPath(path);
  if (p.empty()) return Fail("project path is required");
  std::string n = trimSpace(name);
  // Checked after trimming, so a name of blanks only is refused instead of wiping the stored one.
  if (n.empty()) return Fail("project name is required");
  if (!db) return Fail(sqlite::ErrConnDone());
  // A worktree's name is its folder's and branch's: only the nickname
  // changes. A root takes the new text as both.
  auto r = db->Exec(ctx,
                    "UPDATE projects SET name = CASE WHEN is_worktree = 0 THEN ?1 ELSE name END,"
                    " nickname = ?1, updated_at = ?2 WHERE path = ?3",
                    {n, nowString(), p});
  return expectOneRow(r, "renaming project", "project not found: " + p);
}

namespace {

// Numbers the listed rows from 0 in one transaction; the first path that
// matches no row rolls the whole reorder back.
struct ReorderTexts {
  // The error texts of the steps, supplied by each reorder. The path is appended directly to
  // notFound, so that text ends with its own separator.
  std::string_view start, pathRequired, update, notFound, commit;
};

Status reorderRows(const Context& ctx, sqlite::DB& db, std::string_view sql, const std::optional<std::string>& parent,
                   const std::vector<std::string>& paths, const ReorderTexts& texts) {
  auto tx = db.Begin(ctx, sqlite::TxMode::Immediate);
  if (!tx) return Fail(Error::Wrap(tx.error(), texts.start));
  std::string now = nowString();
  // The position in paths becomes the display order, and rows not listed keep theirs. A path
  // listed twice ends with its later position: for a, b, a the first becomes 2 and b becomes 1.
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string p = cleanPath(paths[i]);
    if (p.empty()) return Fail(std::string(texts.pathRequired));
    // The arguments follow the placeholders of sql: order, time, path and, only when parent is
    // given, the parent path. A statement passed in must use that order.
    sqlite::Args args{static_cast<int64_t>(i), now, p};
    if (parent) args.emplace_back(*parent);
    auto r = tx->Exec(ctx, sql, args);
    if (auto st = expectOneRow(r, texts.update, std::string(texts.notFound) + p); !st) return st;
  }
  if (auto st = tx->Commit(); !st) return Fail(Error::Wrap(st.error(), texts.commit));
  return {};
}

}  // namespace

Status Store::ReorderProjects(const Context& ctx, const std::vector<std::string>& paths) {
  if (!db) return Fail(sqlite::ErrConnDone());
  // The is_worktree condition makes a worktree's path match nothing, so listing one here fails the
  // reorder instead of mixing the two orderings.
  return reorderRows(ctx, *db,
                     "UPDATE projects SET display_order = ?, updated_at = ? WHERE path = ? AND is_worktree = 0",
                     std::nullopt, paths,
                     {"starting project reorder", "project path is required", "reordering project",
                      "root project not found: ", "committing project reorder"});
}

Status Store::ReorderWorktrees(const Context& ctx, const std::string& parentPath,
                               const std::vector<std::string>& paths) {
  std::string parent = cleanPath(parentPath);
  if (parent.empty()) return Fail("parent path is required");
  if (!db) return Fail(sqlite::ErrConnDone());
  // The parent condition ties each path to this project: a worktree of another project is reported
  // as not found, and none of the new orders are stored.
  return reorderRows(ctx, *db,
                     "UPDATE projects SET display_order = ?, updated_at = ?"
                     " WHERE path = ? AND is_worktree = 1 AND parent_path = ?",
                     parent, paths,
                     {"starting worktree reorder", "worktree path is required", "reordering worktree",
                      "worktree not found: ", "committing worktree reorder"});
}

Result<nav::ACPNavProjectSettings> Store::GetProjectSettings(const Context& ctx, const std::string& path) {
  std::string p = cleanPath(path);
  if (p.empty()) return Fail("project path is required");
  if (!db) return Fail(sqlite::ErrConnDone());
  nav::ACPNavProjectSettings out;
  // The selected columns are written straight into the fields of out, so the column list and the
  // argument list must stay in the same order.
  auto found =
      queryOptionalRow(ctx, *db, "SELECT path, setup_script, teardown_script, user_prompt FROM projects WHERE path = ?",
                       {p}, out.Path, out.SetupScript, out.TeardownScript, out.UserPrompt);
  if (!found) return Fail(Error::Wrap(found.error(), "getting project settings"));
  if (!*found) return Fail("project not found: " + p);
  return out;
}

Result<nav::ACPNavProjectSettings> Store::SetProjectSettings(const Context& ctx, const std::string& path,
                                                             const std::string& setupScript,
                                                             const std::string& teardownScript,
                                                             const std::string& userPrompt) {
  std::string p = cleanPath(path);
  if (p.empty()) return Fail("project path is required");
  if (!db) return Fail(sqlite::ErrConnDone());
  nav::ACPNavProjectSettings out;
  // The trimmed texts in out are the ones written, so the answer equals what is stored. All three
  // are replaced together; an empty argument clears its setting.
  out.Path = p;
  out.SetupScript = trimSpace(setupScript);
  out.TeardownScript = trimSpace(teardownScript);
  out.UserPrompt = trimSpace(userPrompt);
  auto r = db->Exec(ctx,
                    "UPDATE projects SET setup_script = ?, teardown_script = ?, user_prompt = ?, updated_at = ?"
                    " WHERE path = ?",
                    {out.SetupScript, out.TeardownScript, out.UserPrompt, nowString(), p});
  if (auto st = expectOneRow(r, "setting project settings", "project not found: " + p); !st) return Fail(st.error());
  return out;
}

// Deletes the project's row, its worktrees' rows and the conversations of
// both. Folders, branches and reservations are left alone.
Status Store::RemoveProject(const Context& ctx, const std::string& path) {
  std::string p = cleanPath(path);
  if (p.empty()) return Fail("project path is required");
  if (!db) return Fail(sqlite::ErrConnDone());
  auto tx = db->Begin(ctx, sqlite::TxMode::Immediate);
  if (!tx) return Fail(Error::Wrap(tx.error(), "starting tx"));
  // Conversations have to go first: the subquery finds the worktrees through their project rows,
  // which the next statement deletes. Reversed, the conversations of the worktrees would be left
  // behind.
  auto r = tx->Exec(ctx,
                    "DELETE FROM conversations WHERE workspace_path = ?1 OR workspace_path IN"
                    " (SELECT path FROM projects WHERE is_worktree = 1 AND parent_path = ?1)",
                    {p});
  if (!r) return Fail(Error::Wrap(r.error(), "deleting conversations for project"));
  r = tx->Exec(ctx, "DELETE FROM projects WHERE is_worktree = 1 AND parent_path = ?", {p});
  if (!r) return Fail(Error::Wrap(r.error(), "deleting worktrees for project"));
  // The number of deleted rows isn't checked, so removing a path that isn't stored succeeds. For a
  // worktree's path this deletes its own row and conversations and leaves the parent project in
  // place.
  r = tx->Exec(ctx, "DELETE FROM projects WHERE path = ?", {p});
  if (!r) return Fail(Error::Wrap(r.error(), "deleting project"));
  return tx->Commit();
}

Result<bool> projectExists(const Context& ctx, dbExecutor& ex, const std::string& path) {
  int64_t one = 0;
  // one only receives the selected constant; whether a row came back is the answer. The path is
  // cleaned here as well, so callers may pass it uncleaned.
  auto found = queryOptionalRow(ctx, ex, "SELECT 1 FROM projects WHERE path = ?", {cleanPath(path)}, one);
  if (!found) return Fail(Error::Wrap(found.error(), "checking project path"));
  return *found;
}

}  // namespace quillmar::nav
