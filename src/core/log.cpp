#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/error.h"
#include "core/gofmt.h"

namespace quillmar::core::log {

namespace {
std::atomic<int> gLevel{static_cast<int>(Level::Info)};
std::mutex gMu;
std::function<void(std::string_view)> gSink;

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string gPending;
bool gWriting = false;

// Records are queued; whoever finds nobody writing writes the queue in one
// call. Each record stays whole and records keep their order.
void Emit(std::string_view line) {
  std::unique_lock lk(gMu);
  if (gSink) {
    gSink(line);
    return;
  }
  gPending += line;
  if (gWriting) return;
  gWriting = true;
  while (!gPending.empty()) {
    std::string batch;
    batch.swap(gPending);
    lk.unlock();
    WriteAll(STDERR_FILENO, batch);
    lk.lock();
  }
  gWriting = false;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x21 || c == 0x7f) return true;
  }
  return false;
}
}  // namespace

Attr::Attr(std::string k, double v) : key(std::move(k)), quoteIfNeeded(false) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  value = buf;
}

Attr::Attr(std::string k, const quillmar::core::Error& e) : key(std::move(k)), value(e ? e.text() : "<nil>") {}

void SetLevel(Level level) { gLevel.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(gLevel.load()); }
bool Enabled(Level level) { return static_cast<int>(level) >= gLevel.load(); }

void Init() {
  SetLevel(Level::Info);
  std::lock_guard lk(gMu);
  gSink = nullptr;
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(gMu);
  gSink = std::move(sink);
}

std::string FormatValue(std::string_view v) {
  if (!NeedsQuoting(v)) return std::string(v);
  return GoQuote(v);
}

std::string FormatRecord(Level level, std::string_view msg, const Attrs& attrs) {
  std::string line = "time=";
  line += FormatTimeMillis(std::chrono::system_clock::now());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += FormatValue(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += FormatValue(a.key);
    line += '=';
    line += a.quoteIfNeeded ? FormatValue(a.value) : a.value;
  }
  line += '\n';
  return line;
}

void Write(Level level, std::string_view msg, const Attrs& attrs) {
  if (!Enabled(level)) return;
  Emit(FormatRecord(level, msg, attrs));
}

void PlainLine(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = buf;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  Emit(line);
}

}  // namespace quillmar::core::log
