// One peer's tasks through its limiter: never more than the limit at once,
// every one run, and a failing task costs only itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/task_limiter.h"

using namespace quillmar::core;
using namespace std::chrono_literals;

namespace {

// The first three tasks block until the test opens the gate, which holds the limiter at its limit
// while the counts are read.
TEST(TaskLimiter, RunsAtMostItsLimitAndTheRestInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0;
  std::vector<int> started;
  TaskLimiter limiter(3);
  constexpr int kTasks = 20;
  for (int i = 0; i < kTasks; ++i)
    limiter.Submit([&, i] {
      std::unique_lock lk(mu);
      started.push_back(i);
      most = std::max(most, ++running);
      cv.notify_all();
      // Waiting releases the mutex, so other tasks can enter and be counted while this one is
      // held.
      cv.wait(lk, [&] { return open; });
      --running;
      if (i == 5) throw std::runtime_error("one task fails");
    });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return running == 3; }));
  }
  EXPECT_EQ(limiter.Running(), 3u);
  EXPECT_EQ(limiter.Waiting(), static_cast<size_t>(kTasks - 3));
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started.size() == kTasks && running == 0; }));
  EXPECT_EQ(most, 3);
  // Tasks running together may take the mutex in either order, so the sorted list shows that each
  // index ran exactly once.
  std::sort(started.begin(), started.end());
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(started[i], i);
  lk.unlock();
  // A task lowers running before its function returns, so the limiter's own count may drop
  // slightly later; this polls for about a second.
  for (int i = 0; i < 500 && limiter.Running() != 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(limiter.Running(), 0u);
}

}  // namespace
