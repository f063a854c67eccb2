#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/log_time.h"
#include "support/capture.h"

using namespace quillmar::core;
using namespace std::chrono_literals;

namespace {

// Reads the pipe until done holds for what it delivered (or nothing comes
// for 10 s).
template <class Done>
std::string ReadPipeUntil(int fd, Done done) {
  std::string out;
  char buf[65536];
  while (!done(out)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads the pipe until what it delivered ends with the record "msg=last".
std::string DrainPipe(int fd) {
  return ReadPipeUntil(fd, [](const std::string& out) { return out.ends_with("msg=last\n"); });
}

// Reads the pipe until what it delivered holds text.
std::string ReadUntil(int fd, std::string_view text) {
  return ReadPipeUntil(fd, [text](const std::string& out) { return out.find(text) != std::string::npos; });
}

// What the pipe holds now, without waiting.
std::string ReadNow(int fd) {
  std::string out;
  char buf[65536];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A pipe for the log to write to; standard error is the output again once
// it goes.
struct LogPipe {
  int fds[2] = {-1, -1};
  LogPipe() { (void)::pipe(fds); }
  ~LogPipe() {
    log::SetOutput(STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  bool ok() const { return fds[0] >= 0; }
};

}  // namespace

TEST(Log, RecordsThatComeWhileTheWriterLingersLeaveTogetherWithoutWakingIt) {
  LogPipe pipe;
  ASSERT_TRUE(pipe.ok());
  const int* fds = pipe.fds;
  // A linger that never ends by itself: only Flush or a full enough queue
  // ends it.
  constexpr auto kForever = std::chrono::hours(1);
  constexpr size_t kBound = 8192;
  log::SetOutput(fds[1], 1 << 20, kForever);

  // The writer sleeps: the first record wakes it and leaves at once; once
  // it is written the writer lingers.
  log::Info("first");
  ASSERT_TRUE(log::Flush(10s));
  ASSERT_TRUE(ReadUntil(fds[0], "msg=first\n").ends_with("msg=first\n"));
  uint64_t signals = log::WriterSignals();
  for (int i = 0; i < 50; ++i) log::Info("trickle", {{"i", i}});
  EXPECT_EQ(log::WriterSignals(), signals) << "a record woke the lingering writer";
  EXPECT_EQ(ReadNow(fds[0]), "") << "records left before the linger ended";
  // Flush ends the linger: the records leave in order.
  ASSERT_TRUE(log::Flush(10s));
  EXPECT_EQ(log::WriterSignals(), signals + 1);
  std::string out = ReadUntil(fds[0], "msg=trickle i=49\n");
  for (int i = 0, pos = 0; i < 50; ++i) {
    auto at = out.find("level=INFO msg=trickle i=" + std::to_string(i) + "\n", pos);
    ASSERT_NE(at, std::string::npos) << "record " << i << " missing or out of order:\n" << out;
    pos = static_cast<int>(at);
  }

  // A queue past half its bound ends the linger by itself.
  log::SetOutput(fds[1], kBound, kForever);
  log::Info("second");
  ASSERT_TRUE(log::Flush(10s));
  ASSERT_TRUE(ReadUntil(fds[0], "msg=second\n").ends_with("msg=second\n"));
  signals = log::WriterSignals();
  const std::string pad(200, 'x');
  int n = 0;
  while (log::PendingBytes() < kBound / 2 && log::WriterSignals() == signals && n < 1000)
    log::Info("pad", {{"i", n++}, {"pad", pad}});
  EXPECT_EQ(log::WriterSignals(), signals + 1);
  out = ReadUntil(fds[0], "msg=pad i=" + std::to_string(n - 1) + " ");
  EXPECT_NE(out.find("msg=pad i=" + std::to_string(n - 1) + " "), std::string::npos) << "no Flush, yet written";
  EXPECT_EQ(out.find("dropped"), std::string::npos);
}

// An ending signal waits for what the lingering writer holds back, and no
// longer than its bound when the writer cannot finish.
TEST(Log, ASignalsSettleWaitsForTheLingeringRecordsWithinItsBound) {
  LogPipe pipe;
  ASSERT_TRUE(pipe.ok());
  const int* fds = pipe.fds;
  struct {
    std::chrono::milliseconds linger;
    int bound;
    bool written;
  } cases[] = {
      {50ms, 5000, true},          // the linger ends within the bound
      {std::chrono::hours(1), 20, false},  // it never ends: the bound does
  };
  for (const auto& c : cases) {
    log::SetOutput(fds[1], 1 << 20, c.linger);
    log::Info("first");
    ASSERT_TRUE(log::Flush(10s));
    ASSERT_TRUE(ReadUntil(fds[0], "msg=first\n").ends_with("msg=first\n"));
    log::Info("held");
    log::SettleForSignal(c.bound);
    EXPECT_EQ(ReadNow(fds[0]).find("msg=held") != std::string::npos, c.written) << c.linger.count();
    ASSERT_TRUE(log::Flush(10s));
    ReadNow(fds[0]);
  }
}

TEST(Log, AStalledOutputBoundsWhatWaitsAndCountsWhatWasDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr size_t kBound = 16 * 1024;
  log::SetOutput(fds[1], kBound);
  struct Restore {
    ~Restore() { log::SetOutput(STDERR_FILENO); }
  } restore;

  // Nobody reads the pipe: once its buffer is full the logger's writer
  // blocks, and records beyond the bound must not pile up in memory.
  const std::string pad(200, 'x');
  constexpr int kRecords = 5000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecords; ++i) log::Info("record", {{"n", i}, {"pad", pad}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "logging blocked on the stalled output";
  EXPECT_LE(log::PendingBytes(), kBound);
  EXPECT_FALSE(log::Flush(50ms));

  // Once the output drains, every record that was kept arrives whole and in
  // order, and "dropped N log records" lines account for the rest.
  std::string out;
  std::thread reader([&] { out = DrainPipe(fds[0]); });
  EXPECT_TRUE(log::Flush(10s));
  log::Info("last");
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);

  int kept = 0, last = -1;
  uint64_t dropped = 0;
  size_t droppedLines = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "a record was cut";
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (auto d = line.find("msg=\"dropped "); d != std::string::npos) {
      ++droppedLines;
      dropped += std::stoull(line.substr(d + 13));
      EXPECT_NE(line.find(" log records\""), std::string::npos) << line;
      EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
      continue;
    }
    if (line.ends_with("msg=last")) {
      EXPECT_EQ(pos, out.size()) << "the record after the drain comes last";
      continue;
    }
    auto n = line.find(" n=");
    ASSERT_NE(n, std::string::npos) << line;
    int i = std::stoi(line.substr(n + 3));
    EXPECT_GT(i, last) << "records out of order";
    EXPECT_NE(line.find(pad), std::string::npos) << "record not whole";
    last = i;
    ++kept;
  }
  // A line per run of drops: more than one when the writer caught up for a
  // moment before the pipe filled.
  EXPECT_GE(droppedLines, 1u);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(kept + dropped, static_cast<uint64_t>(kRecords));
}

TEST(Log, RecordsAreWrittenInOrderWithoutLossWhenTheOutputKeepsUp) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  log::SetOutput(fds[1], 1 << 20);
  struct Restore {
    ~Restore() { log::SetOutput(STDERR_FILENO); }
  } restore;
  std::string out;
  std::thread reader([&] { out = DrainPipe(fds[0]); });
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) log::Info("rec", {{"t", t}, {"i", i}});
    });
  }
  for (auto& w : writers) w.join();
  log::Info("last");
  EXPECT_TRUE(log::Flush(10s));
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  std::vector<int> next(kThreads, 0);
  size_t pos = 0, lines = 0;
  while ((pos = out.find("msg=rec t=", pos)) != std::string::npos) {
    int t = out[pos + 10] - '0';
    int i = std::stoi(out.substr(out.find(" i=", pos) + 3));
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++lines;
    ++pos;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(out.find("dropped"), std::string::npos);
}

TEST(Log, TheCachedTimeTextIsTheTextOfEachTime) {
  using namespace std::chrono;
  auto at = [](sys_days day, milliseconds since) { return system_clock::time_point(day.time_since_epoch() + since); };
  constexpr auto kSpring = sys_days{year{2026} / March / 8};   // 2:00 EST becomes 3:00 EDT at 07:00 UTC
  constexpr auto kFall = sys_days{year{2026} / November / 1};  // 2:00 EDT becomes 1:00 EST at 06:00 UTC
  constexpr auto kLondon = sys_days{year{2026} / March / 29};  // GMT becomes BST at 01:00 UTC
  // In order, as the cache meets them: the same millisecond again, the next
  // one, second, minute, hour and day boundaries, offset changes, a step
  // back in time, and times before 1970.
  const std::vector<system_clock::time_point> times = {
      at(kSpring, 6h + 59min + 59s + 998ms),
      at(kSpring, 6h + 59min + 59s + 998ms),
      at(kSpring, 6h + 59min + 59s + 999ms),
      at(kSpring, 7h),
      at(kSpring, 7h + 1ms),
      at(kSpring, 7h + 59s + 999ms),
      at(kSpring, 7h + 1min),
      at(kSpring, 6h + 59min + 59s + 5ms),
      at(kSpring, 4h + 59min + 59s + 999ms),
      at(kSpring, 5h),
      at(kSpring, -1ms),
      at(kSpring, 0ms),
      at(kFall, 5h + 59min + 59s + 999ms),
      at(kFall, 6h),
      at(kFall, 5h + 30min + 250ms),
      at(kFall, 6h + 30min + 250ms),
      at(kLondon, 59min + 59s + 999ms),
      at(kLondon, 1h),
      at(sys_days{year{2026} / December / 31}, 23h + 59min + 59s + 999ms),
      at(sys_days{year{2027} / January / 1}, 0ms),
      at(sys_days{year{1970} / January / 1}, 0ms),
      at(sys_days{year{1970} / January / 1}, -1ms),
      at(sys_days{year{1969} / December / 31}, 23h + 59min + 58s + 1ms),
  };
  testsupport::EnvGuard env;
  for (const char* tz :
       {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "GMT0BST,M3.5.0/1,M10.5.0", "IST-5:30", "NST3:30NDT,M3.2.0,M11.1.0"}) {
    env.Set("TZ", tz);
    tzset();
    log::TimeText cached;
    for (auto t : times) {
      EXPECT_EQ(cached.Format(t), FormatTimeMillis(t))
          << tz << " at " << duration_cast<milliseconds>(t.time_since_epoch()).count() << " ms";
    }
  }
  env.Set("TZ", std::nullopt);
  tzset();
}

TEST(Log, ABurstWakesTheWriterOnceAndKeepsTheTimeOfEachCall) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The smallest pipe, filled: the writer blocks on its first batch while
  // the rest of the burst queues behind it.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::string fill(static_cast<size_t>(::fcntl(fds[1], F_GETPIPE_SZ)), '-');
  ASSERT_EQ(::write(fds[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  log::SetOutput(fds[1], 1 << 20);
  struct Restore {
    ~Restore() { log::SetOutput(STDERR_FILENO); }
  } restore;
  ASSERT_TRUE(log::Flush(10s));

  constexpr int kRecords = 1000;
  uint64_t signals = log::WriterSignals();
  std::string before = FormatTimeMillis(std::chrono::system_clock::now());
  for (int i = 0; i < kRecords; ++i) log::Info("burst", {{"i", i}});
  std::string after = FormatTimeMillis(std::chrono::system_clock::now());
  // At most the first record finds the writer asleep; every other one finds
  // it busy or already woken.
  EXPECT_LE(log::WriterSignals() - signals, 1u);

  // The records wait while the output is stalled; the time they carry is
  // that of the call, not of the write.
  std::this_thread::sleep_for(20ms);
  std::string out;
  std::thread reader([&] { out = DrainPipe(fds[0]); });
  log::Info("last");
  EXPECT_TRUE(log::Flush(10s));
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);

  ASSERT_TRUE(out.starts_with(fill));
  size_t pos = fill.size();
  for (int i = 0; i < kRecords; ++i) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "record " << i << " missing";
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    std::string tail = " level=INFO msg=burst i=" + std::to_string(i);
    ASSERT_TRUE(line.starts_with("time=") && line.ends_with(tail)) << line;
    std::string time = line.substr(5, line.size() - 5 - tail.size());
    EXPECT_EQ(time.size(), before.size()) << line;
    EXPECT_GE(time, before) << line;
    EXPECT_LE(time, after) << line;
  }
  EXPECT_TRUE(out.substr(pos).ends_with(" level=INFO msg=last\n")) << out.substr(pos);
}
