#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/log.h"

using namespace quillmar::core;
using namespace std::chrono_literals;

namespace {

// Reads the pipe until what it delivered ends with the record "msg=last"
// (or nothing comes for 10 s).
std::string DrainPipe(int fd) {
  std::string out;
  char buf[65536];
  while (out.size() < 9 || out.compare(out.size() - 9, 9, "msg=last\n") != 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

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
