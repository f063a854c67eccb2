// Context: cancellation with a cause, an optional deadline, values, children
// that end with their parent, and a detached copy that keeps the values but
// not the cancellation. Every request, background task and outbound call
// carries one. Blocking waits take a context and wake when it ends.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"

namespace quillmar::core {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  Context() = default;  // the background context: never ends, no values
  static Context Background() { return Context(); }

  // Lock-free: an atomic flag set before the end callbacks run.
  bool Done() const;
  // Ok until the context ends; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The cause given at cancellation (Err() when none was given).
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // A value stored under key (the address of a static object), or empty.
  const std::any* Value(const void* key) const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or d passes; true when it ended.
  bool WaitFor(Clock::duration d) const;

  // Runs fn once when the context ends (at once when it already has).
  // Returns an id for RemoveOnDone; 0 when fn already ran or never will.
  // Prefer OnDoneScope, which also waits out a callback already running.
  uint64_t OnDone(std::function<void()> fn) const;
  // True when the callback was taken out before it was started.
  bool RemoveOnDone(uint64_t id) const;
  // Blocks until the end callback id (and those before it) has returned;
  // returns at once when called from an end callback of this context, or
  // when the context has not ended.
  void WaitCallbackRun(uint64_t id) const;

  bool CanEnd() const { return state_ != nullptr; }

  struct State;
  struct ValueNode;

 private:
  friend struct ContextAccess;
  std::shared_ptr<State> state_;
  std::shared_ptr<const ValueNode> values_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);
// Keeps the values of parent but never ends.
Context WithoutCancel(const Context& parent);

// Sleeps for d or until ctx ends; returns ctx's error in the latter case.
Status Sleep(const Context& ctx, Clock::duration d);

// Runs fn when ctx ends, for as long as the scope lives. Once Release (or
// the destructor) has returned, fn is not running and never will, so fn may
// use objects that die with the scope's owner. Release must not be called
// while holding a lock that fn takes. (Released from inside another end
// callback of the same context it cannot wait, and fn may still follow.)
class OnDoneScope {
 public:
  OnDoneScope() = default;
  // With runIfEnded false, a context that has already ended does not run fn
  // (for callers that check ctx.Done() themselves, perhaps under a lock fn
  // would take).
  OnDoneScope(const Context& ctx, std::function<void()> fn, bool runIfEnded = true);
  ~OnDoneScope() { Release(); }
  OnDoneScope(const OnDoneScope&) = delete;
  OnDoneScope& operator=(const OnDoneScope&) = delete;

  // Deregisters fn, or waits for it to return when it has started.
  void Release();
  // Deregisters fn when it has not started; true then (nothing to wait
  // for). False when fn has started or run: Release still waits for it.
  bool TryRelease();

 private:
  Context ctx_;
  uint64_t id_ = 0;
  bool armed_ = false;
};

// Waits on cv (with lock held on entry and on return) until pred holds or
// ctx ends. True when pred holds, false when ctx ended first. pred is only
// evaluated with the lock held.
template <typename Pred>
bool WaitUntil(const Context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) {
  if (pred()) return true;
  if (!ctx.CanEnd()) {
    cv.wait(lock, pred);
    return true;
  }
  if (ctx.Done()) return false;
  std::mutex* m = lock.mutex();
  // Taking the lock before notifying closes the gap between a waiter's last
  // check of ctx.Done() and its sleep.
  OnDoneScope wake(
      ctx,
      [m, &cv] {
        { std::lock_guard g(*m); }
        cv.notify_all();
      },
      false);
  cv.wait(lock, [&] { return pred() || ctx.Done(); });
  if (!wake.TryRelease()) {
    // The callback has started and needs the lock to finish.
    lock.unlock();
    wake.Release();
    lock.lock();
  }
  return pred();
}

// Typed value lookup.
template <typename T>
const T* ValueAs(const Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  return v ? std::any_cast<T>(v) : nullptr;
}

}  // namespace quillmar::core
