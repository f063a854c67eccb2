/*
 * Implements text trimming, environment lookup, error prefixing and a one-shot flag for threads,
 * whose state is guarded by its own mutex.
 */
#include "models/util.h"

#include <cctype>
#include <cstdlib>

namespace quillmar::models {

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string EnvTrim(const char* name) {
  const char* v = std::getenv(name);
  // Unset and blank variables both give "", so callers need one emptiness test.
  return v ? Trim(v) : "";
}

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

core::Error Wrapped(const core::Error& cause, const std::string& prefix) {
  return core::Error::WrapWithText(cause, prefix + cause.text());
}

void Signal::Raise() {
  {
    // Setting the flag under the lock keeps a waiter from testing it, missing the change and
    // sleeping through the notify.
    std::lock_guard g(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool Signal::Raised() const {
  std::lock_guard g(mu_);
  return raised_;
}

bool Signal::Wait(const core::Context& ctx) const {
  std::unique_lock lk(mu_);
  return core::WaitUntil(ctx, cv_, lk, [this] { return raised_; });
}

bool Signal::WaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [this] { return raised_; });
}

}  // namespace quillmar::models
