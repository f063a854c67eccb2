// Generated worktree names: two words of one letter, an adjective and a noun
// joined by a hyphen ("calm-cabin"), drawn from the kernel's cryptographic
// source; a drawn name made unique against the caller's test of takenness;
// and the test whether a repository has a local branch.
//
// Nothing here keeps state or takes a lock. The worktree code calls these
// while it holds its worktree lock, which is what keeps two concurrent
// generations from handing out the same name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace quillmar::nav {

// One letter's words. Every word is lower-case a to z and begins with the
// group's letter; a word may sit in both lists (so "trim-trim" can be drawn).
struct WorktreeNameGroup {
  std::string_view letter;
  std::span<const std::string_view> adjectives;
  std::span<const std::string_view> nouns;
};

// The 26 groups, a to z in order.
extern const std::array<WorktreeNameGroup, 26> worktreeNameGroups;

// Fills a buffer with random bytes (core::RandomBytes in production; tests
// hand in a scripted source).
using RandomSource = std::function<core::Status(unsigned char* out, size_t n)>;

// A uniformly drawn integer from 0 to n-1. Values are drawn with just as
// many bits as n-1 needs and drawn again when they reach n, so no value is
// favoured. Fails with "cannot choose from <n> items" for n <= 0, and with
// the source's own error when the source fails.
core::Result<int64_t> randomIndex(int64_t n);
core::Result<int64_t> randomIndex(int64_t n, const RandomSource& source);

// "<adjective>-<noun>": a group, then an adjective and a noun of it, each
// drawn on its own, so every letter is equally likely whatever the length of
// its lists. A failing draw is returned unchanged.
core::Result<std::string> randomAlliterativeWorktreeName();
core::Result<std::string> randomAlliterativeWorktreeName(const RandomSource& source);

// base when it is free, else the first free of base-2, base-3, ... The
// number always goes onto base itself (never "base-2-2"); there is no upper
// bound on the tries: the caller's set of taken names is finite.
std::string uniqueWorktreeName(const std::string& base, const std::function<bool(const std::string&)>& isTaken);

// Whether the repository at repoPath has the local branch (refs/heads/),
// asked of git from the search path with the helper's environment. Any
// other outcome (a remote-only branch, no repository, git missing, ctx
// ended) counts as no branch.
bool localBranchExists(const core::Context& ctx, const std::string& repoPath, const std::string& branch);

}  // namespace quillmar::nav
