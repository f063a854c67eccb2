// Small helpers of the local models area (local inference and voice input):
// trimming, environment values, lower-casing, prefixed errors and the
// one-shot signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace quillmar::models {

// The ASCII white space Trim removes: ' ', '\t', '\n', '\r', '\v', '\f'.
inline bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// s without ASCII white space at either end; any other byte, Unicode white
// space included, stays.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);

// The environment variable's value trimmed as Trim; "" when it is unset.
std::string EnvTrim(const char* name);

// s with its ASCII letters in lower case.
std::string Lower(std::string s);

// cause, its text led by prefix (which brings its own ": ").
core::Error Wrapped(const core::Error& cause, const std::string& prefix);

// A one-shot signal: raised once, waiters see it ever after.
class Signal {
 public:
  void Raise();
  bool Raised() const;
  // True when raised; false when ctx ended first.
  bool Wait(const core::Context& ctx) const;
  bool WaitFor(std::chrono::steady_clock::duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace quillmar::models
