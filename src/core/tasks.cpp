#include "core/tasks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "core/log.h"

namespace quillmar::core {

// Idle workers first spin briefly (one or two at a time) before they park on
// the condition variable: a burst of small requests then finds a worker
// awake, and the submitter wakes a parked one only when nobody spins. A
// worker that takes a task and sees more queued wakes the next one itself,
// so the cost of waking does not land on the submitter (the reader of a
// connection).
struct Executor::Impl {
  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr int kMaxSpinning = 2;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::atomic<size_t> queued{0};
  size_t threads = 0;
  size_t idle = 0;
  size_t parked = 0;
  int spinning = 0;
  bool wakePending = false;

  // With mu held: whether a parked worker must be woken for queued work.
  bool NeedWake() {
    if (queue.empty() || spinning > 0 || parked == 0 || wakePending) return false;
    wakePending = true;
    return true;
  }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  void Worker() {
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      if (queue.empty() && spinning < kMaxSpinning) {
        ++spinning;
        lk.unlock();
        auto until = std::chrono::steady_clock::now() + kSpin;
        while (queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) Pause();
        lk.lock();
        --spinning;
      }
      if (queue.empty()) {
        ++parked;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (queue.empty()) {
          bool timedOut = cv.wait_until(lk, deadline) == std::cv_status::timeout;
          wakePending = false;
          if (timedOut) break;
        }
        --parked;
      }
      --idle;
      if (queue.empty()) {
        --threads;
        return;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      queued.fetch_sub(1, std::memory_order_relaxed);
      bool wake = NeedWake();
      lk.unlock();
      if (wake) cv.notify_one();
      try {
        task();
      } catch (...) {
        // Tasks guard themselves; a stray fault must not end the process.
        log::Error("task ended with an unhandled fault", {{"error", ErrFromPanicValue(std::current_exception())}});
      }
      task = nullptr;
      lk.lock();
    }
  }
};

Executor::Executor() : impl_(new Impl()) {}

Executor& Executor::Shared() {
  static Executor* e = new Executor();  // lives for the process
  return *e;
}

void Executor::Submit(std::function<void()> task) {
  std::unique_lock lk(impl_->mu);
  impl_->queue.push_back(std::move(task));
  impl_->queued.fetch_add(1, std::memory_order_release);
  if (impl_->idle >= impl_->queue.size()) {
    bool wake = impl_->NeedWake();
    lk.unlock();
    if (wake) impl_->cv.notify_one();
    return;
  }
  ++impl_->threads;
  lk.unlock();
  std::thread([impl = impl_] { impl->Worker(); }).detach();
}

size_t Executor::Threads() const {
  std::lock_guard lk(impl_->mu);
  return impl_->threads;
}

size_t Executor::Busy() const {
  std::lock_guard lk(impl_->mu);
  return impl_->threads - impl_->idle;
}

Error EnsureStacktrace(const Error& err) {
  if (err.HasStack()) return err;
  return err.WithStack(CurrentStack(2));
}

Error ErrFromPanicValue(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const ErrorPanic& e) {
    return EnsureStacktrace(e.error());
  } catch (const Panic& e) {
    return Error::New(std::string("panic with value: ") + e.what()).WithStack(e.stack());
  } catch (const std::exception& e) {
    return EnsureStacktrace(Error::New(e.what()));
  } catch (...) {
    return Error::New("panic with value: unknown fault").WithStack(CurrentStack(2));
  }
}

void WithRecover(std::function<void()> task, FaultHandler onFault) {
  Go([task = std::move(task), onFault = std::move(onFault)] {
    try {
      task();
    } catch (...) {
      Error err = ErrFromPanicValue(std::current_exception());
      if (onFault) {
        onFault(err);
      } else {
        log::Error("recovered from panic", {{"error", err.detailed()}});
      }
    }
  });
}

}  // namespace quillmar::core
