// The time text of log records, built once per second and patched for the
// milliseconds: the log's writer thread formats every record's time with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::core::log {

// Local time with milliseconds and offset, the same text as
// FormatTimeMillis ("2006-01-02T15:04:05.000-07:00"). Offsets change only on
// whole seconds, so the text of a second is kept and only its milliseconds
// are rewritten. Not safe to share between threads.
class TimeText {
 public:
  // The text for t; valid until the next call.
  std::string_view Format(std::chrono::system_clock::time_point t);

 private:
  int64_t second_ = INT64_MIN;  // the second text_ holds
  int millis_ = 0;              // the milliseconds text_ holds
  size_t millisAt_ = 0;         // where they are in text_
  std::string text_;
};

}  // namespace quillmar::core::log
