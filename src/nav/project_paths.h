// Path helpers shared by the project and worktree operations of the store:
// the base name and parent of a path, where a project's worktrees live, and
// the test whether a project row exists.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "nav/store.h"

namespace quillmar::nav {

// The last element of path, trailing separators ignored: "/" for a path of
// separators only, "." for an empty one.
std::string pathBase(const std::string& path);

// Everything but the last element, cleaned lexically ("." when there is
// no separator).
std::string pathDir(const std::string& path);

// The name of a project's worktree folder: the base name of the cleaned
// project path, "-", and the first 12 hex digits of the SHA-256 of that path.
std::string projectStorageName(const std::string& cleanProjectPath);

// "worktrees" in the state folder, joined with projectStorageName.
std::string worktreeStorageDir(const std::string& cleanProjectPath);

// Whether a project row with the cleaned path exists; a failing query is
// "checking project path: ...".
core::Result<bool> projectExists(const core::Context& ctx, dbExecutor& ex, const std::string& path);

// base, or base numbered ("-2", "-3", ...) past every candidate that is
// taken, tested in this order: its path in storageDir is reserved; anything
// exists at that path; the project's repository has the local branch
// "quillmar/<candidate>"; a project row has that path. A failing row lookup
// ends the search and is answered instead of a name. The caller holds the
// store's worktreeMu.
core::Result<std::string> availableWorktreeName(Store& store, const core::Context& ctx, const std::string& projectPath,
                                                const std::string& storageDir, const std::string& base);

}  // namespace quillmar::nav
