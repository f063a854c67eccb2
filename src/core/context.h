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
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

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

// Typed value lookup.
template <typename T>
const T* ValueAs(const Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  return v ? std::any_cast<T>(v) : nullptr;
}

}  // namespace quillmar::core
