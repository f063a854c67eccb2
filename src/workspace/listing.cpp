#include "workspace/listing.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/subprocess.h"
#include "workspace/binary.h"
#include "workspace/paths.h"

namespace quillmar::workspace {

namespace {

// Runs git with the arguments under ctx and captures its whole output.
core::RunResult Git(const core::Context& ctx, std::vector<std::string> args) {
  core::RunOptions opts;
  opts.outputLimit = std::numeric_limits<size_t>::max();
  return core::Run(ctx, core::Command{.path = "git", .args = std::move(args), .stdout_ = core::Stdio::Pipe()}, opts);
}

std::string Resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<std::string> RelativizeGitLines(std::string_view out, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find('\0', i);
    if (j == std::string_view::npos) j = out.size();
    std::string_view line = out.substr(i, j - i);
    i = j + 1;
    if (line.empty()) continue;
    if (!prefix.empty()) {
      if (line.substr(0, prefix.size()) != prefix) continue;
      line.remove_prefix(prefix.size());
      if (line.empty()) continue;
    }
    lines.emplace_back(line);
  }
  return lines;
}

std::optional<std::vector<RootedPath>> GetFilesFromGit(const core::Context& ctx,
                                                       const SearchFilesWorkspaceFolder& folder) {
  const std::string& p = folder.path;
  auto top = Git(ctx, {"-C", p, "rev-parse", "--show-toplevel"});
  if (top.err) return std::nullopt;
  std::string topLevel = Trim(top.out);
  std::string prefix;
  if (auto rel = RelPath(Resolved(topLevel), Resolved(p)); rel && *rel != ".") prefix = *rel + "/";

  // The three listings only read, so they run side by side.
  core::RunResult deleted, untracked;
  std::thread deletedRun, untrackedRun;
  bool ownThreads = true;
  try {
    deletedRun = std::thread([&] { deleted = Git(ctx, {"-C", p, "ls-files", "-z", "--full-name", "--deleted"}); });
    untrackedRun = std::thread([&] {
      untracked = Git(ctx, {"-C", p, "ls-files", "-z", "--full-name", "--deduplicate", "--others",
                            "--exclude-standard"});
    });
  } catch (const std::system_error&) {
    ownThreads = false;
    if (deletedRun.joinable()) deletedRun.join();
  }
  auto tracked = Git(ctx, {"-C", p, "ls-files", "-z", "--full-name", "--deduplicate", "--cached",
                           "--recurse-submodules"});
  if (tracked.err && !ctx.Done())
    tracked = Git(ctx, {"-C", p, "ls-files", "-z", "--full-name", "--deduplicate", "--cached"});
  if (ownThreads) {
    deletedRun.join();
    untrackedRun.join();
  } else {
    deleted = Git(ctx, {"-C", p, "ls-files", "-z", "--full-name", "--deleted"});
    untracked =
        Git(ctx, {"-C", p, "ls-files", "-z", "--full-name", "--deduplicate", "--others", "--exclude-standard"});
  }
  if (tracked.err) return std::nullopt;

  std::unordered_set<std::string> gone;
  if (!deleted.err)
    for (auto& l : RelativizeGitLines(deleted.out, prefix)) gone.insert(std::move(l));
  deleted.out.clear();

  auto base = std::make_shared<const std::string>(p);
  auto ws = std::make_shared<const std::string>(folder.name);
  std::vector<RootedPath> files;
  std::set<std::string, std::less<>> dirs;
  auto take = [&](std::string& out) {
    auto lines = RelativizeGitLines(out, prefix);
    std::string().swap(out);
    files.reserve(files.size() + lines.size());
    for (auto& line : lines) {
      if (gone.count(line)) continue;
      // Each ancestor folder, with its trailing "/"; once one is known, so
      // are the folders above it.
      std::string_view rest = line;
      for (auto slash = rest.rfind('/'); slash != std::string_view::npos && slash > 0; slash = rest.rfind('/')) {
        std::string_view dir = rest.substr(0, slash + 1);
        if (dirs.find(dir) != dirs.end()) break;
        dirs.emplace(dir);
        rest = rest.substr(0, slash);
      }
      files.push_back(RootedPath{std::move(line), base, ws, false});
    }
  };
  take(tracked.out);
  if (!untracked.err) take(untracked.out);

  std::vector<RootedPath> out;
  out.reserve(dirs.size() + files.size());
  for (const auto& d : dirs) out.push_back(RootedPath{d, base, ws, true});
  for (auto& f : files) out.push_back(std::move(f));
  return out;
}

namespace {

// The walk, one directory at a time on a few threads; each directory's
// entries are kept with the directory they lead into, and the listing is
// put together depth first, in name order, at the end.
class Walk {
 public:
  Walk(const core::Context& ctx, ignore::IgnoredChecker ignored, bool contentChecked,
       const SearchFilesWorkspaceFolder& folder)
      : ctx_(ctx),
        ignored_(std::move(ignored)),
        contentChecked_(contentChecked),
        base_(std::make_shared<const std::string>(folder.path)),
        ws_(std::make_shared<const std::string>(folder.name)) {}

  core::Result<std::vector<RootedPath>> Run(const std::string& root) {
    Node* top = NewNode(root, "");
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < n; ++i) {
      try {
        workers.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; this one works too
      }
    }
    Work();
    for (auto& w : workers) w.join();
    if (canceled_) return core::Fail(ctx_.Err());
    std::vector<RootedPath> out;
    Emit(*top, out);
    return out;
  }

 private:
  static constexpr unsigned kMaxThreads = 8;
  struct Node {
    std::string dir, rel;
    std::vector<RootedPath> entries;
    std::vector<Node*> into;  // per entry: the directory it leads into, or null
  };

  Node* NewNode(std::string dir, std::string rel) {
    std::lock_guard lk(mu_);
    nodes_.push_back(Node{std::move(dir), std::move(rel), {}, {}});
    Node* n = &nodes_.back();
    queue_.push_back(n);
    ++pending_;
    cv_.notify_one();
    return n;
  }

  void Work() {
    for (;;) {
      Node* n;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || pending_ == 0; });
        if (queue_.empty()) return;
        n = queue_.front();
        queue_.pop_front();
      }
      if (!canceled_) List(*n);
      std::lock_guard lk(mu_);
      if (--pending_ == 0) cv_.notify_all();
    }
  }

  void List(Node& n) {
    auto entries = LocalFS()->ReadDir(n.dir);
    if (!entries) return;  // an unreadable directory: passed over
    for (const auto& e : *entries) {
      if (ctx_.Done()) {
        canceled_ = true;
        return;
      }
      std::string full = n.dir == "/" ? "/" + e.name : n.dir + "/" + e.name;
      if (ignored_ && ignored_(full, e.IsDir())) continue;
      FileInfo info = e;
      if (e.IsSymlink()) {
        auto st = LocalFS()->Stat(full);
        if (!st) continue;
        info = *st;
      }
      if (!info.IsDir() && !info.IsRegular()) continue;
      if (info.IsRegular() && !(contentChecked_ && !e.IsSymlink())) {
        auto bin = IsBinaryFile(full);
        if (bin && *bin) continue;
      }
      std::string rel = n.rel.empty() ? e.name : n.rel + "/" + e.name;
      n.entries.push_back(RootedPath{info.IsDir() ? rel + "/" : rel, base_, ws_, info.IsDir()});
      n.into.push_back(e.IsDir() ? NewNode(std::move(full), std::move(rel)) : nullptr);
    }
  }

  static void Emit(Node& n, std::vector<RootedPath>& out) {
    for (size_t i = 0; i < n.entries.size(); ++i) {
      out.push_back(std::move(n.entries[i]));
      if (n.into[i]) Emit(*n.into[i], out);
    }
    std::vector<RootedPath>().swap(n.entries);
  }

  const core::Context& ctx_;
  ignore::IgnoredChecker ignored_;
  bool contentChecked_;
  std::shared_ptr<const std::string> base_, ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Node> nodes_;  // elements never move
  std::deque<Node*> queue_;
  size_t pending_ = 0;
  std::atomic<bool> canceled_{false};
};

}  // namespace

core::Result<std::vector<RootedPath>> GetFilesFromWalk(const core::Context& ctx,
                                                       const SearchFilesWorkspaceFolder& folder) {
  ignore::IgnoredChecker checker;
  bool contentChecked = false;
  if (auto c = ignore::CreateIgnoredChecker(LocalFS(), folder.path)) {
    checker = std::move(*c);
    // Every regular, non-empty file the test lets through has passed its
    // content test already; reading it again could not change the answer.
    contentChecked = true;
  }
  std::string root = StripTrailingPathSeparators(folder.path);
  if (!LocalFS()->Lstat(root)) return std::vector<RootedPath>{};
  return Walk(ctx, std::move(checker), contentChecked, folder).Run(root);
}

core::Result<std::vector<RootedPath>> WorkspaceRootedPaths(const core::Context& ctx,
                                                           const SearchFilesWorkspaceFolder& folder) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (auto git = GetFilesFromGit(ctx, folder)) return std::move(*git);
  if (ctx.Done()) return core::Fail(ctx.Err());
  return GetFilesFromWalk(ctx, folder);
}

}  // namespace quillmar::workspace
