// Test helpers that capture log records and set environment variables for
// the life of an object.
#pragma once

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace testsupport {

// Collects the log records written while it lives (at level and above).
class LogCapture {
 public:
  explicit LogCapture(quillmar::core::log::Level level = quillmar::core::log::Level::Info) {
    quillmar::core::log::SetLevel(level);
    quillmar::core::log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    quillmar::core::log::SetSink(nullptr);
    quillmar::core::log::SetLevel(quillmar::core::log::Level::Info);
  }
  // Records containing the text.
  std::vector<std::string> Lines(std::string_view containing = "") {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }
  // Records whose message is msg.
  std::vector<std::string> WithMessage(std::string_view msg) {
    return Lines("msg=" + quillmar::core::log::FormatValue(msg) + " ");
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets process environment variables; restores them when it goes.
class EnvGuard {
 public:
  void Set(const char* k, std::optional<std::string> v) {
    if (!saved_.count(k)) {
      const char* old = std::getenv(k);
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) setenv(k, v->c_str(), 1);
    else unsetenv(k);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testsupport
