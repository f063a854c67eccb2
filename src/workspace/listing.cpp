#include "workspace/listing.h"

#include <limits>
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
  std::set<std::string> dirs;
  auto take = [&](std::string& out) {
    for (auto& line : RelativizeGitLines(out, prefix)) {
      if (gone.count(line)) continue;
      std::string parent = ParentPart(line);
      while (parent != "." && !parent.empty()) {
        std::string d = parent.back() == '/' ? parent : parent + "/";
        if (!dirs.insert(std::move(d)).second) break;  // its ancestors are in already
        std::string up = ParentPart(parent);
        if (up == parent) break;
        parent = std::move(up);
      }
      files.push_back(RootedPath{std::move(line), base, ws, false});
    }
    std::string().swap(out);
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

struct Walker {
  const core::Context& ctx;
  const std::string& root;
  ignore::IgnoredChecker ignored;
  bool contentChecked;  // the ignore test already looked at regular files' content
  std::shared_ptr<const std::string> base, ws;
  std::vector<RootedPath> out;

  core::Status Dir(const std::string& dir, const std::string& relDir) {
    auto entries = LocalFS()->ReadDir(dir);
    if (!entries) return {};  // an unreadable directory: passed over
    for (const auto& e : *entries) {
      if (ctx.Done()) return core::Fail(ctx.Err());
      std::string full = dir == "/" ? "/" + e.name : dir + "/" + e.name;
      if (ignored && ignored(full, e.IsDir())) continue;
      FileInfo info = e;
      if (e.IsSymlink()) {
        auto st = LocalFS()->Stat(full);
        if (!st) continue;
        info = *st;
      }
      if (!info.IsDir() && !info.IsRegular()) continue;
      if (info.IsRegular() && !(contentChecked && !e.IsSymlink())) {
        auto bin = IsBinaryFile(full);
        if (bin && *bin) continue;
      }
      std::string rel = relDir.empty() ? e.name : relDir + "/" + e.name;
      out.push_back(RootedPath{info.IsDir() ? rel + "/" : rel, base, ws, info.IsDir()});
      if (e.IsDir()) {
        if (auto s = Dir(full, rel); !s) return s;
      }
    }
    return {};
  }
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
  Walker w{ctx, root, std::move(checker), contentChecked, std::make_shared<const std::string>(folder.path),
           std::make_shared<const std::string>(folder.name), {}};
  auto st = LocalFS()->Lstat(root);
  if (!st) return std::vector<RootedPath>{};
  if (auto s = w.Dir(root, ""); !s) return core::Fail(s.error());
  return std::move(w.out);
}

core::Result<std::vector<RootedPath>> WorkspaceRootedPaths(const core::Context& ctx,
                                                           const SearchFilesWorkspaceFolder& folder) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (auto git = GetFilesFromGit(ctx, folder)) return std::move(*git);
  if (ctx.Done()) return core::Fail(ctx.Err());
  return GetFilesFromWalk(ctx, folder);
}

}  // namespace quillmar::workspace
