// The working-tree status: branch, staged, unstaged and untracked files,
// stash count and line totals, computed afresh from git at every request.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "workspace/git/records.h"

namespace quillmar::workspace::git {

// The status text of one porcelain change letter.
std::string statusText(char letter);

// Parses `git status --porcelain=v2 -z --branch` output (NUL-terminated
// records). Lists keep git's order; paths are git's bytes, never quoted.
GitStatusOutput parsePorcelainV2(std::string_view text);

// Keeps the entries under prefix ("sub/"), with paths relative to it. A
// former path outside the prefix stays relative to the top level.
void rebaseOntoPrefix(GitStatusOutput& out, std::string_view prefix);

// The added and deleted totals of `--numstat -z` output; binary files ("-")
// add nothing.
std::pair<int64_t, int64_t> parseNumstatTotals(std::string_view text);

// The status of the work tree holding dir, cut to dir.
core::Result<GitStatusOutput> status(const core::Context& ctx, const std::string& dir);

}  // namespace quillmar::workspace::git
