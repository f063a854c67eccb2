// Tasks: a cached executor that reuses an idle thread (the most recently idle
// first) and adds one whenever none is free (so a blocked task never holds
// another back), and WithRecover, the starter of guarded background tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/error.h"

namespace quillmar::core {

class Executor {
 public:
  struct Options {
    // Live threads at most; tasks beyond them wait in order of submission.
    size_t maxThreads = 1024;
    // An idle thread ends after this long without work.
    std::chrono::milliseconds idleTimeout{60000};
    // Starts a thread that runs fn (tests make it fail). Empty: a detached
    // thread whose stack holds the recursion of copying, comparing and
    // writing a JSON value nested as deep as a decoded message may be.
    std::function<Status(std::function<void()> fn)> startThread;
  };

  // The process's shared executor. Its cap is QUILLMAR_MAX_TASK_THREADS when
  // that is a positive whole number, else 1024.
  static Executor& Shared();
  explicit Executor(Options opts);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues task. A thread that cannot be started is reported in the log once
  // per run of failures; its task stays queued and runs on the next thread
  // that becomes free or that a later submission or finished task starts.
  void Submit(std::function<void()> task);
  size_t Threads() const;
  size_t Busy() const;
  size_t Queued() const;
  // Threads asleep waiting for work.
  size_t Parked() const;
  size_t MaxThreads() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The hold count of the calling thread when it is a thread of an executor,
// else nullptr. While it is above zero the thread does not retire when idle:
// the subprocess layer raises it for each child the thread creates (the
// kernel signals a child's parent death when the thread that created it
// ends) and lowers it once the child is reaped.
std::atomic<int>* CurrentThreadHolds();

// Runs task on the shared executor.
inline void Go(std::function<void()> task) { Executor::Shared().Submit(std::move(task)); }

// A fault raised inside a task: carries the stack where it was raised.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what) : std::runtime_error(what), stack_(CurrentStack(2)) {}
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// An exception that carries an Error value (a fault whose value is an error).
class ErrorPanic : public std::exception {
 public:
  explicit ErrorPanic(Error e) : err_(std::move(e)) {}
  const char* what() const noexcept override { return err_.text().c_str(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
};

// Turns the exception being handled into an error with a stack trace: an
// error value keeps its text; any other value becomes "panic with value: %v".
Error ErrFromPanicValue(std::exception_ptr ep);
// Returns err unchanged when it carries a stack, else with the current stack.
Error EnsureStacktrace(const Error& err);

using FaultHandler = std::function<void(const Error&)>;
// Starts task on a task of its own; a fault becomes an error passed to
// onFault (default: ERROR record "recovered from panic").
void WithRecover(std::function<void()> task, FaultHandler onFault = nullptr);

}  // namespace quillmar::core
