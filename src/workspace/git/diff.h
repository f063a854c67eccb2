// The inside of diff snapshots: sessions with their manifest producer,
// totals task and per-file chunk streams, the one-slot queues between
// producers and readers, the spool files and the chunk cutter. Only the git
// area and its tests include this.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "workspace/git/records.h"
#include "workspace/git/runner.h"

namespace quillmar::workspace::git {

// ---------------------------------------------------------------- file names and checks

// Go's path.Clean: one separator, no "." elements, ".." resolved lexically.
std::string cleanPath(std::string_view p);

// Checks a file text a client sent: not empty, not an option, relative, not
// escaping the work tree.
core::Status validateRepoFile(const std::string& dir, const std::string& file);

struct FileContents {
  std::string oldText;
  std::string newText;
  bool found = false;
};

// The largest before or after text read (a text of exactly this size is kept).
inline constexpr size_t kMaxContentBytes = size_t{4} << 20;

// The before and after texts of one file, as chosen by the flags.
FileContents diffFileContents(const core::Context& ctx, const GitDiffFileParams& p);

// ---------------------------------------------------------------- one-slot queue

// An unbuffered queue between one producer and its readers: Send waits until
// a reader takes the value or the sender's context ends; Receive waits until
// a value comes, the queue closes or the reader's context ends.
template <class T>
class Rendezvous {
 public:
  enum class Got { Value, Closed, Ended };

  core::Status Send(const core::Context& ctx, T v) {
    std::unique_lock lk(mu_);
    if (!core::WaitUntil(ctx, cv_, lk, [&] { return !slot_.has_value(); })) return core::Fail(ctx.Err());
    slot_ = std::move(v);
    const uint64_t mine = ++sent_;
    cv_.notify_all();
    if (core::WaitUntil(ctx, cv_, lk, [&] { return taken_ >= mine; })) return {};
    // The sender gave up before anyone took the value: withdraw it, so that
    // the next value is counted as if this one was never sent.
    slot_.reset();
    --sent_;
    cv_.notify_all();
    return core::Fail(ctx.Err());
  }

  Got Receive(const core::Context& ctx, T& out) {
    std::unique_lock lk(mu_);
    if (!core::WaitUntil(ctx, cv_, lk, [&] { return slot_.has_value() || closed_; })) return Got::Ended;
    if (!slot_) return Got::Closed;
    out = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return Got::Value;
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool closed_ = false;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
};

// ---------------------------------------------------------------- scopes, cursors, manifest lines

inline constexpr size_t kDiffPageSize = 100;
inline constexpr std::chrono::milliseconds kDiffStatsDelay{250};

// "" is "uncommitted"; "uncommitted", "staged" and "unstaged" are kept.
core::Result<std::string> normalizeDiffScope(std::string_view scope);
// "" is 0; else a decimal integer of at least 0.
core::Result<uint64_t> parseDiffCursor(std::string_view cursor);
// The records of `git diff --name-status -z`, fed one at a time: a status
// ("M", "R100"), then its path, or for a rename or copy the former path and
// the path. Feed answers the entry its last record completes.
class nameStatusRecords {
 public:
  std::optional<GitDiffFileSummary> Feed(std::string_view record);

 private:
  std::string status_;
  std::vector<std::string> paths_;
};

// Whether git tracks file in dir: it is in the index or, with head, was
// removed from the index since HEAD ("git rm", the old side of "git mv").
bool isTrackedFile(const core::Context& ctx, const std::string& dir, const std::string& file, bool head);

// ---------------------------------------------------------------- chunks

inline constexpr int64_t kChunkMaxRows = 400;
inline constexpr size_t kChunkMaxBytes = 262144;
inline constexpr size_t kChunkSlack = 128;
inline constexpr size_t kChunkLineCap = 32768;

struct HunkHeader {
  int64_t oldStart = 0;
  int64_t newStart = 0;
  std::string section;  // what follows the second "@@", leading blank included
};

// "@@ -a[,b] +c[,d] @@section" (the line without its line end).
std::optional<HunkHeader> parseDiffHunkHeader(std::string_view line);

struct diffSegment {
  bool synthesizeHeader = false;
  bool leadingOpen = false;
  std::string header;
  int64_t oldStart = 0;
  int64_t newStart = 0;
  int64_t oldCount = 0;
  int64_t newCount = 0;
  int64_t hunks = 0;
  int64_t rows = 0;
  int64_t additions = 0;
  int64_t deletions = 0;
  int64_t truncatedLines = 0;
  std::string body;
};

void addDiffSegmentLine(diffSegment& seg, std::string_view line, bool truncated);

// Cuts a patch of one file into chunks of at most 400 rows and about
// 256 KiB, each beginning with the file header (and a made-up hunk header
// when it starts inside a hunk). A handler error stops the cutting.
using ChunkHandler = std::function<core::Status(GitDiffChunk chunk)>;
core::Status parseDiffChunks(BufferedReader& r, const ChunkHandler& handler);

// ---------------------------------------------------------------- spool

// Where delivered chunks are kept for reading again.
class diffSpool {
 public:
  virtual ~diffSpool() = default;
  // Appends text; returns the offset where it begins.
  virtual core::Result<uint64_t> Append(std::string_view text) = 0;
  virtual core::Result<std::string> ReadAt(uint64_t offset, uint64_t length) = 0;
  // Closes and deletes the spool.
  virtual void Close() = 0;
};

// Counts the bytes of live spool files: a session's meter adds to the
// registry's, and a closed spool takes its bytes back off both.
struct spoolMeter {
  explicit spoolMeter(std::shared_ptr<spoolMeter> up = nullptr) : parent(std::move(up)) {}
  void Add(uint64_t n) {
    for (spoolMeter* m = this; m; m = m->parent.get()) m->bytes += n;
  }
  void Sub(uint64_t n) {
    for (spoolMeter* m = this; m; m = m->parent.get()) m->bytes -= n;
  }
  std::atomic<uint64_t> bytes{0};
  const std::shared_ptr<spoolMeter> parent;
};

// A spool file "quillmar-diff-XXXXXX.patch" of mode 0600 in $TMPDIR (else
// the system default), written at its end and read with pread; its size is
// counted on meter when there is one.
core::Result<std::unique_ptr<diffSpool>> createFileSpool(std::shared_ptr<spoolMeter> meter = nullptr);

struct diffChunkIndex {
  uint64_t offset = 0;
  uint64_t length = 0;
  GitDiffChunk chunk;  // figures only; the patch lives in the spool
};

struct diffChunkResult {
  std::optional<GitDiffChunk> chunk;
  core::Error err;
  bool done = false;
};

using chunkQueue = Rendezvous<diffChunkResult>;

// The chunks of one file of a session: read by cursor, delivered chunks
// again from the spool.
class diffFileStream {
 public:
  diffFileStream(std::shared_ptr<chunkQueue> next, std::unique_ptr<diffSpool> spool)
      : next_(std::move(next)), spool_(std::move(spool)) {}

  core::Result<GitDiffReadOutput> read(const core::Context& ctx, uint64_t cursor);
  void close();

 private:
  // Appends the chunk's text to the spool and its figures to the index;
  // the chunk keeps its text.
  core::Status writeSpool(GitDiffChunk& chunk);
  core::Result<GitDiffChunk> readSpool(size_t index);

  std::mutex readMu_;
  std::shared_ptr<chunkQueue> next_;
  bool done_ = false;
  core::Error err_;
  // A failed spool write ends the stream: every read at or past the cursor
  // of the lost chunk fails with it, so no chunk is silently skipped.
  bool spoolFailed_ = false;
  std::unique_ptr<diffSpool> spool_;
  std::vector<diffChunkIndex> indices_;
};

// ---------------------------------------------------------------- sessions

struct diffManifestResult {
  std::optional<GitDiffFileSummary> file;
  core::Error err;
  bool done = false;
};

struct diffManifestPage {
  std::vector<GitDiffFileSummary> files;
  std::string nextCursor;
  bool complete = false;
};

class diffManifestStream {
 public:
  explicit diffManifestStream(std::shared_ptr<Rendezvous<diffManifestResult>> next) : next_(std::move(next)) {}
  core::Result<diffManifestPage> readPage(const core::Context& ctx, uint64_t cursor);

 private:
  std::mutex readMu_;
  std::vector<GitDiffFileSummary> entries_;
  std::shared_ptr<Rendezvous<diffManifestResult>> next_;
  bool done_ = false;
  core::Error err_;
};

// At most this many file streams per session; reading one more file closes
// the stream read least recently (its producer ends, its spool goes, and a
// later read of that file starts it afresh from cursor 0).
inline constexpr size_t kMaxFileStreams = 32;

// A file stream of a session with what ends its producer.
struct openFileStream {
  std::shared_ptr<diffFileStream> stream;
  core::CancelFunc stop;
  uint64_t lastUse = 0;
};

struct diffSession : std::enable_shared_from_this<diffSession> {
  std::string id;
  std::string path;
  std::string scope;
  bool hasHead = false;
  core::Context ctx;
  core::CancelFunc cancel;
  core::CancelFunc stopTimer;  // guarded by the registry's lock
  std::shared_ptr<diffManifestStream> manifest;

  uint64_t lastUse = 0;  // guarded by the registry's lock
  int inUse = 0;         // requests working on it; guarded by the registry's lock
  std::shared_ptr<spoolMeter> spoolBytes;

  std::mutex filesMu;
  std::map<std::string, openFileStream> files;
  uint64_t fileUseClock = 0;
  bool closed = false;

  std::mutex statsMu;
  bool statsReady = false;
  GitDiffStats stats;

  std::optional<GitDiffFileSummary> targetSummary(const std::string& file);
  void computeStats();
  std::optional<GitDiffStats> readyStats();
  core::Result<std::shared_ptr<diffFileStream>> fileStream(const std::string& file);
  // The diff arguments of one file and whether they are the no-index form.
  std::pair<std::vector<std::string>, bool> diffFileArgs(const core::Context& ctx, const std::string& file);
  // The diff arguments of one tracked file.
  std::vector<std::string> trackedDiffArgs(const std::string& file) const;
  // Whether a tracked file still gets the no-index form: in "uncommitted"
  // without a HEAD commit, while it exists in the work tree.
  bool noIndexWhenTracked(const std::string& file) const;
};

// Streams the manifest of a session (each entry once, the first command
// to report a path deciding it) into send.
core::Status streamDiffManifest(const core::Context& ctx, const std::string& dir, const std::string& scope,
                                bool hasHead, const std::function<core::Status(GitDiffFileSummary)>& send);

// Runs the chunk producer of one file under ctx (a child of the session's):
// git's patch cut into chunks, each handed over through next, then the final
// result; closes next in every case.
void produceDiffChunks(std::shared_ptr<diffSession> s, core::Context ctx, std::string file,
                       std::shared_ptr<chunkQueue> next);

struct diffRegistry {
  diffRegistry(std::chrono::milliseconds idle, size_t sessions, uint64_t spool)
      : idleTimeout(idle), maxSessions(sessions), maxSpoolBytes(spool) {}
  const std::chrono::milliseconds idleTimeout;
  const size_t maxSessions;
  const uint64_t maxSpoolBytes;
  const std::shared_ptr<spoolMeter> spoolBytes = std::make_shared<spoolMeter>();
  std::mutex diffMu;
  std::map<std::string, std::shared_ptr<diffSession>> diffSessions;
  uint64_t useClock = 0;
};

}  // namespace quillmar::workspace::git
