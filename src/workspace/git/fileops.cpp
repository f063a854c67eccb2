// Status, one file's diff with its before and after texts, and the changes
// that answer with a fresh status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/gofmt.h"
#include "workspace/git/diff.h"
#include "workspace/git/server.h"
#include "workspace/git/status.h"

namespace quillmar::workspace::git {

namespace {

enum class SideRead { Text, Missing, Stop };

// One side from git: "show" of a revision path. A command that fails with a
// positive exit code means the file is not in that version (an empty text);
// any other failure, or an output over the limit, stops the reading.
SideRead ShowFromGit(const core::Context& ctx, const std::string& dir, const std::string& rev, std::string& out) {
  GitRunResult r = runGit(ctx, {dir, {"show", rev}}, kMaxContentBytes + 1);
  if (r.err) {
    if (r.exitCode > 0) {
      out.clear();
      return SideRead::Text;
    }
    return SideRead::Stop;
  }
  if (r.out.size() > kMaxContentBytes) return SideRead::Stop;
  out = std::move(r.out);
  return SideRead::Text;
}

// One side from the work tree: a regular file of at most the limit. The file
// is opened without blocking and read only when it is a regular file, so a
// FIFO in the work tree cannot hold a request. A file that is not there is
// Missing: deleted, for a tracked file.
SideRead ReadWorkTree(const std::string& path, std::string& out) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return errno == ENOENT ? SideRead::Missing : SideRead::Stop;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return SideRead::Stop;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return SideRead::Stop;
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
    if (text.size() > kMaxContentBytes) return SideRead::Stop;
  }
  out = std::move(text);
  return SideRead::Text;
}

core::Status ValidateAll(const std::string& dir, const std::vector<std::string>& files) {
  for (const auto& f : files)
    if (auto s = validateRepoFile(dir, f); !s) return s;
  return {};
}

std::vector<std::string> WithFiles(std::vector<std::string> args, const std::vector<std::string>& files) {
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view e : splitAll(p, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(e);
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

core::Status validateRepoFile(const std::string&, const std::string& file) {
  if (file.empty()) return core::Fail("empty file path");
  // A NUL would end the name where git and the file system read it.
  if (file.front() == '-' || file.find('\0') != std::string::npos)
    return core::Fail("invalid file path " + core::GoQuote(file));
  if (file.front() == '/') return core::Fail("file path must be repo-relative: " + core::GoQuote(file));
  std::string clean = cleanPath(file);
  if (clean == ".." || clean.rfind("../", 0) == 0)
    return core::Fail("file path escapes the worktree: " + core::GoQuote(file));
  return {};
}

FileContents diffFileContents(const core::Context& ctx, const GitDiffFileParams& p) {
  FileContents c;
  const std::string head = "HEAD:./" + p.file;
  const std::string index = ":./" + p.file;
  const std::string work = joinPath(p.path, p.file);
  SideRead oldSide, newSide;
  if (p.head) {
    oldSide = ShowFromGit(ctx, p.path, head, c.oldText);
    if (oldSide == SideRead::Stop) return {};
    // git compares HEAD with the work tree only for files in the index: one
    // removed from it (git rm --cached) is deleted, whatever the disk holds.
    newSide = isTrackedFile(ctx, p.path, p.file, false) ? ReadWorkTree(work, c.newText) : SideRead::Missing;
  } else if (p.staged) {
    oldSide = ShowFromGit(ctx, p.path, head, c.oldText);
    if (oldSide == SideRead::Stop) return {};
    newSide = ShowFromGit(ctx, p.path, index, c.newText);
  } else if (p.untracked) {
    newSide = ReadWorkTree(work, c.newText);
    if (newSide == SideRead::Missing) return {};
  } else {
    oldSide = ShowFromGit(ctx, p.path, index, c.oldText);
    if (oldSide == SideRead::Stop) return {};
    newSide = ReadWorkTree(work, c.newText);
  }
  if (newSide == SideRead::Stop) return {};
  if (newSide == SideRead::Missing) c.newText.clear();
  c.found = true;
  return c;
}

core::Result<GitStatusOutput> Server::Status(const core::Context& ctx, const GitStatusParams& in) {
  return status(ctx, in.path);
}

core::Result<GitDiffFileOutput> Server::DiffFile(const core::Context& ctx, const GitDiffFileParams& in) {
  if (auto s = validateRepoFile(in.path, in.file); !s) return core::Fail(s.error());
  std::string patch;
  if (in.head || in.staged || !in.untracked) {
    // An external diff program or forced colours would replace git's patch.
    std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-color"};
    if (in.head) args.push_back("HEAD");
    else if (in.staged) args.push_back("--cached");
    args.push_back("--");
    args.push_back(in.file);
    GitRunResult r = runGit(ctx, {in.path, args, true});
    if (r.err) return core::Fail(r.err);
    patch = std::move(r.out);
  } else {
    auto out = gitOutputAllowExit1(
        ctx, {in.path, {"diff", "--no-index", "--no-ext-diff", "--no-color", "--", "/dev/null", in.file}, true});
    if (!out) return core::Fail(out.error());
    patch = std::move(*out);
  }
  GitDiffFileOutput out;
  out.binary = patch.find("Binary files ") != std::string::npos && patch.find("@@") == std::string::npos;
  out.patch = std::move(patch);
  if (!out.binary && !out.patch.empty()) {
    FileContents c = diffFileContents(ctx, in);
    if (c.found) {
      out.hasContents = true;
      out.oldContent = std::move(c.oldText);
      out.newContent = std::move(c.newText);
    }
  }
  return out;
}

core::Result<GitStatusOutput> Server::Stage(const core::Context& ctx, const GitStageParams& in) {
  if (in.files.empty()) return core::Fail("no files to stage");
  if (auto s = ValidateAll(in.path, in.files); !s) return core::Fail(s.error());
  GitRunResult r = runGit(ctx, {in.path, WithFiles({"add", "--"}, in.files), true});
  if (r.err) return core::Fail(r.err);
  return status(ctx, in.path);
}

core::Result<GitStatusOutput> Server::Unstage(const core::Context& ctx, const GitUnstageParams& in) {
  if (in.files.empty()) return core::Fail("no files to unstage");
  if (auto s = ValidateAll(in.path, in.files); !s) return core::Fail(s.error());
  GitRunResult r = runGit(ctx, {in.path, WithFiles({"restore", "--staged", "--"}, in.files), true});
  if (r.err) return core::Fail(r.err);
  return status(ctx, in.path);
}

core::Result<GitStatusOutput> Server::Discard(const core::Context& ctx, const GitDiscardParams& in) {
  if (in.files.empty() && in.untrackedFiles.empty()) return core::Fail("no files to discard");
  if (auto s = ValidateAll(in.path, in.files); !s) return core::Fail(s.error());
  if (auto s = ValidateAll(in.path, in.untrackedFiles); !s) return core::Fail(s.error());
  if (!in.files.empty()) {
    GitRunResult r = runGit(ctx, {in.path, WithFiles({"restore", "--"}, in.files), true});
    if (r.err) return core::Fail(r.err);
  }
  if (!in.untrackedFiles.empty()) {
    GitRunResult r = runGit(ctx, {in.path, WithFiles({"clean", "-f", "--"}, in.untrackedFiles), true});
    if (r.err) return core::Fail(r.err);
  }
  return status(ctx, in.path);
}

core::Result<GitStatusOutput> Server::Commit(const core::Context& ctx, const GitCommitParams& in) {
  std::string message(trimSpace(in.message));
  if (message.empty()) return core::Fail("commit message is empty");
  GitRunResult r = runGit(ctx, {in.path, {"commit", "-m", message}});
  if (r.err) return core::Fail(r.err);
  return status(ctx, in.path);
}

}  // namespace quillmar::workspace::git
