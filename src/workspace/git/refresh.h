// The index's stat data kept fresh. Status runs git without its optional
// index lock, so a status never writes what it learns: once many files are
// rewritten with the same bytes (a branch switched and back, a formatter, an
// undone edit), every later status hashes them all again. A slow status is
// followed, now and then, by a check of how many index entries are stale
// and, when many are stale but unchanged, one `git update-index -q
// --refresh`, never beside another git of the helper's in that work tree
// nor while someone else holds the index lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/context.h"

namespace quillmar::workspace::git {

struct IndexRefreshPolicy {
  // Only a status whose git status run took at least this long is followed.
  std::chrono::milliseconds minStatusTime{100};
  // At least this many index entries stale in their stat data but not
  // listed as changed.
  size_t minStaleUnchanged = 256;
  // At most one check per work tree within this time.
  std::chrono::milliseconds interval{2000};
  // How long the refresh waits for a moment when none of the helper's own
  // git commands runs in the work tree.
  std::chrono::milliseconds waitForQuiet{1000};
};

enum class IndexRefresh {
  Skipped,    // too soon, too fast a status, or an index found elsewhere
  Fresh,      // checked: few stale entries
  Busy,       // a git command of the helper's own runs in the work tree
  Locked,     // the index lock exists
  Refreshed,  // update-index ran
};

// The index file of the work tree topLevel (".git/index", or the index of
// the folder a ".git" file names); none when there is none or git's own
// environment variables choose another.
std::optional<std::string> indexFileOf(const std::string& topLevel);

// After a status of topLevel whose git status run took statusTime and listed
// changedInWorkTree entries as changed in the work tree (unstaged and
// unmerged ones): counts the index entries `git diff-files` finds stale and,
// when they pass the changed ones by the policy's margin, refreshes the
// index. What the work tree holds is untouched; only stat data is written.
IndexRefresh refreshIndexIfStale(const core::Context& ctx, const std::string& topLevel, size_t changedInWorkTree,
                                 std::chrono::milliseconds statusTime, const IndexRefreshPolicy& policy = {});

}  // namespace quillmar::workspace::git
