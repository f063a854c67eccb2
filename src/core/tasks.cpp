#include "core/tasks.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/log.h"

namespace quillmar::core {

// Idle workers first spin briefly (one or two at a time) before they park,
// each on a signal of its own: a burst of small requests then finds a worker
// awake, and a parked one is woken only when more tasks are queued than
// workers are awake and heading for the queue. Parked workers wait on a
// stack and the most recently parked is woken first, so a steady load keeps
// reusing the same few threads while the others reach their idle timeout.
// One wake is in flight at a time: the woken worker passes it on when it
// takes a task and finds more queued, so the cost of waking does not land on
// the submitter (the reader of a connection). A thread is started only when
// none is parked, up to the cap; past it tasks wait in the queue in order.
namespace {
// Copying, comparing and writing a JSON value recurse once per level: about
// 200 bytes a level in an optimised build and ten times that with the address
// sanitizer. Only the pages a task touches are ever backed by memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kTaskStackBytes = 64u << 20;
#else
constexpr size_t kTaskStackBytes = 16u << 20;
#endif

thread_local std::atomic<int>* tHolds = nullptr;
}  // namespace

std::atomic<int>* CurrentThreadHolds() { return tHolds; }

struct Executor::Impl : std::enable_shared_from_this<Executor::Impl> {
  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr int kMaxSpinning = 2;
  static constexpr unsigned kPausesPerClockRead = 16;

  // A parked worker's own signal. Shared with whoever wakes it, who notifies
  // after letting go of the lock, when the worker may already be gone.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;  // taken off the stack by a waker (under mu)
  };

  explicit Impl(Options o) : opts(std::move(o)) {
    if (opts.maxThreads == 0) opts.maxThreads = 1;
  }

  Options opts;
  mutable std::mutex mu;
  std::deque<std::function<void()>> queue;
  std::atomic<size_t> queued{0};
  // Parked workers, the most recently parked last.
  std::vector<std::shared_ptr<Sleeper>> parked;
  size_t threads = 0;   // live, starting included
  size_t starting = 0;  // started, not yet looking for work
  size_t idle = 0;      // not running a task
  size_t waking = 0;    // taken off the stack, not yet back at the queue
  int spinning = 0;
  bool startFailing = false;  // the last thread start failed

  // With mu held (held again on return): makes sure a worker comes for the
  // queued tasks. Nothing is done while the workers awake and heading for
  // the queue (spinning, woken, starting) are enough, or while a woken one
  // is on its way (it passes the wake on). Else the most recently parked
  // worker is taken off the stack and returned, to be notified once mu is
  // let go; with none parked, a thread is started under the cap.
  std::shared_ptr<Sleeper> Kick(std::unique_lock<std::mutex>& lk) {
    if (queue.size() <= static_cast<size_t>(spinning) + waking + starting) return nullptr;
    if (!parked.empty()) {
      if (waking > 0) return nullptr;
      auto s = std::move(parked.back());
      parked.pop_back();
      s->woken = true;
      ++waking;
      return s;
    }
    Grow(lk);
    return nullptr;
  }

  // With mu held (and held again on return): starts one more thread, under
  // the cap.
  void Grow(std::unique_lock<std::mutex>& lk) {
    if (threads >= opts.maxThreads) return;
    ++threads;
    ++starting;
    lk.unlock();
    Status st;
    try {
      st = Start();
    } catch (const std::exception& e) {
      st = Fail(Error::New(e.what()));
    }
    lk.lock();
    if (st) {
      startFailing = false;
      return;
    }
    --threads;
    --starting;
    if (startFailing) return;
    startFailing = true;
    size_t live = threads, waiting = queue.size();
    lk.unlock();
    log::Error(
        "could not start a task thread",
        {{"err", st.error()}, {"threads", static_cast<uint64_t>(live)}, {"queued", static_cast<uint64_t>(waiting)}});
    lk.lock();
  }

  Status Start() {
    auto self = shared_from_this();
    std::function<void()> run = [self] { self->Worker(); };
    if (opts.startThread) return opts.startThread(std::move(run));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kTaskStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new std::function<void()>(std::move(run));
    pthread_t tid;
    int rc = pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
          std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
          (*fn)();
          return nullptr;
        },
        arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete arg;
      return Fail(Error::Errno("pthread_create", "", rc));
    }
    return {};
  }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  // With mu held: parks the calling worker until it is woken (true), or
  // until it has waited the idle timeout: then it leaves the stack and is
  // false (the worker ends) unless tasks are queued; with holds and nothing
  // queued it waits on.
  bool Park(const std::shared_ptr<Sleeper>& me, const std::atomic<int>& holds, std::unique_lock<std::mutex>& lk) {
    me->woken = false;
    parked.push_back(me);
    auto deadline = std::chrono::steady_clock::now() + opts.idleTimeout;
    for (;;) {
      bool timedOut = me->cv.wait_until(lk, deadline) == std::cv_status::timeout;
      if (me->woken) {
        --waking;
        return true;
      }
      if (!timedOut) continue;
      if (queue.empty() && holds.load() != 0) {
        deadline = std::chrono::steady_clock::now() + opts.idleTimeout;
        continue;
      }
      // The longest parked time out first: they are at the bottom.
      for (auto it = parked.begin(); it != parked.end(); ++it) {
        if (*it == me) {
          parked.erase(it);
          break;
        }
      }
      return !queue.empty();
    }
  }

  void Worker() {
    std::atomic<int> holds{0};
    tHolds = &holds;
    auto me = std::make_shared<Sleeper>();
    std::unique_lock lk(mu);
    --starting;
    ++idle;
    for (;;) {
      if (queue.empty() && spinning < kMaxSpinning) {
        ++spinning;
        lk.unlock();
        // The clock is read once every kPausesPerClockRead pauses: reading
        // it costs about as much as a pause, and the queue is what the spin
        // watches.
        auto until = std::chrono::steady_clock::now() + kSpin;
        for (unsigned n = 1; queued.load(std::memory_order_acquire) == 0; ++n) {
          if (n % kPausesPerClockRead == 0 && std::chrono::steady_clock::now() >= until) break;
          Pause();
        }
        lk.lock();
        --spinning;
      }
      if (queue.empty()) {
        if (!Park(me, holds, lk)) {
          --idle;
          --threads;
          tHolds = nullptr;
          return;
        }
        // Another worker may have taken the task meanwhile.
        if (queue.empty()) continue;
      }
      --idle;
      auto task = std::move(queue.front());
      queue.pop_front();
      queued.fetch_sub(1, std::memory_order_relaxed);
      std::shared_ptr<Sleeper> next = queue.empty() ? nullptr : Kick(lk);
      lk.unlock();
      if (next) next->cv.notify_one();
      next.reset();
      try {
        task();
      } catch (...) {
        // Tasks guard themselves; a stray fault must not end the process.
        log::Error("task ended with an unhandled fault", {{"error", ErrFromPanicValue(std::current_exception())}});
      }
      task = nullptr;
      lk.lock();
      // After a failed start, every finished task tries again.
      if (startFailing && parked.empty() && queue.size() > idle + starting) Grow(lk);
      ++idle;
    }
  }
};

namespace {
size_t SharedCap() {
  const char* v = std::getenv("QUILLMAR_MAX_TASK_THREADS");
  if (v && *v) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (errno == 0 && end && *end == '\0' && n > 0 && v[0] != '-') return static_cast<size_t>(n);
  }
  return 1024;
}
}  // namespace

Executor::Executor(Options opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Executor& Executor::Shared() {
  static Executor* e = [] {
    Options o;
    o.maxThreads = SharedCap();
    return new Executor(std::move(o));  // lives for the process
  }();
  return *e;
}

void Executor::Submit(std::function<void()> task) {
  std::unique_lock lk(impl_->mu);
  impl_->queue.push_back(std::move(task));
  impl_->queued.fetch_add(1, std::memory_order_release);
  auto next = impl_->Kick(lk);
  lk.unlock();
  if (next) next->cv.notify_one();
}

size_t Executor::Threads() const {
  std::lock_guard lk(impl_->mu);
  return impl_->threads;
}

size_t Executor::Busy() const {
  std::lock_guard lk(impl_->mu);
  return impl_->threads - impl_->idle - impl_->starting;
}

size_t Executor::Queued() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queue.size();
}

size_t Executor::Parked() const {
  std::lock_guard lk(impl_->mu);
  return impl_->parked.size();
}

size_t Executor::MaxThreads() const { return impl_->opts.maxThreads; }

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
