// Per-file chunk streams of diff sessions: git's patch of one file is cut
// into self-contained chunks on a producer task, handed over one at a time
// and kept in a spool file so that any delivered chunk can be read again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/gofmt.h"
#include "core/tasks.h"
#include "workspace/git/diff.h"

namespace quillmar::workspace::git {

namespace {

// Turns git's patch of one file into chunks that are read by cursor. produceDiffChunks runs on a
// task of its own: it starts git, passes the output through parseDiffChunks and sends each chunk
// over a queue that waits for its reader, so git is read no faster than the chunks are asked for.
// diffFileStream::read takes the next chunk, writes it to the spool and answers with it; smaller
// cursors are served from the spool. diffSession::fileStream ties these together and keeps the
// number of open streams bounded. A last result marked done, then the closing of the queue, ends a
// stream.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Digits at the front of s, consumed; none when there are none or they do
// not fit in 64 bits.
std::optional<int64_t> TakeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  // The digits are consumed even when their value does not fit, so a caller must give up on an
  // empty result and not go on parsing s.
  auto v = parseDecimal(s.substr(0, n));
  s.remove_prefix(n);
  return v;
}

// Consumes lit only on a match. A failed try leaves s as it was, which lets the header parser test
// for an optional comma and then go on.
bool TakeLiteral(std::string_view& s, std::string_view lit) {
  if (!HasPrefix(s, lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

}  // namespace

// For "@@ -10,3 +12,4 @@ int f()" the result is oldStart 10, newStart 12 and section " int f()".
// The counts are checked for their form but not kept, because the chunk cutter counts rows itself.
std::optional<HunkHeader> parseDiffHunkHeader(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  std::string_view s = line;
  if (!TakeLiteral(s, "@@ -")) return std::nullopt;
  auto oldStart = TakeNumber(s);
  if (!oldStart) return std::nullopt;
  // The count may be missing, as in "@@ -1 +1 @@", but a comma without a number after it makes the
  // line no header.
  if (TakeLiteral(s, ",") && !TakeNumber(s)) return std::nullopt;
  if (!TakeLiteral(s, " +")) return std::nullopt;
  auto newStart = TakeNumber(s);
  if (!newStart) return std::nullopt;
  if (TakeLiteral(s, ",") && !TakeNumber(s)) return std::nullopt;
  if (!TakeLiteral(s, " @@")) return std::nullopt;
  return HunkHeader{*oldStart, *newStart, std::string(s)};
}

void addDiffSegmentLine(diffSegment& seg, std::string_view line, bool truncated) {
  seg.body.append(line);
  if (truncated) ++seg.truncatedLines;
  if (line.empty() || line == "\n" || line == "\r\n" || line.front() == '\\') return;
  ++seg.rows;
  switch (line.front()) {
    case '+':
      ++seg.additions;
      // The old and new counts grow only while the rows still belong to the made-up header. Rows
      // of " ", "-", "+", "+" give oldCount 2 and newCount 3.
      if (seg.leadingOpen) ++seg.newCount;
      break;
    case '-':
      ++seg.deletions;
      if (seg.leadingOpen) ++seg.oldCount;
      break;
    case ' ':
      if (seg.leadingOpen) {
        ++seg.oldCount;
        ++seg.newCount;
      }
      break;
    default: break;
  }
}

// Lines before the first hunk header are gathered as the file header, which every chunk repeats.
// After that each line goes into the open segment, and flush turns a segment into a chunk once the
// next line would pass a limit.
core::Status parseDiffChunks(BufferedReader& r, const ChunkHandler& handler) {
  std::string fileHeader;
  std::optional<diffSegment> seg;
  bool inHunks = false;
  int64_t oldLine = 0, newLine = 0;
  std::string section;
  bool binary = false;

  auto flush = [&]() -> core::Status {
    if (!seg) return {};
    diffSegment s = std::move(*seg);
    seg.reset();
    // A segment without rows gives no chunk, so the handler is not called for it.
    if (s.rows == 0) return {};
    GitDiffChunk c;
    c.patch.reserve(fileHeader.size() + s.body.size() + kChunkSlack);
    c.patch = fileHeader;
    // The made-up header can be written only now, because its counts are known once the segment
    // has ended. The section brings its own leading blank.
    if (s.synthesizeHeader) {
      c.patch += "@@ -" + std::to_string(s.oldStart) + "," + std::to_string(s.oldCount) + " +" +
                 std::to_string(s.newStart) + "," + std::to_string(s.newCount) + " @@" + s.header + "\n";
    }
    c.patch += s.body;
    c.rows = s.rows;
    c.additions = s.additions;
    c.deletions = s.deletions;
    c.hunks = s.hunks;
    c.truncatedLines = s.truncatedLines;
    return handler(std::move(c));
  };
  // Opens a segment in the middle of a hunk. A hunk "@@ -1,1000 +1,1000 @@" of context rows is cut
  // after row 400, when both line numbers stand at 401; the next chunk then begins with "@@
  // -401,400 +401,400 @@" and the last one with "@@ -801,200 +801,200 @@".
  auto startContinuation = [&] {
    seg.emplace();
    seg->synthesizeHeader = true;
    seg->leadingOpen = true;
    seg->header = section;
    seg->oldStart = oldLine;
    seg->newStart = newLine;
    // The continued part counts as a hunk again, so the hunk figures summed over the chunks can
    // exceed the number of hunks in the patch.
    seg->hunks = 1;
  };

  for (;;) {
    BoundedLine l = readBoundedLine(r, kChunkLineCap);
    if (l.err) return core::Fail(l.err);
    if (!l.line.empty()) {
      const std::string& line = l.line;
      const size_t n = line.size();
      std::string_view bare = line;
      // Only the header parser sees the line without its end; the chunk gets the line as it was
      // read. The section must not keep a line end, since flush adds one after it.
      if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
      if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
      // Rows of a hunk begin with a blank, "+", "-" or "\", so file text that looks like a hunk
      // header is not taken for one.
      if (auto h = parseDiffHunkHeader(bare)) {
        if (seg &&
            (seg->rows >= kChunkMaxRows || fileHeader.size() + seg->body.size() + n + kChunkSlack > kChunkMaxBytes)) {
          if (auto s = flush(); !s) return s;
        }
        // An open segment that is not full takes the new hunk too, so several small hunks share
        // one chunk.
        if (!seg) seg.emplace();
        // From here the rows belong to a header that git wrote. Counting them further would make
        // the counts of a made-up header at the front of the segment too large.
        seg->leadingOpen = false;
        ++seg->hunks;
        seg->body += line;
        oldLine = h->oldStart;
        newLine = h->newStart;
        section = std::move(h->section);
        inHunks = true;
      } else if (inHunks) {
        if (!seg) startContinuation();
        // At least one row goes in before a cut, however long it or the file header is. Without
        // this condition a line over the byte limit would cut empty segments and gain nothing by
        // it. The slack leaves room for the made-up header.
        if (seg->rows >= 1 &&
            (seg->rows >= kChunkMaxRows || seg->body.size() + fileHeader.size() + n + kChunkSlack > kChunkMaxBytes)) {
          if (auto s = flush(); !s) return s;
          startContinuation();
        }
        addDiffSegmentLine(*seg, line, l.truncated);
        const char c = line.front();
        // Both numbers name the next line of their side, which is where a continuation starts. A
        // removed row advances the old side only, an added row the new side only.
        if (c == ' ' || c == '-') ++oldLine;
        if (c == ' ' || c == '+') ++newLine;
      } else {
        // A header line that would pass the byte limit is left out, but it is still checked for
        // the binary marks below.
        if (fileHeader.size() + n <= kChunkMaxBytes) fileHeader += line;
        if (!binary && (HasPrefix(line, "Binary files ") || HasPrefix(line, "GIT binary patch"))) binary = true;
      }
    }
    if (l.eof) break;
  }
  if (auto s = flush(); !s) return s;
  // A patch without hunks, such as one of a binary file or a mode change, is delivered as one
  // chunk holding the header alone. Empty output gives no chunk at all.
  if (!inHunks && !fileHeader.empty()) {
    GitDiffChunk c;
    c.patch = std::move(fileHeader);
    c.binary = binary;
    return handler(std::move(c));
  }
  return {};
}

// ---------------------------------------------------------------- spool

namespace {

// Owns the descriptor and the file behind it. It has no lock of its own: diffFileStream calls it
// with readMu_ held.
class FileSpool : public diffSpool {
 public:
  FileSpool(int fd, std::string name, std::shared_ptr<spoolMeter> meter)
      : fd_(fd), name_(std::move(name)), meter_(std::move(meter)) {}
  ~FileSpool() override { Close(); }

  core::Result<uint64_t> Append(std::string_view text) override {
    if (!fd_.valid()) return core::Fail("diff spool is closed");
    const uint64_t at = end_;
    size_t done = 0;
    // pwrite may write less than asked or be interrupted, so the loop goes on from what is done.
    while (done < text.size()) {
      ssize_t w = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(at + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::Error::Errno("write", name_, errno));
      }
      done += static_cast<size_t>(w);
    }
    // The end moves only after the whole text is written. A failed write leaves both end_ and the
    // meter unchanged, and the next append would start at the same offset.
    end_ += text.size();
    if (meter_) meter_->Add(text.size());
    return at;
  }

  core::Result<std::string> ReadAt(uint64_t offset, uint64_t length) override {
    if (!fd_.valid()) return core::Fail(core::Error::Errno("read", name_, EBADF));
    std::string out(length, '\0');
    size_t done = 0;
    while (done < length) {
      ssize_t got = ::pread(fd_.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::Error::Errno("read", name_, errno));
      }
      // A read of 0 bytes means the file is shorter than the index says; without this check the
      // loop would never end.
      if (got == 0) return core::Fail("read " + name_ + ": unexpected end of spool");
      done += static_cast<size_t>(got);
    }
    return out;
  }

  void Close() override {
    // The destructor calls Close again after an explicit one. This check keeps the file from being
    // unlinked twice and its bytes from being taken off the meter twice.
    if (!fd_.valid()) return;
    fd_.reset();
    ::unlink(name_.c_str());
    if (meter_) meter_->Sub(end_);
  }

 private:
  core::UniqueFd fd_;
  std::string name_;
  std::shared_ptr<spoolMeter> meter_;
  // The bytes written so far, which is also the offset of the next append.
  uint64_t end_ = 0;
};

}  // namespace

core::Result<std::unique_ptr<diffSpool>> createFileSpool(std::shared_ptr<spoolMeter> meter) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  std::string name = joinPath(dir, "quillmar-diff-XXXXXX.patch");
  // mkostemps writes the name it chose into its argument, so it needs a writable buffer that ends
  // in a null. The 6 passed to it is the length of ".patch", which follows the X's.
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // The file is made with mode 0600, close-on-exec from the start so that no
  // child started meanwhile inherits it.
  int fd = ::mkostemps(buf.data(), 6, O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::Errno("open", name, errno));
  return std::unique_ptr<diffSpool>(new FileSpool(fd, std::string(buf.data()), std::move(meter)));
}

// ---------------------------------------------------------------- file streams

core::Status diffFileStream::writeSpool(GitDiffChunk& chunk) {
  if (!spool_) return core::Fail("diff spool is closed");
  auto at = spool_->Append(chunk.patch);
  if (!at) return core::Fail(at.error());
  diffChunkIndex idx;
  idx.offset = *at;
  idx.length = chunk.patch.size();
  // The index keeps the figures only, without a buffer for the text: the
  // text is lent out while they are copied.
  std::string patch = std::move(chunk.patch);
  // A moved-from string has no specified value, so it is emptied before the copy.
  chunk.patch = std::string();
  idx.chunk = chunk;
  chunk.patch = std::move(patch);
  // The entry is added only after the append succeeded. The size of indices_ is thus the cursor of
  // the next chunk not yet delivered.
  indices_.push_back(std::move(idx));
  return {};
}

core::Result<GitDiffChunk> diffFileStream::readSpool(size_t index) {
  if (!spool_) return core::Fail("diff spool is closed");
  // The index must be below the size of indices_; read checks this before it calls.
  const diffChunkIndex& idx = indices_[index];
  auto text = spool_->ReadAt(idx.offset, idx.length);
  if (!text) return core::Fail(text.error());
  GitDiffChunk c = idx.chunk;
  c.patch = std::move(*text);
  return c;
}

// With two chunks delivered, cursors 0 and 1 come from the spool, 2 waits for the producer and 3
// is refused. The lock is held during the wait, so reads of one stream run one after another.
core::Result<GitDiffReadOutput> diffFileStream::read(const core::Context& ctx, uint64_t cursor) {
  std::lock_guard lk(readMu_);
  auto answer = [cursor](GitDiffChunk c) {
    GitDiffReadOutput out;
    out.chunk = std::move(c);
    out.nextCursor = std::to_string(cursor + 1);
    return out;
  };
  auto complete = [] {
    GitDiffReadOutput out;
    out.complete = true;
    return out;
  };
  if (cursor < indices_.size()) {
    auto c = readSpool(static_cast<size_t>(cursor));
    if (!c) return core::Fail(c.error());
    return answer(std::move(*c));
  }
  // This comes before the check for a cursor ahead of the stream, so that every cursor from the
  // lost chunk on gets the spool's error.
  if (spoolFailed_) return core::Fail(err_);
  if (cursor > indices_.size())
    return core::Fail("diff file cursor " + std::to_string(cursor) + " is ahead of the stream");
  // Only the cursor right after the last delivered chunk is left here. The remembered end answers
  // it again without waiting on the queue.
  if (done_) {
    if (err_) return core::Fail(err_);
    return complete();
  }
  diffChunkResult r;
  switch (next_->Receive(ctx, r)) {
    // The reader gave up, but the stream is unchanged; the same cursor can be read again.
    case chunkQueue::Got::Ended: return core::Fail(ctx.Err());
    case chunkQueue::Got::Closed: done_ = true; return complete();
    case chunkQueue::Got::Value: break;
  }
  if (r.done) {
    done_ = true;
    err_ = r.err;
    if (err_) return core::Fail(err_);
    return complete();
  }
  if (!r.chunk) return core::Fail("diff stream returned an empty chunk");
  // The one copy of the text goes to the spool and then to the answer.
  GitDiffChunk chunk = std::move(*r.chunk);
  // The chunk has left the queue and cannot be received twice, so it is stored before it is
  // answered.
  if (auto s = writeSpool(chunk); !s) {
    done_ = true;
    spoolFailed_ = true;
    err_ = s.error();
    return core::Fail(err_);
  }
  return answer(std::move(chunk));
}

// Takes the lock that a waiting read holds, so the producer has to be stopped first. Later reads
// of delivered chunks fail because the spool is gone.
void diffFileStream::close() {
  std::lock_guard lk(readMu_);
  if (spool_) {
    spool_->Close();
    spool_.reset();
  }
}

// ---------------------------------------------------------------- producers

std::vector<std::string> diffSession::trackedDiffArgs(const std::string& file) const {
  std::vector<std::string> args = {"diff", "--relative", "--no-ext-diff", "--no-color", "--no-renames", "--unified=3"};
  // "staged" compares the index with HEAD, "uncommitted" the work tree with HEAD, and "unstaged",
  // which adds no argument, the work tree with the index.
  if (scope == "staged") args.push_back("--cached");
  // Without a HEAD commit the tracked side is the index against the empty
  // tree, as the manifest lists it.
  else if (scope == "uncommitted") args.push_back(hasHead ? "HEAD" : "--cached");
  // After "--" git takes the name as a path, even if it looks like a revision.
  args.push_back("--");
  args.push_back(file);
  return args;
}

bool diffSession::noIndexWhenTracked(const std::string& file) const {
  struct stat st {};
  // Without HEAD the index form would miss edits not yet staged, while a comparison with /dev/null
  // shows the whole text in the work tree. A file gone from there has only its index side left to
  // show.
  return scope == "uncommitted" && !hasHead && ::stat(joinPath(path, file).c_str(), &st) == 0;
}

std::pair<std::vector<std::string>, bool> diffSession::diffFileArgs(const core::Context& ctx, const std::string& file) {
  // In "uncommitted" a file removed from the index since HEAD (git rm, the
  // old side of git mv) is still tracked: its patch is its deletion.
  const bool untracked = scope != "staged" && !isTrackedFile(ctx, path, file, scope == "uncommitted" && hasHead);
  if (untracked || noIndexWhenTracked(file)) {
    return {{"diff", "--no-index", "--no-ext-diff", "--no-color", "--unified=3", "--", "/dev/null", file}, true};
  }
  return {trackedDiffArgs(file), false};
}

void produceDiffChunks(std::shared_ptr<diffSession> s, core::Context ctx, std::string file,
                       std::shared_ptr<chunkQueue> next) {
  // Every way out passes through here. When the context has ended the send fails, and closing the
  // queue is then what wakes a waiting reader.
  auto finish = [&](core::Error err) {
    diffChunkResult last;
    last.err = std::move(err);
    last.done = true;
    (void)next->Send(ctx, std::move(last));
    next->Close();
  };
  // Whether the file is tracked takes git a read of the whole HEAD tree; the
  // diff a tracked file gets starts beside that check and is dropped, unread,
  // when the file turns out to need the other form.
  std::unique_ptr<gitOutputStream> early;
  const std::vector<std::string> tracked = s->trackedDiffArgs(file);
  // For "staged" diffFileArgs does not ask whether the file is tracked, so there is no check to
  // run beside.
  if (s->scope != "staged" && !s->noIndexWhenTracked(file)) {
    // A failed early start is not reported; the start below tries again and reports its own
    // failure.
    if (auto started = gitOutputStream::Start(ctx, {s->path, tracked, true})) early = std::move(*started);
  }
  auto [args, noIndex] = s->diffFileArgs(ctx, file);
  if (early && args != tracked) {
    // Killed before it is waited for, because nobody reads its output.
    early->Kill();
    (void)early->Finish();
    early.reset();
  }
  if (!early) {
    auto started = gitOutputStream::Start(ctx, {s->path, args, true});
    if (!started) return finish(started.error());
    early = std::move(*started);
  }
  gitOutputStream& git = *early;
  BufferedReader reader(git, 65536);
  bool sent = false;
  core::Status parsed = parseDiffChunks(reader, [&](GitDiffChunk c) -> core::Status {
    diffChunkResult r;
    r.chunk = std::move(c);
    sent = true;
    return next->Send(ctx, std::move(r));
  });
  // The cutter stopped before the end of the output, so git may still be writing to a pipe that is
  // no longer read.
  if (!parsed) git.Kill();
  core::Status waited = git.Finish();
  // Exit code 1 of the no-index form says the files differ, but only when
  // git gave a patch or no error: "Could not access" also exits with 1.
  const bool differ = noIndex && git.ExitCode() == 1 && (sent || git.Stderr().String().empty());
  core::Error outcome;
  // The cutter's error comes first, since a killed git also fails and its exit status would hide
  // the cause.
  if (!parsed) outcome = parsed.error();
  else if (!waited && !differ) outcome = waited.error();
  finish(std::move(outcome));
}

core::Result<std::shared_ptr<diffFileStream>> diffSession::fileStream(const std::string& file) {
  // Held for the whole call, so two requests for one file share a stream, and no stream is added
  // once closeDiffSession has set closed.
  std::lock_guard lk(filesMu);
  if (closed) return core::Fail("diff session " + core::GoQuote(id) + " is closed");
  if (auto it = files.find(file); it != files.end()) {
    it->second.lastUse = ++fileUseClock;
    return it->second.stream;
  }
  if (files.size() >= kMaxFileStreams) {
    // The smallest use number belongs to the file asked for longest ago. With 32 files open,
    // asking for another one ends that stream.
    auto lru = files.begin();
    for (auto it = files.begin(); it != files.end(); ++it)
      if (it->second.lastUse < lru->second.lastUse) lru = it;
    openFileStream old = std::move(lru->second);
    files.erase(lru);
    // Ending the producer first releases a read waiting on it.
    old.stop();
    old.stream->close();
  }
  auto spool = createFileSpool(spoolBytes);
  if (!spool) return core::Fail(spool.error());
  auto next = std::make_shared<chunkQueue>();
  auto stream = std::make_shared<diffFileStream>(next, std::move(*spool));
  // A child of the session's context: canceling the session ends every producer, while stop ends
  // this one only.
  auto [streamCtx, stop] = core::WithCancel(ctx);
  files.emplace(file, openFileStream{stream, stop, ++fileUseClock});
  // The task holds the session by a shared pointer, so it stays alive until the producer returns,
  // even after it has left the registry.
  core::Go([self = shared_from_this(), streamCtx = streamCtx, file, next] {
    produceDiffChunks(self, streamCtx, file, next);
  });
  return stream;
}

}  // namespace quillmar::workspace::git
