#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/tasks.h"

using namespace quillmar::core;
using namespace std::chrono_literals;

namespace {

// A gate tasks wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return open; });
  }
};

template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Collects log records for the life of a test.
struct LogCapture {
  std::mutex mu;
  std::string text;
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu);
      text += line;
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
};

Executor::Options Capped(size_t cap) {
  Executor::Options o;
  o.maxThreads = cap;
  o.idleTimeout = 200ms;
  return o;
}

}  // namespace

TEST(Executor, TasksBeyondTheCapWaitInOrderWithoutHoldingBackOnesThatFinish) {
  Executor ex(Capped(3));
  Gate release;
  std::atomic<int> blocked{0};
  // Two tasks block until the test releases them: the cap leaves one thread
  // for everything else.
  for (int i = 0; i < 2; ++i) {
    ex.Submit([&] {
      ++blocked;
      release.Wait();
    });
  }
  ASSERT_TRUE(Eventually([&] { return blocked == 2; }));
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all;
  constexpr int kQuick = 50;
  for (int i = 0; i < kQuick; ++i) {
    ex.Submit([&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
      if (order.size() == kQuick) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready) << "quick tasks stalled behind blocked ones";
  EXPECT_LE(ex.Threads(), 3u);
  for (int i = 0; i < kQuick; ++i) EXPECT_EQ(order[i], i) << "queued tasks run in order";
  // A task queued while every thread is blocked runs once one is released.
  Gate third;
  ex.Submit([&] {
    ++blocked;
    third.Wait();
  });
  ASSERT_TRUE(Eventually([&] { return blocked == 3; }));
  std::promise<void> late;
  ex.Submit([&] { late.set_value(); });
  EXPECT_EQ(late.get_future().wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(ex.Queued(), 1u);
  EXPECT_EQ(ex.Threads(), 3u);
  release.Open();
  EXPECT_TRUE(Eventually([&] { return ex.Queued() == 0; }));
  third.Open();
  EXPECT_TRUE(Eventually([&] { return ex.Busy() == 0; }));
}

TEST(Executor, AFailedThreadStartIsReportedAndItsTaskRunsLater) {
  LogCapture capture;
  std::atomic<bool> failStarts{false};
  std::atomic<int> attempts{0};
  Executor::Options o = Capped(8);
  o.startThread = [&](std::function<void()> fn) -> Status {
    ++attempts;
    if (failStarts) return Fail(Error::New("resource temporarily unavailable"));
    std::thread(std::move(fn)).detach();
    return {};
  };
  Executor ex(o);
  Gate gate;
  std::atomic<int> started{0};
  ex.Submit([&] {
    ++started;
    gate.Wait();
  });
  ASSERT_TRUE(Eventually([&] { return started == 1; }));
  failStarts = true;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ex.Submit([&] { ++ran; });
  EXPECT_EQ(ex.Threads(), 1u);
  EXPECT_EQ(ex.Queued(), 3u);
  EXPECT_EQ(ran, 0);
  {
    std::string logged = capture.Text();
    EXPECT_NE(logged.find("level=ERROR msg=\"could not start a task thread\" err=\"resource temporarily unavailable\" "
                          "threads=1 queued=1"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("could not start"), logged.rfind("could not start")) << "reported once per run of failures";
  }
  // Nothing is lost: the one live thread runs the queue once it is free.
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return ran == 3; }));
  // Starts work again: a later burst gets its threads.
  failStarts = false;
  Gate second;
  std::atomic<int> parked{0};
  for (int i = 0; i < 3; ++i) {
    ex.Submit([&] {
      ++parked;
      second.Wait();
    });
  }
  EXPECT_TRUE(Eventually([&] { return parked == 3; })) << "blocked tasks each got a thread";
  second.Open();
  // The gates outlive every task that waits on them.
  EXPECT_TRUE(Eventually([&] { return ex.Busy() == 0; }));
}

TEST(Executor, AThreadThatCannotStartIsRetriedWhenATaskFinishes) {
  std::atomic<int> failuresLeft{0};
  Executor::Options o = Capped(4);
  o.startThread = [&](std::function<void()> fn) -> Status {
    if (failuresLeft > 0) {
      --failuresLeft;
      return Fail(Error::New("no thread"));
    }
    std::thread(std::move(fn)).detach();
    return {};
  };
  LogCapture capture;
  Executor ex(o);
  Gate gate, blocker;
  std::atomic<int> started{0};
  ex.Submit([&] {
    ++started;
    gate.Wait();
  });
  ASSERT_TRUE(Eventually([&] { return started == 1; }));
  // The next two tasks need threads of their own, but both starts fail.
  failuresLeft = 2;
  ex.Submit([&] {
    ++started;
    blocker.Wait();
  });
  std::atomic<bool> third{false};
  ex.Submit([&] { third = true; });
  ASSERT_EQ(ex.Queued(), 2u);
  // Once the first task ends, its thread starts another for what is still
  // queued before it takes the blocker, so the third task is not stuck behind it.
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return third.load(); }));
  blocker.Open();
  // The gates outlive every task that waits on them.
  EXPECT_TRUE(Eventually([&] { return ex.Busy() == 0; }));
}

// Warms up an executor to kWarm threads, all parked once the warm-up ends,
// counting every thread it starts.
struct WarmExecutor {
  static constexpr size_t kWarm = 8;
  std::atomic<int> starts{0};
  Executor ex;

  explicit WarmExecutor(std::chrono::milliseconds idleTimeout) : ex(Options(idleTimeout)) {}

  Executor::Options Options(std::chrono::milliseconds idleTimeout) {
    Executor::Options o;
    o.maxThreads = 64;
    o.idleTimeout = idleTimeout;
    o.startThread = [this](std::function<void()> fn) -> Status {
      ++starts;
      std::thread(std::move(fn)).detach();
      return {};
    };
    return o;
  }

  // Tasks that wait for each other need a thread each.
  bool WarmUp() {
    Gate release;
    std::atomic<size_t> waiting{0};
    for (size_t i = 0; i < kWarm; ++i) {
      ex.Submit([&] {
        ++waiting;
        release.Wait();
      });
    }
    bool all = Eventually([&] { return waiting == kWarm; });
    release.Open();
    return all && AllParked();
  }

  bool AllParked() {
    return Eventually([&] { return ex.Parked() == ex.Threads(); });
  }

  // Runs one task and returns the thread it ran on.
  std::thread::id RunOne() {
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    auto id = ran->get_future();
    ex.Submit([ran] { ran->set_value(std::this_thread::get_id()); });
    return id.wait_for(10s) == std::future_status::ready ? id.get() : std::thread::id();
  }
};

TEST(Executor, AParkedThreadIsReusedMostRecentFirstAndStartsNoOther) {
  WarmExecutor w(60s);
  ASSERT_TRUE(w.WarmUp());
  ASSERT_EQ(w.starts, static_cast<int>(WarmExecutor::kWarm));

  // One task at a time, each once every thread is asleep again: the thread
  // that parked last takes it, the same one every time.
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    ids.insert(w.RunOne());
    ASSERT_TRUE(w.AllParked());
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.count(std::thread::id()), 0u) << "a task did not run";

  // As many short tasks at once as threads are asleep: they wake threads,
  // they start none.
  std::atomic<size_t> done{0};
  for (size_t i = 0; i < WarmExecutor::kWarm; ++i) w.ex.Submit([&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return done == WarmExecutor::kWarm; }));
  EXPECT_EQ(w.starts, static_cast<int>(WarmExecutor::kWarm));
  EXPECT_TRUE(w.AllParked());
}

TEST(Executor, ASteadyTrickleKeepsOneThreadAndTheOthersRetire) {
  // Were parked threads woken in turn, each task would keep another of them
  // from its idle timeout and none would ever retire.
  WarmExecutor w(300ms);
  ASSERT_TRUE(w.WarmUp());
  EXPECT_TRUE(Eventually([&] {
    if (w.RunOne() == std::thread::id()) return false;
    return w.ex.Threads() == 1;
  }));
  EXPECT_EQ(w.starts, static_cast<int>(WarmExecutor::kWarm));
}

TEST(Executor, SharedCapComesFromTheEnvironment) {
  // The shared executor reads its cap once; a child process shows each value.
  if (std::getenv("QUILLMAR_EXECUTOR_CAP_PROBE")) {
    std::printf("cap=%zu\n", Executor::Shared().MaxThreads());
    std::exit(0);
  }
  struct {
    const char* value;
    size_t want;
  } cases[] = {{nullptr, 1024}, {"16", 16}, {"0", 1024}, {"x", 1024}};
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (const auto& c : cases) {
    std::string cmd = "QUILLMAR_EXECUTOR_CAP_PROBE=1 ";
    if (c.value) cmd += std::string("QUILLMAR_MAX_TASK_THREADS='") + c.value + "' ";
    cmd += std::string(self) + " --gtest_filter=Executor.SharedCapComesFromTheEnvironment 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    EXPECT_NE(out.find("cap=" + std::to_string(c.want) + "\n"), std::string::npos)
        << (c.value ? c.value : "unset") << out;
  }
}
