// Waiting in tests on the thing a test needs rather than for a fixed time.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// Polls pred every few milliseconds until it holds or limit has passed; the
// limit is generous, it only ends a test that would otherwise hang.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// The kernel's id of the calling thread, for Asleep.
inline pid_t ThreadId() { return ::gettid(); }

// Whether thread tid of this process is asleep in the kernel: waiting on a
// lock, a condition, a read or a poll. A test that must know a call is really
// blocked (before it checks that the call has not returned, or before it
// wakes it) waits for this instead of a fixed time.
inline bool Asleep(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  auto name = stat.rfind(')');  // the state follows the command name, which may hold anything
  return name != std::string::npos && name + 2 < stat.size() && (stat[name + 2] == 'S' || stat[name + 2] == 'D');
}

// Waits until the thread whose id is (or will be) published in tid is asleep.
inline bool EventuallyAsleep(const std::atomic<pid_t>& tid,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return Eventually([&] { return tid.load() != 0 && Asleep(tid.load()); }, limit, std::chrono::milliseconds(1));
}

// A one-shot gate: threads wait at it until a test opens it, or give up after
// a limit (then Wait is false), so a broken test ends.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace testsupport
