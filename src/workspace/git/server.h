// The git server: status, one file's diff, the changes (stage, unstage,
// discard, commit) and diff snapshots. One per process, built by the central
// handler; it keeps only the registry of open diff sessions. Sessions end
// when closed or after an idle time, never at shut-down, so their spool
// files outlive a process that ends with sessions open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "workspace/git/records.h"

namespace quillmar::workspace::git {

// A session no request touches for this long closes by itself.
inline constexpr std::chrono::milliseconds kDiffIdleTimeout = std::chrono::minutes(30);

// What open diff sessions may hold before the least recently used ones are
// closed: far beyond what an app keeps open, still a bound on what a client
// controls (each session holds tasks, git processes and spool files).
struct DiffLimits {
  size_t maxSessions = 256;
  uint64_t maxSpoolBytes = uint64_t{1} << 30;
};

struct diffRegistry;

class Server {
 public:
  explicit Server(std::chrono::milliseconds idleTimeout = kDiffIdleTimeout, DiffLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  core::Result<GitStatusOutput> Status(const core::Context& ctx, const GitStatusParams& in);
  core::Result<GitDiffFileOutput> DiffFile(const core::Context& ctx, const GitDiffFileParams& in);
  core::Result<GitStatusOutput> Stage(const core::Context& ctx, const GitStageParams& in);
  core::Result<GitStatusOutput> Unstage(const core::Context& ctx, const GitUnstageParams& in);
  core::Result<GitStatusOutput> Discard(const core::Context& ctx, const GitDiscardParams& in);
  core::Result<GitStatusOutput> Commit(const core::Context& ctx, const GitCommitParams& in);

  core::Result<GitDiffOpenOutput> DiffOpen(const core::Context& ctx, const GitDiffOpenParams& in);
  core::Result<GitDiffListOutput> DiffList(const core::Context& ctx, const GitDiffListParams& in);
  core::Result<GitDiffReadOutput> DiffRead(const core::Context& ctx, const GitDiffReadParams& in);
  core::Result<GitDiffContentsOutput> DiffContents(const core::Context& ctx, const GitDiffContentsParams& in);
  core::Result<GitDiffStatsOutput> DiffStats(const core::Context& ctx, const GitDiffStatsParams& in);
  // Never fails, also for an unknown id.
  core::Result<GitDiffCloseOutput> DiffClose(const core::Context& ctx, const GitDiffCloseParams& in);

  // Sessions currently open.
  size_t OpenDiffSessions() const;

 private:
  std::shared_ptr<diffRegistry> reg_;
};

}  // namespace quillmar::workspace::git
