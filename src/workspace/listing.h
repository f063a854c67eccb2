// The files and directories of one workspace folder that the picker may
// offer: git's own listing where the folder lies in a git work tree, else a
// walk of the folder under the ignore rules without binary files.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "workspace/ignore.h"
#include "workspace/search_records.h"

namespace quillmar::workspace {

// One candidate of the index before it is indexed.
struct RootedPath {
  std::string fromBase;  // relative to basePath, "/" separated; a directory's ends in "/"
  std::shared_ptr<const std::string> basePath;
  std::shared_ptr<const std::string> workspace;
  bool isDirectory = false;
};

// The folder's candidates, or the context's error.
core::Result<std::vector<RootedPath>> WorkspaceRootedPaths(const core::Context& ctx,
                                                           const SearchFilesWorkspaceFolder& folder);

// Git's listing of the folder; none when the folder is not a git folder.
std::optional<std::vector<RootedPath>> GetFilesFromGit(const core::Context& ctx,
                                                       const SearchFilesWorkspaceFolder& folder);
// The NUL-separated paths of a listing, under the folder's prefix with the
// prefix cut.
std::vector<std::string> RelativizeGitLines(std::string_view out, const std::string& prefix);
// The folder's tracked files (submodules' not included, nor those kept out of
// the work tree) that lstat cannot find, relativised like a listing.
std::unordered_set<std::string> DeletedFiles(const core::Context& ctx, const std::string& folder,
                                             const std::string& topLevel, const std::string& prefix);
// The walk of the folder; checker null builds the folder's ignore test.
core::Result<std::vector<RootedPath>> GetFilesFromWalk(const core::Context& ctx,
                                                       const SearchFilesWorkspaceFolder& folder);

}  // namespace quillmar::workspace
