#include "workspace/git/status.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/tasks.h"
#include "workspace/git/refresh.h"
#include "workspace/git/runner.h"

namespace quillmar::workspace::git {

namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void appendChange(GitStatusOutput& out, std::string_view xy, std::string_view path, std::string_view origPath) {
  if (xy.size() != 2) return;
  if (xy[0] != '.') out.staged->push_back({std::string(path), std::string(origPath), statusText(xy[0])});
  if (xy[1] != '.') out.unstaged->push_back({std::string(path), "", statusText(xy[1])});
}

void parseChangedEntry(GitStatusOutput& out, std::string_view line) {
  auto f = splitN(line, ' ', 9);
  if (f.size() == 9) appendChange(out, f[1], f[8], "");
}

// Runs a set of tasks beside the caller and waits for all of them.
class TaskGroup {
 public:
  void Go(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      ++pending_;
    }
    core::Go([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      if (--pending_ == 0) cv_.notify_all();
    });
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return pending_ == 0; });
  }
  ~TaskGroup() { Wait(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
};

}  // namespace

std::string statusText(char letter) {
  switch (letter) {
    case 'A': return "added";
    case 'C': return "copied";
    case 'D': return "deleted";
    case 'M': return "modified";
    case 'R': return "renamed";
    case 'T': return "typechange";
    case 'U': return "unmerged";
    default: return "unknown";
  }
}

GitStatusOutput parsePorcelainV2(std::string_view text) {
  GitStatusOutput out;
  out.isRepo = true;
  out.staged.emplace();
  out.unstaged.emplace();
  out.untracked.emplace();
  // With -z every header and entry ends with a NUL, paths are git's bytes
  // unquoted, and a rename's former path is the record after its entry.
  auto records = splitAll(text, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view line = records[i];
    if (HasPrefix(line, "# branch.head ")) {
      std::string_view head = line.substr(14);
      if (head == "(detached)") out.detached = true;
      else out.branch = std::string(head);
    } else if (HasPrefix(line, "# branch.upstream ")) {
      out.upstream = std::string(line.substr(18));
    } else if (HasPrefix(line, "# branch.ab ")) {
      std::vector<std::string_view> fields;
      std::string_view rest = line.substr(12);
      while (true) {
        rest = trimSpace(rest);
        if (rest.empty()) break;
        size_t end = 0;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
      }
      if (fields.size() == 2) {
        std::string_view a = fields[0], b = fields[1];
        if (HasPrefix(a, "+")) a.remove_prefix(1);
        if (HasPrefix(b, "-")) b.remove_prefix(1);
        if (auto v = parseDecimal(a)) out.ahead = *v;
        if (auto v = parseDecimal(b)) out.behind = *v;
      }
    } else if (HasPrefix(line, "1 ")) {
      parseChangedEntry(out, line);
    } else if (HasPrefix(line, "2 ")) {
      auto f = splitN(line, ' ', 10);
      std::string_view orig = i + 1 < records.size() ? records[++i] : std::string_view();
      if (f.size() == 10) appendChange(out, f[1], f[9], orig);
    } else if (HasPrefix(line, "u ")) {
      auto f = splitN(line, ' ', 11);
      if (f.size() == 11) out.unstaged->push_back({std::string(f[10]), "", "unmerged"});
    } else if (HasPrefix(line, "? ")) {
      out.untracked->push_back({std::string(line.substr(2)), "", "untracked"});
    }
  }
  return out;
}

void rebaseOntoPrefix(GitStatusOutput& out, std::string_view prefix) {
  if (prefix.empty()) return;
  auto cut = [prefix](std::optional<std::vector<GitFileChange>>& list) {
    if (!list) return;
    std::vector<GitFileChange> kept;
    for (auto& e : *list) {
      if (!HasPrefix(e.path, prefix)) continue;
      e.path.erase(0, prefix.size());
      if (HasPrefix(e.origPath, prefix)) e.origPath.erase(0, prefix.size());
      kept.push_back(std::move(e));
    }
    *list = std::move(kept);
  };
  cut(out.staged);
  cut(out.unstaged);
  cut(out.untracked);
}

std::pair<int64_t, int64_t> parseNumstatTotals(std::string_view text) {
  int64_t add = 0, del = 0;
  auto records = splitAll(text, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    auto f = splitN(records[i], '\t', 3);
    if (f.size() != 3) continue;
    // A rename leaves the path field empty; its two paths follow as records
    // of their own.
    if (f[2].empty()) i += 2;
    if (auto v = parseDecimal(f[0])) add += *v;
    if (auto v = parseDecimal(f[1])) del += *v;
  }
  return {add, del};
}

core::Result<GitStatusOutput> status(const core::Context& ctx, const std::string& dir) {
  // Everything here only reads, so the stash list and the numstat run beside
  // the rest; the answer is the same as running them in turn. One rev-parse
  // answers whether dir is in a work tree, its top level and its prefix.
  GitRunResult where, porcelain, stash, numstat;
  std::string topLevel;
  bool inRepo = false;
  std::optional<GitStatusOutput> entries;
  int64_t untrackedLines = 0;
  size_t changedInWorkTree = 0;
  std::chrono::milliseconds statusTime{0};
  {
    TaskGroup group;
    group.Go([&] { stash = runGit(ctx, {dir, {"stash", "list"}}); });
    group.Go([&] {
      numstat = runGit(ctx, {dir, {"diff-index", "--find-renames", "--numstat", "-z", "HEAD", "--", "."}});
    });
    where = runGit(ctx, {dir, {"rev-parse", "--is-inside-work-tree", "--show-toplevel", "--show-prefix"}});
    auto lines = splitAll(where.out, '\n');
    inRepo = !where.err && !lines.empty() && trimSpace(lines[0]) == "true";
    if (inRepo) {
      // Both are printed unquoted, one a line: only the line end goes, so a
      // folder whose name begins or ends with a blank keeps it.
      topLevel = std::string(lines.size() > 1 ? lines[1] : std::string_view());
      if (topLevel.empty()) topLevel = dir;
      std::string prefix(lines.size() > 2 ? lines[2] : std::string_view());
      const auto started = std::chrono::steady_clock::now();
      porcelain = runGit(ctx, {topLevel, {"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"}});
      statusTime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (!porcelain.err) {
        // While the numstat may still run: the entries, and the lines of the
        // untracked files.
        entries = parsePorcelainV2(porcelain.out);
        changedInWorkTree = entries->unstaged->size();
        rebaseOntoPrefix(*entries, prefix);
        for (const auto& e : *entries->untracked) {
          auto n = countTextFileLines(ctx, joinPath(dir, e.path));
          if (n && !n->binary) untrackedLines += n->lines;
        }
      }
    }
    group.Wait();
  }
  if (!inRepo) {
    GitStatusOutput out;
    out.gitMissing = where.err && isGitMissingError(where.err);
    return out;
  }
  if (porcelain.err) return core::Fail(porcelain.err);

  GitStatusOutput out = std::move(*entries);
  if (!stash.err) {
    for (std::string_view line : splitAll(stash.out, '\n'))
      if (!trimSpace(line).empty()) ++out.stashCount;
  }
  if (!numstat.err) {
    auto [add, del] = parseNumstatTotals(numstat.out);
    out.additions = add;
    out.deletions = del;
  }
  out.additions += untrackedLines;
  // A slow status may come from stale stat data in the index; the check
  // and the refresh run after the answer, on a task of their own.
  if (statusTime >= IndexRefreshPolicy{}.minStatusTime) {
    core::Go([topLevel, changedInWorkTree, statusTime] {
      auto [bg, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
      (void)refreshIndexIfStale(bg, topLevel, changedInWorkTree, statusTime);
      cancel();
    });
  }
  return out;
}

}  // namespace quillmar::workspace::git
