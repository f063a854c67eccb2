// The process logger: key=value text records (time, level, message, then the
// attributes) on standard error. The level is process-wide and atomic; every
// record is written whole with one write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillmar::core {
class Error;
}

namespace quillmar::core::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  std::string key;
  std::string value;
  bool quoteIfNeeded = true;  // strings are quoted when they need it

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false"), quoteIfNeeded(false) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  Attr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)), quoteIfNeeded(false) {}
  Attr(std::string k, double v);
  Attr(std::string k, const quillmar::core::Error& e);
};

using Attrs = std::vector<Attr>;

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Installs the default logger on standard error at INFO.
void Init();
// Replaces where records go (tests); nullptr restores standard error.
void SetSink(std::function<void(std::string_view)> sink);

// Records are written by a thread of the logger's own. At most this many
// bytes wait for it; records beyond are dropped and counted, and one WARN
// record "dropped N log records" is written in their place.
inline constexpr size_t kDefaultMaxPendingBytes = 1u << 20;
// Once it has written every queued record the writer waits this long for
// more before it sleeps; records that come meanwhile do not wake it (unless
// the queue passes 64 KiB or half its bound, or Flush is called) and leave
// together when the wait ends.
inline constexpr std::chrono::milliseconds kDefaultLinger{4};
// Where records are written, how many bytes may wait and how long the
// writer lingers (tests use a pipe).
void SetOutput(int fd, size_t maxPendingBytes = kDefaultMaxPendingBytes,
               std::chrono::milliseconds linger = kDefaultLinger);
// Waits until every queued record has been written, at most timeout; false
// when the output did not drain in time. Called before the process ends.
bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(1));
// For a handler of a signal that ends the process: waits, at most maxMillis,
// until the writer has written what was queued (a linger ends by itself).
// Takes no lock and allocates nothing; a handler running on the writer's own
// thread just waits the time out.
void SettleForSignal(int maxMillis);
// Bytes waiting to be written.
size_t PendingBytes();
// How many times the writer thread has been woken: by a record that finds
// it asleep on an empty queue, or that ends its short wait for more records
// by filling the queue past a size, or by Flush (tests).
uint64_t WriterSignals();

void Write(Level level, std::string_view msg, const Attrs& attrs = {});
inline void Debug(std::string_view msg, const Attrs& attrs = {}) { Write(Level::Debug, msg, attrs); }
inline void Info(std::string_view msg, const Attrs& attrs = {}) { Write(Level::Info, msg, attrs); }
inline void Warn(std::string_view msg, const Attrs& attrs = {}) { Write(Level::Warn, msg, attrs); }
inline void Error(std::string_view msg, const Attrs& attrs = {}) { Write(Level::Error, msg, attrs); }

// Formats one record without writing it.
std::string FormatRecord(Level level, std::string_view msg, const Attrs& attrs);
// A value as the text handler writes it (quoted when it needs to be).
std::string FormatValue(std::string_view v);

// A plain line on standard error prefixed with the local date and time
// ("2006/01/02 15:04:05 "), as the JSON-RPC layer writes its own notes.
void PlainLine(std::string_view text);

}  // namespace quillmar::core::log
