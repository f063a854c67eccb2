// Tasks: a cached executor that reuses an idle thread and adds one whenever
// none is free (so a blocked task never holds another back), and WithRecover,
// the starter of guarded background tasks.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/error.h"

namespace quillmar::core {

class Executor {
 public:
  // The process's shared executor.
  static Executor& Shared();

  void Submit(std::function<void()> task);
  size_t Threads() const;
  size_t Busy() const;

  struct Impl;

 private:
  Executor();
  Impl* impl_;
};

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
