// Worktrees of a project: name reservations, `git worktree add` on a new
// "quillmar/<name>" branch in the project's storage folder, and removal with
// its conversations moved to the parent.
//
// Locks: worktreeMu guards the reservations; a repository's lock serialises
// the git commands that change its worktrees. When both are held the
// repository lock is taken first.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/dirs.h"
#include "core/files.h"
#include "core/log.h"
#include "nav/project_paths.h"
#include "nav/store.h"
#include "nav/util.h"
#include "nav/worktree_names.h"

namespace quillmar::nav {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr const char* kBranchPrefix = "quillmar/";

// Creates the project's storage folder and answers it cleaned, so that the
// worktree paths built on it compare equal to the cleaned paths callers send.
Result<std::string> makeStorageDir(const std::string& projectPath) {
  std::string dir = worktreeStorageDir(projectPath);
  if (int err = core::MkdirAll(dir, 0755); err != 0) {
    return Fail(Error::Wrap(Error::Errno("mkdir", dir, err), "creating worktree storage dir"));
  }
  return cleanPath(dir);
}

// Anything at path, a dangling link included.
bool anythingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A drawn worktree name made free for the project (see
// availableWorktreeName). The caller holds worktreeMu, so no other
// generation can hand out the same name before the caller reserves it.
Result<std::string> generateAvailableWorktreeName(Store& store, const Context& ctx, const std::string& projectPath,
                                                  const std::string& storageDir) {
  auto base = randomAlliterativeWorktreeName();
  if (!base) return Fail(base.error());
  return availableWorktreeName(store, ctx, projectPath, storageDir, *base);
}

}  // namespace

Result<std::string> availableWorktreeName(Store& store, const Context& ctx, const std::string& projectPath,
                                          const std::string& storageDir, const std::string& base) {
  std::optional<Error> lookupErr;
  std::string name = uniqueWorktreeName(base, [&](const std::string& candidate) {
    std::string path = core::JoinPath(storageDir, candidate);
    if (store.preparedWorktrees.count(path) || store.claimedWorktrees.count(path)) return true;
    // A folder, a file, or a link to an existing target.
    if (pathExists(path)) return true;
    if (localBranchExists(ctx, projectPath, kBranchPrefix + candidate)) return true;
    auto exists = projectExists(ctx, *store.db, path);
    if (!exists) {
      // Counting the candidate as free ends the search; the failure is
      // answered instead of the name.
      if (!lookupErr) lookupErr = exists.error();
      return false;
    }
    return *exists;
  });
  if (lookupErr) return Fail(*lookupErr);
  return name;
}

Result<ACPNavProject> Store::PrepareWorktree(const Context& ctx, const std::string& projectPath) {
  std::lock_guard lk(worktreeMu);
  std::string project = cleanPath(projectPath);
  if (project.empty()) return Fail("project path is required");
  if (!db) return Fail(sqlite::ErrConnDone());
  auto storage = makeStorageDir(project);
  if (!storage) return Fail(storage.error());
  auto name = generateAvailableWorktreeName(*this, ctx, project, *storage);
  if (!name) return Fail(Error::Wrap(name.error(), "generating worktree name"));
  std::string path = core::JoinPath(*storage, *name);
  preparedWorktrees.insert(path);

  ACPNavProject out;
  out.Path = path;
  out.Name = *name;
  out.IsWorktree = true;
  out.ParentPath = project;
  out.CreatedAt = nowString();
  out.UpdatedAt = out.CreatedAt;
  return out;
}

void Store::ReleasePreparedWorktree(const std::string& path) {
  std::string p = cleanPath(path);
  std::lock_guard lk(worktreeMu);
  preparedWorktrees.erase(p);
}

Result<ACPNavProject> Store::CreateWorktree(const Context& ctx, const std::string& projectPath,
                                            const std::string& worktreeName) {
  std::string project = cleanPath(projectPath);
  if (project.empty()) return Fail("project path is required");
  std::string name = trimSpace(worktreeName);
  // A NUL would end the name at git and the file system, so it separates too.
  if (!name.empty() && (name != pathBase(name) || name.find('\0') != std::string::npos))
    return Fail("worktree name must not contain path separators");
  if (!db) return Fail(sqlite::ErrConnDone());
  // The row needs its project: a project that is not stored is refused
  // before git makes a branch and a folder that a retry would trip over.
  std::optional<std::string> storedProject;
  auto known = queryOptionalRow(ctx, *db, "SELECT path FROM projects WHERE path = ?", {project}, storedProject);
  if (!known) return Fail(Error::Wrap(known.error(), "looking up project"));
  if (!*known) return Fail("project not found: " + project);
  auto storage = makeStorageDir(project);
  if (!storage) return Fail(storage.error());

  // Reserve a drawn name, or take over the reservation of a given one. Only
  // the call holding the claim may later drop the reservation or remove the
  // folder; the path stays reserved until then, so no generation draws it.
  std::string path;
  bool claimed = false;
  {
    std::lock_guard lk(worktreeMu);
    if (name.empty()) {
      auto drawn = generateAvailableWorktreeName(*this, ctx, project, *storage);
      if (!drawn) return Fail(Error::Wrap(drawn.error(), "generating worktree name"));
      name = *drawn;
      path = core::JoinPath(*storage, name);
      preparedWorktrees.insert(path);
    } else {
      path = core::JoinPath(*storage, name);
    }
    if (preparedWorktrees.count(path) && !claimedWorktrees.count(path)) {
      claimedWorktrees.insert(path);
      claimed = true;
    }
  }

  GitOutput git;
  {
    std::lock_guard repo(repoLock(project));
    // What git adds may be removed again on failure; what was there before
    // (another call's new worktree, a user's folder) never is.
    bool occupiedBefore = anythingAt(path);
    git = runGit(ctx, {"-C", project, "worktree", "add", "-b", kBranchPrefix + name, path});
    std::lock_guard lk(worktreeMu);
    if (git.err.ok()) {
      preparedWorktrees.erase(path);
      if (claimed) claimedWorktrees.erase(path);
    } else if (claimed) {
      preparedWorktrees.erase(path);
      claimedWorktrees.erase(path);
      if (!occupiedBefore) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) {
          core::log::Warn("removing failed worktree folder", {{"path", path}, {"error", ec.message()}});
        }
      }
    }
  }
  if (!git.err.ok()) {
    return Fail(
        Error::WrapWithText(git.err, "git worktree add failed: " + git.err.text() + ": " + trimSpace(git.output)));
  }
  return UpsertProject(ctx, path, name, true, project);
}

Status Store::RemoveWorktree(const Context& ctx, const std::string& path) {
  std::string p = cleanPath(path);
  if (p.empty()) return Fail("worktree path is required");
  if (!db) return Fail(sqlite::ErrConnDone());
  std::optional<std::string> storedParent;
  auto found = queryOptionalRow(ctx, *db, "SELECT parent_path FROM projects WHERE path = ? AND is_worktree = 1", {p},
                                storedParent);
  if (!found) return Fail(Error::Wrap(found.error(), "looking up worktree"));
  if (!*found) return Fail("worktree not found: " + p);
  std::string parent = storedParent ? cleanPath(*storedParent) : "";

  if (!parent.empty()) {
    GitOutput git;
    {
      std::lock_guard repo(repoLock(parent));
      git = runGit(ctx, {"-C", parent, "worktree", "remove", "--force", p});
    }
    // The row goes whatever git says: a worktree git no longer knows (or
    // never knew) must still leave the list. The failure is only logged.
    if (!git.err.ok()) {
      core::log::Warn("git worktree remove failed",
                      {{"path", p}, {"error", git.err}, {"output", trimSpace(git.output)}});
    }
  }

  auto tx = db->Begin(ctx, sqlite::TxMode::Immediate);
  if (!tx) return Fail(Error::Wrap(tx.error(), "starting tx"));
  if (!parent.empty()) {
    // Bound conversations move to the parent as archived ones, unless the
    // parent already has the same agent session.
    auto r = tx->Exec(ctx,
                      "UPDATE conversations SET workspace_path = ?1, active = 0, archived = 1, touched_at = ?2"
                      " WHERE workspace_path = ?3 AND session_id IS NOT NULL AND session_id != ''"
                      " AND NOT EXISTS (SELECT 1 FROM conversations AS held WHERE held.workspace_path = ?1"
                      " AND held.agent_server = conversations.agent_server"
                      " AND held.session_id = conversations.session_id)",
                      {parent, nowString(), p});
    if (!r) return Fail(Error::Wrap(r.error(), "archiving worktree conversations"));
  }
  auto r = tx->Exec(ctx, "DELETE FROM conversations WHERE workspace_path = ?", {p});
  if (!r) return Fail(Error::Wrap(r.error(), "deleting worktree conversations"));
  r = tx->Exec(ctx, "DELETE FROM projects WHERE path = ? AND is_worktree = 1", {p});
  if (!r) return Fail(Error::Wrap(r.error(), "deleting worktree"));
  return tx->Commit();
}

}  // namespace quillmar::nav
