// Diff sessions: the registry, the paged manifest, the totals task, the
// before and after texts and the idle close.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/gofmt.h"
#include "core/tasks.h"
#include "workspace/git/diff.h"
#include "workspace/git/server.h"
#include "workspace/git/status.h"

namespace quillmar::workspace::git {

namespace {

std::atomic<uint64_t> sessionCounter{0};

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string NewSessionID() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return Hex(nanos) + "-" + Hex(++sessionCounter);
}

// Ends the session's work and deletes its spool files.
void closeDiffSession(const std::shared_ptr<diffRegistry>& reg, const std::string& id) {
  std::shared_ptr<diffSession> s;
  {
    std::lock_guard lk(reg->diffMu);
    auto it = reg->diffSessions.find(id);
    if (it == reg->diffSessions.end()) return;
    s = std::move(it->second);
    reg->diffSessions.erase(it);
    if (s->stopTimer) s->stopTimer();
    s->stopTimer = nullptr;
  }
  s->cancel();
  std::lock_guard lk(s->filesMu);
  s->closed = true;
  for (auto& [file, open] : s->files) open.stream->close();
}

// (Re)starts the idle timer of s; the registry's lock is held.
void restartIdleTimerLocked(const std::shared_ptr<diffRegistry>& reg, diffSession& s) {
  if (s.stopTimer) s.stopTimer();
  auto [timer, stop] = core::WithTimeout(core::Context::Background(), reg->idleTimeout);
  s.stopTimer = stop;
  std::weak_ptr<diffRegistry> weak = reg;
  timer.OnDone([weak, timer, id = s.id] {
    // A stopped timer ends as canceled; only an expired one closes.
    if (!timer.Err().Is(core::ErrDeadlineExceeded())) return;
    // Closing waits for readers; it runs on a task of its own, never on
    // the thread that fires deadlines.
    core::Go([weak, id] {
      if (auto reg = weak.lock()) closeDiffSession(reg, id);
    });
  });
}

core::Result<std::shared_ptr<diffSession>> getDiffSession(const std::shared_ptr<diffRegistry>& reg,
                                                         const std::string& id) {
  std::lock_guard lk(reg->diffMu);
  auto it = reg->diffSessions.find(id);
  if (it == reg->diffSessions.end()) return core::Fail("unknown or expired diff session " + core::GoQuote(id));
  restartIdleTimerLocked(reg, *it->second);
  it->second->lastUse = ++reg->useClock;
  return it->second;
}

}  // namespace

core::Result<std::string> normalizeDiffScope(std::string_view scope) {
  if (scope.empty()) return std::string("uncommitted");
  if (scope == "uncommitted" || scope == "staged" || scope == "unstaged") return std::string(scope);
  return core::Fail("unknown diff scope " + core::GoQuote(scope));
}

core::Result<uint64_t> parseDiffCursor(std::string_view cursor) {
  if (cursor.empty()) return uint64_t{0};
  auto v = parseDecimal(cursor);
  if (!v || *v < 0) return core::Fail("invalid diff cursor " + core::GoQuote(cursor));
  return static_cast<uint64_t>(*v);
}

std::optional<GitDiffFileSummary> parseNameStatusLine(std::string_view line) {
  auto f = splitAll(line, '\t');
  if (f.size() < 2 || f[0].empty()) return std::nullopt;
  GitDiffFileSummary s;
  const char letter = f[0][0];
  s.status = letter == 'U' || letter == 'A' || letter == 'C' || letter == 'D' || letter == 'M' || letter == 'R' ||
                     letter == 'T'
                 ? statusText(letter)
                 : "unknown";
  if ((letter == 'R' || letter == 'C') && f.size() >= 3) {
    s.path = std::string(f[2]);
    s.origPath = std::string(f[1]);
  } else {
    s.path = std::string(f[1]);
  }
  if (s.path.empty()) return std::nullopt;
  return s;
}

core::Status streamDiffManifest(const core::Context& ctx, const std::string& dir, const std::string& scope,
                                bool hasHead, const std::function<core::Status(GitDiffFileSummary)>& send) {
  std::set<std::string> seen;
  auto diffLines = [&](std::vector<std::string> args) {
    return streamGitLines(ctx, {dir, std::move(args)}, [&](std::string_view line) -> core::Status {
      if (line.empty()) return {};
      auto e = parseNameStatusLine(line);
      if (!e || !seen.insert(e->path).second) return {};
      return send(std::move(*e));
    });
  };
  auto untracked = [&] {
    return streamGitLines(ctx, {dir, {"ls-files", "--others", "--exclude-standard"}},
                          [&](std::string_view line) -> core::Status {
                            if (line.empty() || !seen.insert(std::string(line)).second) return {};
                            GitDiffFileSummary e;
                            e.path = std::string(line);
                            e.status = "untracked";
                            return send(std::move(e));
                          });
  };
  if (scope == "staged")
    return diffLines({"diff", "--relative", "--no-renames", "--cached", "--name-status", "--", "."});
  if (scope == "unstaged") {
    if (auto s = diffLines({"diff", "--relative", "--no-renames", "--name-status", "--", "."}); !s) return s;
    return untracked();
  }
  if (hasHead) {
    if (auto s = diffLines({"diff", "--relative", "--no-renames", "--name-status", "HEAD", "--", "."}); !s) return s;
    return untracked();
  }
  if (auto s = diffLines({"diff", "--relative", "--no-renames", "--cached", "--name-status", "--", "."}); !s) return s;
  if (auto s = diffLines({"diff", "--relative", "--no-renames", "--name-status", "--", "."}); !s) return s;
  return untracked();
}

core::Result<diffManifestPage> diffManifestStream::readPage(const core::Context& ctx, uint64_t cursor) {
  std::lock_guard lk(readMu_);
  if (cursor > entries_.size())
    return core::Fail("diff manifest cursor " + std::to_string(cursor) + " is ahead of loaded entries");
  while (entries_.size() < cursor + kDiffPageSize && !done_) {
    diffManifestResult r;
    switch (next_->Receive(ctx, r)) {
      case Rendezvous<diffManifestResult>::Got::Ended:
        return core::Fail(ctx.Err());
      case Rendezvous<diffManifestResult>::Got::Closed:
        done_ = true;
        break;
      case Rendezvous<diffManifestResult>::Got::Value:
        if (r.file) entries_.push_back(std::move(*r.file));
        if (r.done) {
          done_ = true;
          err_ = r.err;
        }
        break;
    }
  }
  if (err_) return core::Fail(err_);
  const size_t end = std::min<size_t>(entries_.size(), cursor + kDiffPageSize);
  diffManifestPage page;
  page.files.assign(entries_.begin() + static_cast<ptrdiff_t>(cursor), entries_.begin() + static_cast<ptrdiff_t>(end));
  page.complete = done_ && end == entries_.size();
  if (!page.complete) page.nextCursor = std::to_string(end);
  return page;
}

std::optional<GitDiffFileSummary> diffSession::targetSummary(const std::string& file) {
  std::vector<std::string> args = {"diff", "--relative", "--no-renames", "--name-status"};
  if (scope == "staged") args.push_back("--cached");
  else if (scope == "uncommitted") args.push_back(hasHead ? "HEAD" : "--cached");
  args.push_back("--");
  args.push_back(file);
  GitRunResult r = runGit(ctx, {path, args, true});
  if (!r.err) {
    for (std::string_view line : splitAll(r.out, '\n'))
      if (auto e = parseNameStatusLine(line)) return e;
  }
  if (scope == "staged") return std::nullopt;
  GitRunResult tracked = runGit(ctx, {path, {"ls-files", "--error-unmatch", "--", file}, true});
  if (!tracked.err) return std::nullopt;
  GitDiffFileSummary e;
  e.path = file;
  e.status = "untracked";
  return e;
}

void diffSession::computeStats() {
  if (!core::Sleep(ctx, kDiffStatsDelay)) return;
  GitDiffStats totals;
  std::set<std::string> added;
  auto add = [&](GitDiffFileStats f) {
    if (f.path.empty() || !added.insert(f.path).second) return;
    ++totals.files;
    totals.additions += f.additions;
    totals.deletions += f.deletions;
    totals.fileStats.push_back(std::move(f));
  };
  auto countListed = [&](std::string_view line) -> core::Status {
    if (line.empty()) return {};
    std::string name(line);
    auto n = countTextFileLines(ctx, joinPath(path, name));
    if (n) {
      add({name, n->binary ? 0 : n->lines, 0, n->binary});
      return {};
    }
    struct stat st{};
    if (::lstat(joinPath(path, name).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) add({name, 0, 0, true});
    return {};
  };
  if (scope == "uncommitted" && !hasHead) {
    (void)streamGitLines(ctx, {path, {"ls-files", "--cached", "--others", "--exclude-standard"}}, countListed);
  } else {
    std::vector<std::string> args = {"diff", "--relative", "--no-renames", "--numstat"};
    if (scope == "staged") args.push_back("--cached");
    else if (scope == "uncommitted") args.push_back("HEAD");
    args.push_back("--");
    args.push_back(".");
    (void)streamGitLines(ctx, {path, args}, [&](std::string_view line) -> core::Status {
      auto f = splitN(line, '\t', 3);
      if (f.size() != 3) return {};
      auto a = parseDecimal(f[0]);
      auto d = parseDecimal(f[1]);
      add({std::string(f[2]), a.value_or(0), d.value_or(0), !a || !d});
      return {};
    });
    if (ctx.Done()) return;
    if (scope != "staged")
      (void)streamGitLines(ctx, {path, {"ls-files", "--others", "--exclude-standard"}}, countListed);
  }
  if (ctx.Done()) return;
  std::sort(totals.fileStats.begin(), totals.fileStats.end(),
            [](const GitDiffFileStats& a, const GitDiffFileStats& b) { return a.path < b.path; });
  std::lock_guard lk(statsMu);
  stats = std::move(totals);
  statsReady = true;
}

std::optional<GitDiffStats> diffSession::readyStats() {
  std::lock_guard lk(statsMu);
  if (!statsReady) return std::nullopt;
  return stats;
}

// ---------------------------------------------------------------- Server

Server::Server(std::chrono::milliseconds idleTimeout) : reg_(std::make_shared<diffRegistry>(idleTimeout)) {}

Server::~Server() {
  std::lock_guard lk(reg_->diffMu);
  for (auto& [id, s] : reg_->diffSessions)
    if (s->stopTimer) s->stopTimer();
}

size_t Server::OpenDiffSessions() const {
  std::lock_guard lk(reg_->diffMu);
  return reg_->diffSessions.size();
}

core::Result<GitDiffOpenOutput> Server::DiffOpen(const core::Context& ctx, const GitDiffOpenParams& in) {
  auto scope = normalizeDiffScope(in.scope);
  if (!scope) return core::Fail(scope.error());
  GitRunResult inside = runGit(ctx, {in.path, {"rev-parse", "--is-inside-work-tree"}});
  if (inside.err || trimSpace(inside.out) != "true") {
    GitDiffOpenOutput out;
    out.unavailable = true;
    out.gitMissing = inside.err && isGitMissingError(inside.err);
    out.complete = true;
    return out;
  }
  auto s = std::make_shared<diffSession>();
  std::tie(s->ctx, s->cancel) = core::WithCancel(core::Context::Background());
  s->id = NewSessionID();
  s->path = in.path;
  s->scope = *scope;
  s->hasHead = !runGit(ctx, {in.path, {"rev-parse", "--verify", "HEAD"}}).err;
  auto queue = std::make_shared<Rendezvous<diffManifestResult>>();
  s->manifest = std::make_shared<diffManifestStream>(queue);
  std::string evict;
  {
    std::lock_guard lk(reg_->diffMu);
    if (reg_->diffSessions.size() >= kMaxDiffSessions) {
      auto lru = reg_->diffSessions.begin();
      for (auto it = reg_->diffSessions.begin(); it != reg_->diffSessions.end(); ++it)
        if (it->second->lastUse < lru->second->lastUse) lru = it;
      evict = lru->first;
    }
    s->lastUse = ++reg_->useClock;
    reg_->diffSessions.emplace(s->id, s);
    restartIdleTimerLocked(reg_, *s);
  }
  if (!evict.empty()) closeDiffSession(reg_, evict);
  GitDiffOpenOutput out;
  if (!in.targetPath.empty()) {
    if (auto v = validateRepoFile(in.path, in.targetPath); v) out.target = s->targetSummary(in.targetPath);
  }
  core::Go([s, queue] {
    core::Status streamed = streamDiffManifest(s->ctx, s->path, s->scope, s->hasHead,
                                               [&](GitDiffFileSummary e) -> core::Status {
                                                 diffManifestResult r;
                                                 r.file = std::move(e);
                                                 return queue->Send(s->ctx, std::move(r));
                                               });
    diffManifestResult last;
    if (!streamed) last.err = streamed.error();
    last.done = true;
    (void)queue->Send(s->ctx, std::move(last));
    queue->Close();
  });
  core::Go([s] { s->computeStats(); });
  out.sessionId = s->id;
  out.nextCursor = "0";
  out.complete = false;
  out.stats = s->readyStats();
  return out;
}

core::Result<GitDiffListOutput> Server::DiffList(const core::Context& ctx, const GitDiffListParams& in) {
  auto s = getDiffSession(reg_, in.sessionId);
  if (!s) return core::Fail(s.error());
  auto cursor = parseDiffCursor(in.cursor);
  if (!cursor) return core::Fail(cursor.error());
  auto page = (*s)->manifest->readPage(ctx, *cursor);
  if (!page) return core::Fail(page.error());
  GitDiffListOutput out;
  out.files = std::move(page->files);
  out.nextCursor = std::move(page->nextCursor);
  out.complete = page->complete;
  out.stats = (*s)->readyStats();
  return out;
}

core::Result<GitDiffReadOutput> Server::DiffRead(const core::Context& ctx, const GitDiffReadParams& in) {
  auto s = getDiffSession(reg_, in.sessionId);
  if (!s) return core::Fail(s.error());
  if (auto v = validateRepoFile((*s)->path, in.file); !v) return core::Fail(v.error());
  auto cursor = parseDiffCursor(in.cursor);
  if (!cursor) return core::Fail(cursor.error());
  auto stream = (*s)->fileStream(in.file);
  if (!stream) return core::Fail(stream.error());
  return (*stream)->read(ctx, *cursor);
}

core::Result<GitDiffContentsOutput> Server::DiffContents(const core::Context& ctx, const GitDiffContentsParams& in) {
  auto s = getDiffSession(reg_, in.sessionId);
  if (!s) return core::Fail(s.error());
  const diffSession& session = **s;
  if (auto v = validateRepoFile(session.path, in.file); !v) return core::Fail(v.error());
  GitDiffFileParams p;
  p.path = session.path;
  p.file = in.file;
  if (session.scope == "staged") {
    p.staged = true;
  } else {
    const bool tracked = !runGit(ctx, {session.path, {"ls-files", "--error-unmatch", "--", in.file}, true}).err;
    if (!tracked) p.untracked = true;
    else if (session.scope == "uncommitted") p.head = true;
  }
  FileContents c = diffFileContents(ctx, p);
  GitDiffContentsOutput out;
  if (c.found) {
    out.hasContents = true;
    out.oldContent = std::move(c.oldText);
    out.newContent = std::move(c.newText);
  }
  return out;
}

core::Result<GitDiffStatsOutput> Server::DiffStats(const core::Context&, const GitDiffStatsParams& in) {
  auto s = getDiffSession(reg_, in.sessionId);
  if (!s) return core::Fail(s.error());
  GitDiffStatsOutput out;
  out.stats = (*s)->readyStats();
  out.ready = out.stats.has_value();
  return out;
}

core::Result<GitDiffCloseOutput> Server::DiffClose(const core::Context&, const GitDiffCloseParams& in) {
  closeDiffSession(reg_, in.sessionId);
  return GitDiffCloseOutput{};
}

}  // namespace quillmar::workspace::git
