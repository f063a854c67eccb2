/*
 * Writes a time as log text by keeping the text of the last second and overwriting only its three
 * millisecond digits.
 */
#include "core/log_time.h"

#include "core/gofmt.h"

namespace quillmar::core::log {

std::string_view TimeText::Format(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t second = ms / 1000;
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a step down: -1 ms gives second 0
  // and millis -1, corrected to second -1 and millis 999.
  if (millis < 0) {
    millis += 1000;
    --second;
  }
  if (second != second_) {
    text_ = FormatTimeMillis(std::chrono::system_clock::time_point(std::chrono::seconds(second)));
    // The date and time hold no dot: the first one starts the milliseconds.
    millisAt_ = text_.find('.') + 1;
    second_ = second;
    millis_ = 0;
  }
  if (millis != millis_) {
    text_[millisAt_] = static_cast<char>('0' + millis / 100);
    text_[millisAt_ + 1] = static_cast<char>('0' + millis / 10 % 10);
    text_[millisAt_ + 2] = static_cast<char>('0' + millis % 10);
    millis_ = millis;
  }
  return text_;
}

}  // namespace quillmar::core::log
