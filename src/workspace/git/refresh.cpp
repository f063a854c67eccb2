#include "workspace/git/refresh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "core/log.h"
#include "workspace/git/runner.h"

namespace quillmar::workspace::git {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Claims the work tree's turn: false when its last check began less than
// interval ago. The table forgets turns older than the interval once it
// holds many work trees.
bool ClaimTurn(const std::string& topLevel, std::chrono::milliseconds interval) {
  static std::mutex mu;
  static auto* last = new std::map<std::string, std::chrono::steady_clock::time_point>;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu);
  if (auto it = last->find(topLevel); it != last->end() && now - it->second < interval) return false;
  if (last->size() >= 1024) std::erase_if(*last, [&](const auto& e) { return now - e.second >= interval; });
  (*last)[topLevel] = now;
  return true;
}

}  // namespace

std::optional<std::string> indexFileOf(const std::string& topLevel) {
  for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"})
    if (std::getenv(v)) return std::nullopt;
  const std::string dotGit = joinPath(topLevel, ".git");
  struct stat st {};
  if (::lstat(dotGit.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return joinPath(dotGit, "index");
  if (!S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
  // A linked work tree or a submodule: "gitdir: PATH".
  std::ifstream in(dotGit);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::string_view dir = trimSpace(line);
  constexpr std::string_view kTag = "gitdir:";
  if (dir.substr(0, kTag.size()) != kTag) return std::nullopt;
  dir = trimSpace(dir.substr(kTag.size()));
  if (dir.empty()) return std::nullopt;
  std::string gitDir(dir);
  if (gitDir[0] != '/') gitDir = joinPath(topLevel, gitDir);
  return joinPath(gitDir, "index");
}

IndexRefresh refreshIndexIfStale(const core::Context& ctx, const std::string& topLevel, size_t changedInWorkTree,
                                 std::chrono::milliseconds statusTime, const IndexRefreshPolicy& policy) {
  if (statusTime < policy.minStatusTime) return IndexRefresh::Skipped;
  auto index = indexFileOf(topLevel);
  if (!index || !Exists(*index)) return IndexRefresh::Skipped;
  if (!ClaimTurn(topLevel, policy.interval)) return IndexRefresh::Skipped;
  // diff-files compares stat data only: it lists every entry whose stat data
  // is stale, changed or not, and hashes nothing.
  size_t stale = 0;
  core::Status listed =
      streamGitRecords(ctx, {topLevel, {"diff-files", "--name-only", "-z"}}, [&](std::string_view path) {
        if (!path.empty()) ++stale;
        return core::Status{};
      });
  if (!listed || stale < changedInWorkTree + policy.minStaleUnchanged) return IndexRefresh::Fresh;
  IndexRefresh done = IndexRefresh::Locked;
  const bool alone = withWorkTreeAlone(
      topLevel,
      [&] {
        // Someone else's git is writing the index: leave it alone.
        if (Exists(*index + ".lock")) return;
        // Never killed halfway: a git killed while it holds the index lock
        // leaves the lock behind, and every later git in the tree fails.
        (void)runGit(core::Context::Background(), {topLevel, {"update-index", "-q", "--refresh"}});
        done = IndexRefresh::Refreshed;
      },
      policy.waitForQuiet);
  if (!alone) done = IndexRefresh::Busy;
  core::log::Write(done == IndexRefresh::Refreshed ? core::log::Level::Info : core::log::Level::Debug,
                   done == IndexRefresh::Refreshed ? "git: index stat data refreshed" : "git: index refresh left out",
                   {{"workTree", topLevel},
                    {"staleEntries", stale},
                    {"changedInWorkTree", changedInWorkTree},
                    {"reason", done == IndexRefresh::Busy     ? "busy"
                               : done == IndexRefresh::Locked ? "locked"
                                                              : ""}});
  return done;
}

}  // namespace quillmar::workspace::git
