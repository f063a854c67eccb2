#include "workspace/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "workspace/binary.h"
#include "workspace/paths.h"
#include "workspace/walk_queue.h"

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

// Whether lstat of each path (relative to the directory top) fails, the paths
// split among a few threads. Each thread keeps the directory of its last
// path open and stats relative to it, so a run of paths in one directory
// costs one lookup each instead of a walk from the top for every path; the
// outcome is that of lstat on the whole path (the directories on the way
// followed when they are links, the last element not).
std::vector<char> MissingPaths(const core::Context& ctx, int top, const std::vector<std::string_view>& paths) {
  std::vector<char> missing(paths.size(), 0);
  // The threads allocate nothing: memory a thread allocates stays with it.
  auto check = [&](size_t from, size_t to) {
    char dir[PATH_MAX], name[PATH_MAX];
    size_t dirLen = 0;
    int dirFd = -1;
    bool dirOpen = false;
    for (size_t i = from; i < to; ++i) {
      if ((i & 1023) == 0 && ctx.Done()) break;
      std::string_view path = paths[i];
      if (path.size() >= PATH_MAX) {
        missing[i] = 1;  // too long for lstat
        continue;
      }
      auto slash = path.rfind('/');
      std::string_view d = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      if (!dirOpen || d != std::string_view(dir, dirLen)) {
        if (dirFd >= 0) ::close(dirFd);
        d.copy(dir, d.size());
        dirLen = d.size();
        dir[dirLen] = '\0';
        dirFd = d.empty() ? -1 : ::openat(top, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        dirOpen = true;
      }
      int at = d.empty() ? top : dirFd;
      if (at < 0) {
        missing[i] = 1;
        continue;
      }
      std::string_view n = slash == std::string_view::npos ? path : path.substr(slash + 1);
      n.copy(name, n.size());
      name[n.size()] = '\0';
      struct stat st;
      if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) missing[i] = 1;
    }
    if (dirFd >= 0) ::close(dirFd);
  };
  constexpr size_t kPerThread = 4096;
  unsigned n = static_cast<unsigned>(std::clamp<size_t>(paths.size() / kPerThread, 1, 8));
  n = std::min(n, std::max(1u, std::thread::hardware_concurrency()));
  size_t per = (paths.size() + n - 1) / n;
  std::vector<std::thread> workers;
  size_t from = 0;
  for (unsigned t = 1; t < n; ++t, from += per) {
    try {
      workers.emplace_back(check, from, std::min(paths.size(), from + per));
    } catch (const std::system_error&) {
      break;  // this thread checks the rest
    }
  }
  check(from, paths.size());
  for (auto& w : workers) w.join();
  return missing;
}

}  // namespace

std::unordered_set<std::string> DeletedFiles(const core::Context& ctx, const std::string& folder,
                                             const std::string& topLevel, const std::string& prefix) {
  // The folder's own entries with their tags: "S" marks an entry kept out of
  // the work tree (sparse checkout), which never counts as deleted. Files of
  // submodules are not among them.
  auto listed = Git(ctx, {"-C", folder, "ls-files", "-z", "--full-name", "-t", "--cached"});
  std::unordered_set<std::string> gone;
  if (listed.err) return gone;
  std::vector<std::string_view> paths;
  std::string_view out = listed.out;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find('\0', i);
    if (j == std::string_view::npos) j = out.size();
    std::string_view rec = out.substr(i, j - i);
    i = j + 1;
    if (rec.size() < 3 || rec[1] != ' ' || rec[0] == 'S') continue;
    paths.push_back(rec.substr(2));
  }
  core::UniqueFd top(::open(topLevel.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) {
    // The paths cannot be looked at from here: git says which are gone.
    auto deleted = Git(ctx, {"-C", folder, "ls-files", "-z", "--full-name", "--deleted"});
    if (!deleted.err)
      for (auto& l : RelativizeGitLines(deleted.out, prefix)) gone.insert(std::move(l));
    return gone;
  }
  auto missing = MissingPaths(ctx, top.get(), paths);
  if (ctx.Done()) return gone;
  for (size_t k = 0; k < paths.size(); ++k) {
    if (!missing[k]) continue;
    std::string_view line = paths[k];
    if (!prefix.empty()) {
      if (line.substr(0, prefix.size()) != prefix) continue;
      line.remove_prefix(prefix.size());
      if (line.empty()) continue;
    }
    gone.emplace(line);
  }
  return gone;
}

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

  // The listings only read, so the untracked one, the longest, runs beside
  // the others, which run here one after the other: memory a thread
  // allocates stays with it, and this thread keeps the index anyway.
  core::RunResult untracked;
  std::thread untrackedRun;
  bool ownThread = true;
  try {
    untrackedRun = std::thread([&] {
      untracked =
          Git(ctx, {"-C", p, "ls-files", "-z", "--full-name", "--deduplicate", "--others", "--exclude-standard"});
    });
  } catch (const std::system_error&) {
    ownThread = false;
  }
  auto tracked =
      Git(ctx, {"-C", p, "ls-files", "-z", "--full-name", "--deduplicate", "--cached", "--recurse-submodules"});
  if (tracked.err && !ctx.Done())
    tracked = Git(ctx, {"-C", p, "ls-files", "-z", "--full-name", "--deduplicate", "--cached"});
  std::unordered_set<std::string> gone;
  if (!tracked.err) gone = DeletedFiles(ctx, p, topLevel, prefix);

  auto base = std::make_shared<const std::string>(p);
  auto ws = std::make_shared<const std::string>(folder.name);
  std::vector<RootedPath> files;
  std::set<std::string, std::less<>> dirs;
  std::string lastParent;  // the folder of the last line, known to be in dirs
  auto take = [&](std::string& out) {
    auto lines = RelativizeGitLines(out, prefix);
    std::string().swap(out);
    files.reserve(files.size() + lines.size());
    for (auto& line : lines) {
      if (!gone.empty() && gone.count(line)) continue;
      // Each ancestor folder, with its trailing "/"; once one is known, so
      // are the folders above it. Listings come sorted, so a line's folder
      // is most often the one of the line before.
      auto parentEnd = line.rfind('/');
      if (parentEnd != std::string::npos && parentEnd > 0 &&
          std::string_view(line).substr(0, parentEnd + 1) == lastParent) {
        files.push_back(RootedPath{std::move(line), base, ws, false});
        continue;
      }
      if (parentEnd != std::string::npos && parentEnd > 0) lastParent.assign(line, 0, parentEnd + 1);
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
  // The tracked files are taken while the untracked listing may still run.
  if (!tracked.err) take(tracked.out);
  if (ownThread) {
    untrackedRun.join();
  } else {
    untracked = Git(ctx, {"-C", p, "ls-files", "-z", "--full-name", "--deduplicate", "--others", "--exclude-standard"});
  }
  if (tracked.err) return std::nullopt;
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
//
// With the folder's ignore rules, each entry is asked about once: the
// patterns decide by the entry's components below the rules' root (built up
// as the walk goes down), and the content test of a regular file opens it
// relative to its directory, into a buffer the thread keeps.
class Walk {
 public:
  Walk(const core::Context& ctx, std::optional<ignore::FolderRules> rules, const SearchFilesWorkspaceFolder& folder)
      : ctx_(ctx),
        rules_(std::move(rules)),
        base_(std::make_shared<const std::string>(folder.path)),
        ws_(std::make_shared<const std::string>(folder.name)) {}

  core::Result<std::vector<RootedPath>> Run(const std::string& root) {
    std::vector<std::string> comps;
    if (rules_) {
      // A name of the walk never holds "/" and is never "." or "..", so the
      // components of an entry are those of its directory and its name.
      auto rel = RelPath(rules_->root, root);
      if (rel && *rel != ".") comps = ignore::Path::Parse(*rel).components;
      else if (!rel) comps = ignore::Path::Parse(root).components;
    }
    Node* top = NewNode(root, "", std::move(comps));
    // Each thread keeps one buffer for the content test.
    walk_.Run(kMaxThreads, [this] {
      return [this, probe = std::vector<char>(kProbeSize)](Node& n) mutable {
        if (!canceled_) List(n, probe);
        count_.fetch_add(n.entries.size(), std::memory_order_relaxed);
      };
    });
    if (canceled_) return core::Fail(ctx_.Err());
    std::vector<RootedPath> out;
    out.reserve(count_.load(std::memory_order_relaxed));
    Emit(*top, out);
    return out;
  }

 private:
  static constexpr unsigned kMaxThreads = 8;
  struct Node {
    std::string dir, rel;
    std::vector<std::string> comps;  // below the rules' root
    std::vector<RootedPath> entries;
    std::vector<Node*> into;  // per entry: the directory it leads into, or null
  };

  Node* NewNode(std::string dir, std::string rel, std::vector<std::string> comps) {
    return walk_.Add(Node{std::move(dir), std::move(rel), std::move(comps), {}, {}});
  }

  std::string Full(const Node& n, const std::string& name) const {
    return n.dir == "/" ? "/" + name : n.dir + "/" + name;
  }

  // Whether the content test hides the regular file name of n: nothing
  // hides an empty file; otherwise its extension, then a probe of its start.
  // A file that is gone is not hidden; any other failure is logged and
  // hides nothing.
  bool BinaryContent(const Node& n, int dirFd, const std::string& name, std::vector<char>& probe) const {
    struct stat st;
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
      int openErr = errno;
      if (openErr == ENOENT || openErr == ENOTDIR) return false;
      // Not to be opened (or turned into a link since the listing): the
      // status and the extension decide what they can.
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int e = errno;
        if (e != ENOENT && e != ENOTDIR)
          LogFailure(n, name, "error statting file",
                     [&](const std::string&, const std::string& abs) { return core::Error::Errno("lstat", abs, e); });
        return false;
      }
      if (S_ISLNK(st.st_mode) || st.st_size == 0) return false;
      if (HasBinaryExtension(name)) return true;
      LogFailure(n, name, "error checking if file is binary", [&](const std::string& rel, const std::string& abs) {
        auto err = core::Error::Errno("open", abs, openErr);
        return core::Error::WrapWithText(err,
                                         "binary matcher couldn't open file " + core::GoQuote(rel) + ": " + err.text());
      });
      return false;
    }
    core::UniqueFd file(fd);
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
    if (HasBinaryExtension(name)) return true;
    auto bin = IsBinaryProbe(fd, probe, BinaryOptions{}, st.st_size);
    if (!bin) {
      LogFailure(n, name, "error checking if file is binary",
                 [&](const std::string&, const std::string&) { return bin.error(); });
      return false;
    }
    return *bin;
  }

  // Logs a failure of the content test as the ignore test words it: the
  // path below the rules' root, and the cause (given that path and the
  // absolute one).
  template <typename Cause>
  void LogFailure(const Node& n, const std::string& name, const char* what, Cause cause) const {
    ignore::Path p{n.comps};
    p.components.push_back(name);
    std::string rel = p.String();
    std::string abs = rules_->root == "/" ? rel : rules_->root + rel;
    core::log::Error(what, {{"path", rel}, {"err", cause(rel, abs)}});
  }

  void List(Node& n, std::vector<char>& probe) {
    core::UniqueFd dirFd(::open(n.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid()) return;  // an unreadable directory: passed over
    auto entries = ReadDirFd(dirFd.get(), n.dir);
    if (!entries) return;
    std::vector<std::string> comps;
    if (rules_) {
      comps = n.comps;
      comps.emplace_back();
    }
    for (const auto& e : *entries) {
      if (ctx_.Done()) {
        canceled_ = true;
        return;
      }
      // Only directories, regular files and links to them are listed.
      if (!e.IsDir() && !e.IsRegular() && !e.IsSymlink()) continue;
      if (rules_) {
        comps.back() = e.name;
        if (rules_->matcher->MatchPatterns(comps, e.IsDir())) continue;
      }
      FileInfo info = e;
      if (e.IsSymlink()) {
        auto st = LocalFS()->Stat(Full(n, e.name));
        if (!st) continue;
        info = *st;
        if (!info.IsDir() && !info.IsRegular()) continue;
        if (info.IsRegular()) {
          auto bin = IsBinaryFile(Full(n, e.name));
          if (bin && *bin) continue;
        }
      } else if (e.IsRegular()) {
        if (rules_) {
          if (BinaryContent(n, dirFd.get(), e.name, probe)) continue;
        } else {
          auto bin = IsBinaryFile(Full(n, e.name));
          if (bin && *bin) continue;
        }
      }
      std::string rel = n.rel.empty() ? e.name : n.rel + "/" + e.name;
      n.entries.push_back(RootedPath{info.IsDir() ? rel + "/" : rel, base_, ws_, info.IsDir()});
      if (e.IsDir()) {
        std::vector<std::string> sub;
        if (rules_) sub = comps;
        n.into.push_back(NewNode(Full(n, e.name), std::move(rel), std::move(sub)));
      } else {
        n.into.push_back(nullptr);
      }
    }
  }

  static void Emit(Node& n, std::vector<RootedPath>& out) {
    for (size_t i = 0; i < n.entries.size(); ++i) {
      out.push_back(std::move(n.entries[i]));
      if (n.into[i]) Emit(*n.into[i], out);
    }
    std::vector<RootedPath>().swap(n.entries);
  }

  static constexpr size_t kProbeSize = 4096;
  const core::Context& ctx_;
  std::optional<ignore::FolderRules> rules_;
  std::shared_ptr<const std::string> base_, ws_;
  WalkQueue<Node> walk_;
  std::atomic<size_t> count_{0};  // entries listed, for the result's size
  std::atomic<bool> canceled_{false};
};

}  // namespace

core::Result<std::vector<RootedPath>> GetFilesFromWalk(const core::Context& ctx,
                                                       const SearchFilesWorkspaceFolder& folder) {
  std::optional<ignore::FolderRules> rules;
  auto r = ignore::CreateFolderRules(LocalFS(), folder.path);
  // A folder whose ignore files cannot be read (a ".git" file that names no
  // git directory) still never offers what the built-in patterns hide.
  if (!r) r = ignore::BuiltinFolderRules(LocalFS(), folder.path);
  if (r) rules = std::move(*r);
  std::string root = StripTrailingPathSeparators(folder.path);
  if (!LocalFS()->Lstat(root)) return std::vector<RootedPath>{};
  return Walk(ctx, std::move(rules), folder).Run(root);
}

core::Result<std::vector<RootedPath>> WorkspaceRootedPaths(const core::Context& ctx,
                                                           const SearchFilesWorkspaceFolder& folder) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (auto git = GetFilesFromGit(ctx, folder)) return std::move(*git);
  if (ctx.Done()) return core::Fail(ctx.Err());
  return GetFilesFromWalk(ctx, folder);
}

}  // namespace quillmar::workspace
