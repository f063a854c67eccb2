/*
 * Checks how the text of a git diff is cut into bounded chunks and how those chunks are then
 * handed to a reader by cursor. The first tests run patch strings through parseDiffChunks and
 * compare chunk text and counts. The later ones put a Producer thread behind a chunkQueue and read
 * through a diffFileStream, with a MemorySpool keeping delivered chunks for repeated reads. A send
 * blocks until a reader takes the value, so a producer whose values are not all read must have its
 * session canceled before it is joined. The last test checks that hand-over on its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/wait.h"
#include "workspace/git/diff.h"

using namespace quillmar;
using namespace quillmar::workspace::git;
using namespace std::chrono_literals;

namespace {

// Expected at the top of every chunk cut from this file, so that each one is a patch that stands
// alone.
const std::string kHeader =
    "diff --git a/f.txt b/f.txt\n"
    "index 1111111..2222222 100644\n"
    "--- a/f.txt\n"
    "+++ b/f.txt\n";

// Returns the chunks in the order the parser hands them over. A parse error fails the test but
// does not stop it, so the caller still gets the chunks cut before the error.
std::vector<GitDiffChunk> Cut(const std::string& patch, size_t readSize = 65536) {
  StringSource src(patch, readSize);
  BufferedReader r(src, 65536);
  std::vector<GitDiffChunk> out;
  auto s = parseDiffChunks(r, [&](GitDiffChunk c) -> core::Status {
    out.push_back(std::move(c));
    return {};
  });
  EXPECT_TRUE(s) << s.error().text();
  return out;
}

// Row i of a made-up hunk: context, deletion and addition in turn.
std::string Row(int i) {
  switch (i % 3) {
    case 0: return " same " + std::to_string(i) + "\n";
    case 1: return "-old " + std::to_string(i) + "\n";
    default: return "+new " + std::to_string(i) + "\n";
  }
}

TEST(GitDiffChunks, SplitHunkGetsMadeUpHeaders) {
  // Rows 0 to 999 hold 334 context lines, 333 deletions and 333 additions, so each side has 334 +
  // 333 = 667 lines, as the header says.
  std::string patch = kHeader + "@@ -1,667 +1,667 @@ int main()\n";
  for (int i = 0; i < 1000; ++i) patch += Row(i);
  // Read in odd pieces: lines cross buffer fills.
  auto chunks = Cut(patch, 4093);
  ASSERT_EQ(chunks.size(), 3u);
  // Chunk k holds the rows from bounds[k] up to bounds[k + 1]: two full chunks of 400 rows and the
  // remaining 200.
  const int bounds[] = {0, 400, 800, 1000};
  int64_t oldLine = 1, newLine = 1;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const GitDiffChunk& c = chunks[k];
    int64_t oldCount = 0, newCount = 0, adds = 0, dels = 0;
    std::string body;
    for (int i = bounds[k]; i < bounds[k + 1]; ++i) {
      body += Row(i);
      // A context row counts on both sides, a deletion only on the old one and an addition only on
      // the new one.
      if (i % 3 != 2) ++oldCount;
      if (i % 3 != 1) ++newCount;
      if (i % 3 == 2) ++adds;
      if (i % 3 == 1) ++dels;
    }
    std::string want = kHeader;
    // The first chunk keeps git's own header, with the counts of the whole hunk. Later ones get a
    // header for their own rows: chunk 0 uses up 267 lines on each side, so chunk 1 starts with
    // "@@ -268,267 +268,266 @@" and chunk 2 with "@@ -535,133 +534,134 @@", each followed by the
    // section text.
    if (k == 0) {
      want += "@@ -1,667 +1,667 @@ int main()\n";
    } else {
      want += "@@ -" + std::to_string(oldLine) + "," + std::to_string(oldCount) + " +" + std::to_string(newLine) + "," +
              std::to_string(newCount) + " @@ int main()\n";
    }
    want += body;
    EXPECT_EQ(c.patch, want);
    EXPECT_EQ(c.rows, bounds[k + 1] - bounds[k]);
    EXPECT_EQ(c.additions, adds);
    EXPECT_EQ(c.deletions, dels);
    EXPECT_EQ(c.hunks, 1);
    EXPECT_FALSE(c.binary);
    EXPECT_EQ(c.truncatedLines, 0);
    oldLine += oldCount;
    newLine += newCount;
  }
}

TEST(GitDiffChunks, TwoHunksShareAChunk) {
  const std::string body =
      "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"
      "@@ -10,1 +10,2 @@ section\n-x\n+y\n+z\n"
      "\\ No newline at end of file\n";
  auto chunks = Cut(kHeader + body);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].patch, kHeader + body);
  EXPECT_EQ(chunks[0].hunks, 2);
  // The rows are a, b, c, x, y and z. The hunk headers and the "No newline" line stay in the patch
  // but are not counted.
  EXPECT_EQ(chunks[0].rows, 6);
  EXPECT_EQ(chunks[0].additions, 3);
  EXPECT_EQ(chunks[0].deletions, 2);
}

TEST(GitDiffChunks, LongLineBecomesMarker) {
  std::string patch = kHeader + "@@ -1,410 +1,410 @@ s\n";
  // These 399 rows and the long deletion fill the first chunk to 400 rows, which leaves the five "
  // d" rows for the second.
  for (int i = 0; i < 399; ++i) patch += " c\n";
  patch += "-" + std::string(39999, 'q') + "\n";  // 40000 bytes and its line end
  for (int i = 0; i < 5; ++i) patch += " d\n";
  auto chunks = Cut(patch);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].rows, 400);
  EXPECT_EQ(chunks[0].truncatedLines, 1);
  EXPECT_EQ(chunks[0].deletions, 1);
  // The marker keeps the leading "-", so the row still counts as a deletion, and its byte count
  // includes the line end: 1 + 39999 + 1 = 40001.
  EXPECT_NE(chunks[0].patch.find("\n-[line omitted: 40001 bytes]\n"), std::string::npos);
  EXPECT_EQ(chunks[0].patch.find("qqqq"), std::string::npos);
  // The marker still moved the old side on by one line.
  EXPECT_EQ(chunks[1].patch, kHeader + "@@ -401,5 +400,5 @@ s\n" + std::string(" d\n") + " d\n d\n d\n d\n");
}

// A file without hunks still yields one chunk that carries its whole text with no rows, so binary
// and mode changes are not lost.
TEST(GitDiffChunks, HeaderOnlyChunks) {
  struct Case {
    const char* name;
    std::string patch;
    bool binary;
  };
  const Case cases[] = {
      {"binary", "diff --git a/b.png b/b.png\nindex 1..2 100644\nBinary files a/b.png and b/b.png differ\n", true},
      {"binary patch", "diff --git a/b.bin b/b.bin\nindex 1..2\nGIT binary patch\nliteral 3\n", true},
      {"mode only", "diff --git a/s.sh b/s.sh\nold mode 100644\nnew mode 100755\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = Cut(c.patch);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].patch, c.patch);
    EXPECT_EQ(chunks[0].binary, c.binary);
    EXPECT_EQ(chunks[0].rows, 0);
    EXPECT_EQ(chunks[0].hunks, 0);
  }
  // Empty input gives no chunk at all, not an empty one.
  EXPECT_TRUE(Cut("").empty());
}

TEST(GitDiffChunks, SizeBound) {
  // 700 rows of 1000 bytes make the byte limit cut before the row limit does, which the strict
  // check on c.rows confirms.
  std::string patch = kHeader + "@@ -1,700 +1,0 @@\n";
  const std::string line = "-" + std::string(998, 'w') + "\n";  // 1000 bytes
  for (int i = 0; i < 700; ++i) patch += line;
  auto chunks = Cut(patch);
  ASSERT_GT(chunks.size(), 2u);
  int64_t rows = 0;
  for (size_t k = 0; k < chunks.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& c = chunks[k];
    rows += c.rows;
    EXPECT_LE(c.patch.size() + kChunkSlack, kChunkMaxBytes + 128);
    EXPECT_LT(c.rows, kChunkMaxRows);
    // Full: one more line would have passed the bound.
    if (k + 1 < chunks.size()) {
      // Together with the upper bound this keeps the size of a full chunk, slack included, within
      // a window of about one line. The last chunk is exempt because it holds whatever is left.
      EXPECT_GT(c.patch.size() + line.size() + kChunkSlack, kChunkMaxBytes - 64);
    }
  }
  // No row is lost or repeated at a cut.
  EXPECT_EQ(rows, 700);
}

TEST(GitDiffChunks, OverLongHeaderTrimmed) {
  std::string header = "diff --git a/x b/x\n";
  const std::string extra = "x" + std::string(998, 'h') + "\n";
  // About 300 KB of header lines, more than one chunk may hold.
  for (int i = 0; i < 300; ++i) header += extra;
  const std::string patch = header + "@@ -1 +1 @@\n-a\n+b\n";
  auto chunks = Cut(patch);
  ASSERT_FALSE(chunks.empty());
  const std::string& first = chunks[0].patch;
  size_t hunkAt = first.find("@@ -1 +1 @@\n");
  ASSERT_NE(hunkAt, std::string::npos);
  EXPECT_LE(hunkAt, kChunkMaxBytes);
  // Trimming drops no more than it must: another 1000-byte header line would not have fitted. The
  // comparison below shows that the kept part is the start of the header.
  EXPECT_GT(hunkAt, kChunkMaxBytes - extra.size());
  EXPECT_EQ(first.substr(0, hunkAt), header.substr(0, hunkAt));
  // Summed over all chunks, since a header that fills the first one may push rows into the next.
  int64_t rows = 0;
  for (const auto& c : chunks) rows += c.rows;
  EXPECT_EQ(rows, 2);
}

TEST(GitDiffChunks, HandlerErrorStops) {
  // 900 short rows would make several chunks, so a single call shows that parsing ended at the
  // first failure, whose error comes back unchanged.
  std::string patch = kHeader + "@@ -1,900 +1,900 @@\n";
  for (int i = 0; i < 900; ++i) patch += " x\n";
  StringSource src(patch);
  BufferedReader r(src);
  int calls = 0;
  auto s = parseDiffChunks(r, [&](GitDiffChunk) -> core::Status {
    ++calls;
    return core::Fail("stop");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "stop");
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------- file streams

class MemorySpool : public diffSpool {
 public:
  // failAppend is the zero-based number of the one append that fails. The default -1 matches none.
  explicit MemorySpool(int failAppend = -1) : failAppend_(failAppend) {}
  core::Result<uint64_t> Append(std::string_view text) override {
    // The count also moves on when the append fails, so later appends work again. An error that
    // persists therefore comes from the stream and not from this spool.
    if (appends_++ == failAppend_) return core::Fail("write spool: no space left on device");
    uint64_t at = data_.size();
    data_ += text;
    return at;
  }
  core::Result<std::string> ReadAt(uint64_t offset, uint64_t length) override {
    if (closed_) return core::Fail("read spool: file already closed");
    return data_.substr(offset, length);
  }
  void Close() override { closed_ = true; }

 private:
  int failAppend_;
  int appends_ = 0;
  bool closed_ = false;
  std::string data_;
};

GitDiffChunk Chunk(const std::string& text, int64_t rows) {
  GitDiffChunk c;
  c.patch = text;
  c.rows = rows;
  return c;
}

// A producer on a thread of its own feeding a stream through its queue.
struct Producer {
  std::shared_ptr<chunkQueue> queue = std::make_shared<chunkQueue>();
  // Governs the sends only. Reads take their own context, so a read can time out without ending
  // the producer.
  std::pair<core::Context, core::CancelFunc> session = core::WithCancel(core::Context());
  std::thread thread;
  std::atomic<pid_t> id{0};  // the thread's, once it runs
  // Has no lock, so look at it only while the thread is known to be blocked or after it is joined.
  std::vector<core::Status> sent;

  // Call at most once, since assigning to a running std::thread ends the process. The thread stops
  // at the first refused send and closes the queue in either case.
  void Run(std::vector<diffChunkResult> results) {
    thread = std::thread([this, results = std::move(results)]() mutable {
      id = testsupport::ThreadId();
      for (auto& r : results) {
        sent.push_back(queue->Send(session.first, std::move(r)));
        if (!sent.back()) break;
      }
      queue->Close();
    });
  }
  ~Producer() {
    // Cancel first: the thread may be blocked in Send with no reader left, and the join would then
    // never return.
    session.second();
    if (thread.joinable()) thread.join();
  }
};

diffChunkResult Of(GitDiffChunk c) {
  diffChunkResult r;
  r.chunk = std::move(c);
  return r;
}

// The last result of a stream: a plain end without an error, a failed one with it.
diffChunkResult Final(core::Error err = {}) {
  diffChunkResult r;
  r.err = std::move(err);
  r.done = true;
  return r;
}

TEST(GitDiffFileStream, ReadsAgainFromTheSpool) {
  Producer p;
  p.Run({Of(Chunk("one\n", 1)), Of(Chunk("two\n", 2)), Final()});
  diffFileStream s(p.queue, std::make_unique<MemorySpool>());
  core::Context ctx;

  auto first = s.read(ctx, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chunk->patch, "one\n");
  EXPECT_EQ(first->nextCursor, "1");
  // The queue has already given this chunk away, so the repeat has to come from the spool, with
  // its row count intact.
  auto again = s.read(ctx, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chunk->patch, "one\n");
  EXPECT_EQ(again->chunk->rows, 1);

  // One chunk has been read, so 1 is the furthest valid cursor. The refusal must not use up chunk
  // 1, which the next read still gets.
  auto ahead = s.read(ctx, 5);
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().text(), "diff file cursor 5 is ahead of the stream");

  auto second = s.read(ctx, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->chunk->patch, "two\n");
  EXPECT_EQ(second->nextCursor, "2");
  // The end was sent only once, so the second round shows that the stream remembers it.
  for (int i = 0; i < 2; ++i) {
    auto end = s.read(ctx, 2);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->complete);
    EXPECT_FALSE(end->chunk);
    EXPECT_EQ(end->nextCursor, "");
  }
}

TEST(GitDiffFileStream, FinalErrorStays) {
  Producer p;
  p.Run({Of(Chunk("one\n", 1)), Final(core::Error::New("git diff -- f: fatal: bad revision 'HEAD'"))});
  diffFileStream s(p.queue, std::make_unique<MemorySpool>());
  ASSERT_TRUE(s.read(core::Context(), 0));
  // The error passes through the queue once and must be given again on a repeated read.
  for (int i = 0; i < 2; ++i) {
    auto r = s.read(core::Context(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "git diff -- f: fatal: bad revision 'HEAD'");
  }
}

TEST(GitDiffFileStream, DeadlineKeepsThePlace) {
  Producer p;
  diffFileStream s(p.queue, std::make_unique<MemorySpool>());
  // No producer runs yet, so only the deadline can end this read. The later read at the same
  // cursor then gets the first chunk.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 50ms);
  auto r = s.read(ctx, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded()));
  p.Run({Of(Chunk("late\n", 1)), Final()});
  auto later = s.read(core::Context(), 0);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->chunk->patch, "late\n");
}

TEST(GitDiffFileStream, EmptyResultIsAnError) {
  Producer p;
  // This result has neither a chunk, nor an error, nor the done mark.
  p.Run({diffChunkResult{}});
  diffFileStream s(p.queue, std::make_unique<MemorySpool>());
  auto r = s.read(core::Context(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "diff stream returned an empty chunk");
}

TEST(GitDiffFileStream, SpoolWriteFailureIsSticky) {
  Producer p;
  p.Run({Of(Chunk("zero\n", 1)), Of(Chunk("one\n", 1)), Of(Chunk("two\n", 1)), Final()});
  // The second write (chunk 1) fails.
  diffFileStream s(p.queue, std::make_unique<MemorySpool>(1));
  core::Context ctx;
  auto zero = s.read(ctx, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->chunk->patch, "zero\n");

  auto lost = s.read(ctx, 1);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "write spool: no space left on device");
  // Reads at and past the lost chunk keep failing; chunk 2 is never passed
  // off as chunk 1.
  for (uint64_t cursor : {1, 1, 2, 7}) {
    auto r = s.read(ctx, cursor);
    ASSERT_FALSE(r) << cursor;
    EXPECT_EQ(r.error().text(), "write spool: no space left on device") << cursor;
  }
  // Chunk 0 was stored before the failure and can still be read.
  auto again = s.read(ctx, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chunk->patch, "zero\n");

  // The producer is left waiting with chunk 2 until its session ends.
  EXPECT_TRUE(testsupport::EventuallyAsleep(p.id));
  // The sends of chunks 0 and 1 have returned. The one for chunk 2 is still blocked and has added
  // nothing yet.
  EXPECT_EQ(p.sent.size(), 2u);
  p.session.second();
  p.thread.join();
  // Canceling makes the third send return an error, which is recorded before the loop stops, so
  // the final result is never sent.
  ASSERT_EQ(p.sent.size(), 3u);
  EXPECT_FALSE(p.sent[2]);
}

TEST(GitDiffFileStream, CloseReleasesAndRefusesSpoolReads) {
  Producer p;
  p.Run({Of(Chunk("zero\n", 1)), Final()});
  diffFileStream s(p.queue, std::make_unique<MemorySpool>());
  ASSERT_TRUE(s.read(core::Context(), 0));
  s.close();
  // Chunk 0 was delivered before, so this read needs the spool, which refuses once closed. The
  // producer still waits with its final result until its destructor cancels the session.
  EXPECT_FALSE(s.read(core::Context(), 0));
}

TEST(GitRendezvous, SenderWaitsForReader) {
  Rendezvous<int> q;
  auto [session, cancel] = core::WithCancel(core::Context());
  std::atomic<bool> delivered{false};
  std::atomic<pid_t> sender{0};
  std::thread t([&] {
    sender = testsupport::ThreadId();
    EXPECT_TRUE(q.Send(session, 7));
    delivered = true;
    auto s = q.Send(session, 8);  // nobody takes it
    EXPECT_FALSE(s);
    EXPECT_TRUE(s.error().Is(core::ErrCanceled()));
  });
  EXPECT_TRUE(testsupport::EventuallyAsleep(sender));
  // The sender is asleep inside Send, which shows that it does not return before a reader takes
  // the value.
  EXPECT_FALSE(delivered);
  int v = 0;
  ASSERT_EQ(q.Receive(core::Context(), v), Rendezvous<int>::Got::Value);
  EXPECT_EQ(v, 7);
  // The second value waits for a reader until the session ends.
  EXPECT_TRUE(testsupport::Eventually([&] { return delivered && testsupport::Asleep(sender); }));
  cancel();
  t.join();
  // The withdrawn value is not left behind for a later reader.
  auto [reader, stop] = core::WithTimeout(core::Context(), 20ms);
  // Ended means that the reader's own 20 ms ran out. Had the 8 stayed behind, this would be Value.
  EXPECT_EQ(q.Receive(reader, v), Rendezvous<int>::Got::Ended);
  // A later hand-over still waits for its reader and completes.
  std::thread again([&] { EXPECT_TRUE(q.Send(core::Context(), 9)); });
  ASSERT_EQ(q.Receive(core::Context(), v), Rendezvous<int>::Got::Value);
  EXPECT_EQ(v, 9);
  again.join();
  q.Close();
  // A closed queue reports Closed, which a reader can tell from its own context ending.
  EXPECT_EQ(q.Receive(core::Context(), v), Rendezvous<int>::Got::Closed);
}

}  // namespace
