// Diff sessions: the registry, the paged manifest, the totals task, the
// before and after texts and the idle close.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/tasks.h"
#include "workspace/git/diff.h"
#include "workspace/git/server.h"
#include "workspace/git/status.h"

namespace quillmar::workspace::git {

namespace {

// Keeps the open diff sessions of a Server and answers requests about them. DiffOpen registers a
// session and starts two tasks: one streams the manifest into a queue that readPage drains page by
// page, the other counts the totals. Later requests find the session through getDiffSession, which
// restarts its idle timer and marks it as in use until the request ends. A request to close, the
// idle timer and enforceDiffLimits all end a session through closeDiffSession. The registry's
// diffMu guards the map, the timers and the use marks, and is released before a session's filesMu
// is taken.
std::atomic<uint64_t> sessionCounter{0};

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The time tells apart the ids of different runs, and the counter tells apart two sessions opened
// at the same clock reading.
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
    // Whoever takes the session out of the map closes it; a second close of the same id finds
    // nothing and returns.
    if (it == reg->diffSessions.end()) return;
    s = std::move(it->second);
    reg->diffSessions.erase(it);
    if (s->stopTimer) s->stopTimer();
    s->stopTimer = nullptr;
  }
  // Canceling comes before the streams are closed. A read waiting for a chunk holds its stream's
  // lock, and it is released when the canceled producer closes the queue.
  s->cancel();
  std::lock_guard lk(s->filesMu);
  // Set under filesMu, so a fileStream call that comes later fails and leaves no spool file
  // behind.
  s->closed = true;
  for (auto& [file, open] : s->files) open.stream->close();
}

// (Re)starts the idle timer of s; the registry's lock is held.
void restartIdleTimerLocked(const std::shared_ptr<diffRegistry>& reg, diffSession& s) {
  if (s.stopTimer) s.stopTimer();
  // The timer hangs on the background context, since it must outlive the request that starts it.
  auto [timer, stop] = core::WithTimeout(core::Context::Background(), reg->idleTimeout);
  s.stopTimer = stop;
  // The callback holds the registry weakly and the session by its id only, so a pending timer
  // keeps neither alive.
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

// A session held by one request: counted as in use until the request ends,
// so no bound closes it meanwhile.
class sessionUse {
 public:
  // Takes over a count that getDiffSession has already raised; it does not raise it itself.
  sessionUse(std::shared_ptr<diffRegistry> reg, std::shared_ptr<diffSession> s)
      : reg_(std::move(reg)), s_(std::move(s)) {}
  sessionUse(sessionUse&& o) noexcept : reg_(std::move(o.reg_)), s_(std::move(o.s_)) {}
  sessionUse(const sessionUse&) = delete;
  sessionUse& operator=(const sessionUse&) = delete;
  sessionUse& operator=(sessionUse&&) = delete;
  ~sessionUse() {
    // A moved-from object has no session, so the count drops once. The check also comes before the
    // lock for a reason: getDiffSession destroys its moved-from temporary while it still holds
    // diffMu, and locking again would hang.
    if (!s_) return;
    std::lock_guard lk(reg_->diffMu);
    --s_->inUse;
  }
  diffSession* operator->() const { return s_.get(); }
  diffSession& operator*() const { return *s_; }

 private:
  std::shared_ptr<diffRegistry> reg_;
  std::shared_ptr<diffSession> s_;
};

// The lookup, the timer restart and the use mark happen under one lock, so no bound can pick the
// session between them.
core::Result<sessionUse> getDiffSession(const std::shared_ptr<diffRegistry>& reg, const std::string& id) {
  std::lock_guard lk(reg->diffMu);
  auto it = reg->diffSessions.find(id);
  if (it == reg->diffSessions.end()) return core::Fail("unknown or expired diff session " + core::GoQuote(id));
  restartIdleTimerLocked(reg, *it->second);
  it->second->lastUse = ++reg->useClock;
  // Only enforceDiffLimits looks at this count; DiffClose ends a session that is in use as well.
  ++it->second->inUse;
  return sessionUse(reg, it->second);
}

// Closes the sessions used least recently while more are open than the
// bound or their spool files hold more than theirs; never keep, nor a
// session a request is working on.
void enforceDiffLimits(const std::shared_ptr<diffRegistry>& reg, const std::string& keep) {
  struct victim {
    std::string id;
    size_t open;
    uint64_t spool;
  };
  // Victims are only chosen under the lock and closed after it, because closeDiffSession locks
  // diffMu itself and waits for readers.
  std::vector<victim> victims;
  {
    std::lock_guard lk(reg->diffMu);
    size_t open = reg->diffSessions.size();
    uint64_t spool = reg->spoolBytes->bytes.load();
    if (open <= reg->maxSessions && spool <= reg->maxSpoolBytes) return;
    std::vector<diffSession*> candidates;
    for (auto& [id, s] : reg->diffSessions)
      if (id != keep && s->inUse == 0) candidates.push_back(s.get());
    std::sort(candidates.begin(), candidates.end(),
              [](const diffSession* a, const diffSession* b) { return a->lastUse < b->lastUse; });
    // Goes from the session used longest ago. With a bound of 4 sessions, 6 open and the spool
    // within its bound, two are chosen: the count goes from 6 to 5 to 4 and the loop ends. If the
    // candidates run out first, the bounds stay exceeded until a later call.
    for (diffSession* s : candidates) {
      if (open <= reg->maxSessions && spool <= reg->maxSpoolBytes) break;
      victims.push_back({s->id, open, spool});
      --open;
      // Other threads change the meters meanwhile, so a session's bytes may exceed what is left of
      // the total; the minimum keeps the unsigned difference from wrapping.
      spool -= std::min(spool, s->spoolBytes->bytes.load());
    }
  }
  for (const auto& v : victims) {
    core::log::Warn("git: closing the diff session used least recently",
                    {{"sessionId", v.id}, {"openSessions", v.open}, {"spoolBytes", v.spool}});
    closeDiffSession(reg, v.id);
  }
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
  // A negative number has to be refused before the cast, which would turn -1 into
  // 18446744073709551615.
  if (!v || *v < 0) return core::Fail("invalid diff cursor " + core::GoQuote(cursor));
  return static_cast<uint64_t>(*v);
}

// "M", "a.txt" gives an entry at the second record. "R100", "old", "new" gives one at the third,
// with origPath "old" and path "new". An empty status_ means that the next record is a status.
std::optional<GitDiffFileSummary> nameStatusRecords::Feed(std::string_view record) {
  if (status_.empty()) {
    status_ = std::string(record);
    return std::nullopt;
  }
  paths_.emplace_back(record);
  const char letter = status_[0];
  const bool twoPaths = letter == 'R' || letter == 'C';
  if (paths_.size() < (twoPaths ? 2u : 1u)) return std::nullopt;
  GitDiffFileSummary s;
  // A letter outside the known ones is reported as "unknown" and not handed to statusText.
  s.status = letter == 'U' || letter == 'A' || letter == 'C' || letter == 'D' || letter == 'M' || letter == 'R' ||
                     letter == 'T'
                 ? statusText(letter)
                 : "unknown";
  s.path = std::move(paths_.back());
  if (twoPaths) s.origPath = std::move(paths_.front());
  // Cleared before the check for an empty path, so that a dropped entry does not shift the records
  // after it.
  status_.clear();
  paths_.clear();
  if (s.path.empty()) return std::nullopt;
  return s;
}

bool isTrackedFile(const core::Context& ctx, const std::string& dir, const std::string& file, bool head) {
  // With --error-unmatch git fails when the name matches nothing, and that failure is the answer.
  // A run that fails for another reason also reads as not tracked.
  std::vector<std::string> args = {"ls-files", "--error-unmatch"};
  if (head) args.push_back("--with-tree=HEAD");
  args.push_back("--");
  args.push_back(file);
  return !runGit(ctx, {dir, std::move(args), true}).err;
}

core::Status streamDiffManifest(const core::Context& ctx, const std::string& dir, const std::string& scope,
                                bool hasHead, const std::function<core::Status(GitDiffFileSummary)>& send) {
  // Shared by all commands of one manifest. Without HEAD, a file added and then edited is reported
  // by the "--cached" diff and again by the plain one; the first entry stays.
  std::set<std::string> seen;
  // One diff of the manifest: base is "--cached", "HEAD" or nothing.
  auto diffLines = [&](std::vector<std::string> base) {
    // With -z git ends names with a null and does not quote them, so names with blanks or line
    // breaks arrive unchanged.
    std::vector<std::string> args = {"diff", "--relative", "--no-renames", "--no-color", "--name-status", "-z"};
    args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), {"--", "."});
    // Each command gets its own parser, so an entry cut short in one cannot mix with the records
    // of the next.
    nameStatusRecords records;
    return streamGitRecords(ctx, {dir, std::move(args)}, [&](std::string_view record) -> core::Status {
      auto e = records.Feed(record);
      if (!e || !seen.insert(e->path).second) return {};
      return send(std::move(*e));
    });
  };
  auto untracked = [&] {
    return streamGitRecords(ctx, {dir, {"ls-files", "-z", "--others", "--exclude-standard"}},
                            [&](std::string_view name) -> core::Status {
                              if (name.empty() || !seen.insert(std::string(name)).second) return {};
                              GitDiffFileSummary e;
                              e.path = std::string(name);
                              e.status = "untracked";
                              return send(std::move(e));
                            });
  };
  // Untracked files are not in the index, so they are no part of this scope.
  if (scope == "staged") return diffLines({"--cached"});
  if (scope == "unstaged") {
    if (auto s = diffLines({}); !s) return s;
    return untracked();
  }
  if (hasHead) {
    if (auto s = diffLines({"HEAD"}); !s) return s;
    return untracked();
  }
  // Without HEAD the index is compared with the empty tree first; the second diff adds files that
  // only the work tree changed against the index.
  if (auto s = diffLines({"--cached"}); !s) return s;
  if (auto s = diffLines({}); !s) return s;
  return untracked();
}

// Pulls entries from the queue only as far as the page needs and keeps them all, so earlier pages
// can be asked for again.
core::Result<diffManifestPage> diffManifestStream::readPage(const core::Context& ctx, uint64_t cursor) {
  std::lock_guard lk(readMu_);
  // A cursor equal to the size is allowed: it waits for more entries or gives the empty last page.
  // As larger ones are refused here, adding the page size below cannot overflow.
  if (cursor > entries_.size())
    return core::Fail("diff manifest cursor " + std::to_string(cursor) + " is ahead of loaded entries");
  while (entries_.size() < cursor + kDiffPageSize && !done_) {
    diffManifestResult r;
    switch (next_->Receive(ctx, r)) {
      // The entries received so far stay, so the same cursor can be asked for again.
      case Rendezvous<diffManifestResult>::Got::Ended: return core::Fail(ctx.Err());
      // This break leaves the switch only; the loop ends through done_.
      case Rendezvous<diffManifestResult>::Got::Closed: done_ = true; break;
      case Rendezvous<diffManifestResult>::Got::Value:
        if (r.file) entries_.push_back(std::move(*r.file));
        if (r.done) {
          done_ = true;
          err_ = r.err;
        }
        break;
    }
  }
  // A failed manifest fails every page from then on, also those loaded before, unlike
  // diffFileStream::read, which still serves what it delivered.
  if (err_) return core::Fail(err_);
  const size_t end = std::min<size_t>(entries_.size(), cursor + kDiffPageSize);
  diffManifestPage page;
  page.files.assign(entries_.begin() + static_cast<ptrdiff_t>(cursor), entries_.begin() + static_cast<ptrdiff_t>(end));
  // With 250 entries, cursor 0 answers 100 files and "100", and cursor 200 answers the last 50 as
  // complete with no next cursor. With exactly 100 entries the end is not yet known after the
  // first page, so an empty complete page follows.
  page.complete = done_ && end == entries_.size();
  if (!page.complete) page.nextCursor = std::to_string(end);
  return page;
}

// Finds the entry of one file with a git run of its own, so DiffOpen can answer it before the
// manifest has reached that file.
std::optional<GitDiffFileSummary> diffSession::targetSummary(const std::string& file) {
  std::vector<std::string> args = {"diff", "--relative", "--no-renames", "--no-color", "--name-status", "-z"};
  if (scope == "staged") args.push_back("--cached");
  else if (scope == "uncommitted") args.push_back(hasHead ? "HEAD" : "--cached");
  args.push_back("--");
  args.push_back(file);
  GitRunResult r = runGit(ctx, {path, args, true});
  if (!r.err) {
    nameStatusRecords records;
    for (std::string_view record : splitAll(r.out, '\0'))
      if (auto e = records.Feed(record)) return e;
  }
  if (scope == "staged") return std::nullopt;
  // A tracked file without an entry has no change in this scope, so there is nothing to report.
  if (isTrackedFile(ctx, path, file, scope == "uncommitted" && hasHead)) return std::nullopt;
  GitDiffFileSummary e;
  e.path = file;
  e.status = "untracked";
  return e;
}

void diffSession::computeStats() {
  // The sleep fails when the session ends meanwhile, and then no git is started.
  if (!core::Sleep(ctx, kDiffStatsDelay)) return;
  GitDiffStats totals;
  std::set<std::string> added;
  auto add = [&](GitDiffFileStats f) {
    // A path counts once, even if two commands list it.
    if (f.path.empty() || !added.insert(f.path).second) return;
    ++totals.files;
    totals.additions += f.additions;
    totals.deletions += f.deletions;
    totals.fileStats.push_back(std::move(f));
  };
  // Handles files without an old side: every line of a text counts as added, and a binary file
  // counts with 0 lines.
  auto countListed = [&](std::string_view line) -> core::Status {
    if (line.empty()) return {};
    std::string name(line);
    auto n = countTextFileLines(ctx, joinPath(path, name));
    if (n) {
      add({name, n->binary ? 0 : n->lines, 0, n->binary});
      return {};
    }
    struct stat st {};
    // The file could not be counted. lstat does not follow links, so a symbolic link or another
    // special file is listed as itself with 0 lines; a missing or unreadable regular file is left
    // out.
    if (::lstat(joinPath(path, name).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) add({name, 0, 0, true});
    return {};
  };
  // Without HEAD there is nothing to compare with, so the files are counted whole, whether they
  // are in the index or not.
  if (scope == "uncommitted" && !hasHead) {
    (void)streamGitRecords(ctx, {path, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"}}, countListed);
  } else {
    std::vector<std::string> args = {"diff", "--relative", "--no-renames", "--no-color", "--numstat", "-z"};
    if (scope == "staged") args.push_back("--cached");
    else if (scope == "uncommitted") args.push_back("HEAD");
    args.push_back("--");
    args.push_back(".");
    (void)streamGitRecords(ctx, {path, args}, [&](std::string_view record) -> core::Status {
      // "12\t3\tsrc/a.cpp" gives 12 additions and 3 deletions. Three fields at most keep a tab
      // inside the path. For a binary file git prints "-" in place of both numbers; they do not
      // parse, so it counts 0 and is marked.
      auto f = splitN(record, '\t', 3);
      if (f.size() != 3) return {};
      auto a = parseDecimal(f[0]);
      auto d = parseDecimal(f[1]);
      add({std::string(f[2]), a.value_or(0), d.value_or(0), !a || !d});
      return {};
    });
    // A canceled session leaves partial totals; they are dropped and never published.
    if (ctx.Done()) return;
    if (scope != "staged")
      (void)streamGitRecords(ctx, {path, {"ls-files", "-z", "--others", "--exclude-standard"}}, countListed);
  }
  if (ctx.Done()) return;
  std::sort(totals.fileStats.begin(), totals.fileStats.end(),
            [](const GitDiffFileStats& a, const GitDiffFileStats& b) { return a.path < b.path; });
  // The lock covers only the handover, not the git runs, so readyStats never waits for the
  // counting. The totals and the flag change together.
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

Server::Server(std::chrono::milliseconds idleTimeout, DiffLimits limits)
    : reg_(std::make_shared<diffRegistry>(idleTimeout, limits.maxSessions, limits.maxSpoolBytes)) {}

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
  // A directory outside a work tree, or a missing git, is a normal answer marked unavailable and
  // not an error; no session is made for it.
  if (inside.err || trimSpace(inside.out) != "true") {
    GitDiffOpenOutput out;
    out.unavailable = true;
    out.gitMissing = inside.err && isGitMissingError(inside.err);
    out.complete = true;
    return out;
  }
  auto s = std::make_shared<diffSession>();
  // The session hangs on the background context and not on the request's, so its tasks go on after
  // this call has returned.
  std::tie(s->ctx, s->cancel) = core::WithCancel(core::Context::Background());
  s->id = NewSessionID();
  s->path = in.path;
  s->scope = *scope;
  // Found out once and kept for the session: the manifest, the totals and the file diffs all
  // choose their arguments by it.
  s->hasHead = !runGit(ctx, {in.path, {"rev-parse", "--verify", "HEAD"}}).err;
  s->spoolBytes = std::make_shared<spoolMeter>(reg_->spoolBytes);
  auto queue = std::make_shared<Rendezvous<diffManifestResult>>();
  s->manifest = std::make_shared<diffManifestStream>(queue);
  {
    std::lock_guard lk(reg_->diffMu);
    s->lastUse = ++reg_->useClock;
    reg_->diffSessions.emplace(s->id, s);
    restartIdleTimerLocked(reg_, *s);
  }
  // The new session is not marked as in use, so it is passed as the one to keep; otherwise it
  // could be closed here when all others are busy.
  enforceDiffLimits(reg_, s->id);
  GitDiffOpenOutput out;
  if (!in.targetPath.empty()) {
    // A target path that fails the check leaves the target empty; the session still opens.
    if (auto v = validateRepoFile(in.path, in.targetPath); v) out.target = s->targetSummary(in.targetPath);
  }
  // The task keeps the session alive until it returns. Each send waits until readPage takes the
  // entry, so the listing goes on only as pages are asked for, and canceling the session ends the
  // wait.
  core::Go([s, queue] {
    core::Status streamed =
        streamDiffManifest(s->ctx, s->path, s->scope, s->hasHead, [&](GitDiffFileSummary e) -> core::Status {
          diffManifestResult r;
          r.file = std::move(e);
          return queue->Send(s->ctx, std::move(r));
        });
    diffManifestResult last;
    // An error travels in the last result, after the entries sent before it; readPage then
    // remembers it.
    if (!streamed) last.err = streamed.error();
    last.done = true;
    (void)queue->Send(s->ctx, std::move(last));
    queue->Close();
  });
  core::Go([s] { s->computeStats(); });
  out.sessionId = s->id;
  out.nextCursor = "0";
  out.complete = false;
  // The totals task begins with a delay of 250 ms, so they are normally still missing here, and
  // DiffList or DiffStats brings them later.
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
  // Checked before fileStream, which would start git with this name.
  if (auto v = validateRepoFile((*s)->path, in.file); !v) return core::Fail(v.error());
  auto cursor = parseDiffCursor(in.cursor);
  if (!cursor) return core::Fail(cursor.error());
  auto stream = (*s)->fileStream(in.file);
  if (!stream) return core::Fail(stream.error());
  // The stream is held by a shared pointer, so it outlives this read even if another request
  // pushes it out of the session meanwhile.
  auto read = (*stream)->read(ctx, *cursor);
  // What this read spooled may pass the bound of all sessions' spool files.
  enforceDiffLimits(reg_, in.sessionId);
  return read;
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
    // The same question, with the same arguments, as in diffFileArgs, so the texts and the patch
    // of a file agree on whether it is tracked.
    const bool tracked = isTrackedFile(ctx, session.path, in.file, session.scope == "uncommitted" && session.hasHead);
    if (!tracked) p.untracked = true;
    else if (session.scope == "uncommitted") p.head = true;
  }
  FileContents c = diffFileContents(ctx, p);
  GitDiffContentsOutput out;
  // When nothing was found the answer carries no contents, and the call still succeeds.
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
  // False until computeStats has published its totals, so a client can ask again; each call also
  // restarts the idle timer.
  out.ready = out.stats.has_value();
  return out;
}

core::Result<GitDiffCloseOutput> Server::DiffClose(const core::Context&, const GitDiffCloseParams& in) {
  // An id that is unknown or already closed succeeds too.
  closeDiffSession(reg_, in.sessionId);
  return GitDiffCloseOutput{};
}

}  // namespace quillmar::workspace::git
