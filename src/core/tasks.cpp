#include "core/tasks.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "core/log.h"

namespace quillmar::core {

struct Executor::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;

  void Worker() {
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      bool got = cv.wait_for(lk, std::chrono::seconds(60), [&] { return !queue.empty(); });
      --idle;
      if (!got) {
        --threads;
        return;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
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
  if (impl_->idle >= impl_->queue.size()) {
    impl_->cv.notify_one();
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
