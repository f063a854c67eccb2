#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/gofmt.h"

namespace quillmar::core::log {

namespace {
std::atomic<int> gLevel{static_cast<int>(Level::Info)};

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

std::string DroppedRecord(uint64_t n);

// Records wait in one queue that a writer thread of its own copies to the
// output, so no caller ever blocks on standard error: a reader that stops
// draining it must not stall the tasks that log (one of them may hold a
// lock or be the only thread of a connection). While the queue is over its
// bound, records are dropped and counted; once the output drains, one line
// "dropped N log records" takes their place. Records stay whole and in
// order.
struct Output {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::function<void(std::string_view)> sink;
  std::string pending;
  uint64_t dropped = 0;
  bool writing = false;
  bool started = false;
  int fd = STDERR_FILENO;
  size_t maxPending = kDefaultMaxPendingBytes;

  bool Quiet() const { return pending.empty() && dropped == 0 && !writing; }

  void Writer() {
    std::unique_lock lk(mu);
    for (;;) {
      work.wait(lk, [&] { return !pending.empty() || dropped > 0; });
      if (pending.empty()) {
        pending = DroppedRecord(dropped);
        dropped = 0;
      }
      std::string batch;
      batch.swap(pending);
      int to = fd;
      writing = true;
      lk.unlock();
      WriteAll(to, batch);
      batch.clear();
      lk.lock();
      writing = false;
      if (Quiet()) idle.notify_all();
    }
  }

  // With mu held.
  void Enqueue(std::string_view line, std::unique_lock<std::mutex>& lk) {
    auto fits = [&](size_t extra) { return pending.empty() || pending.size() + extra <= maxPending; };
    if (!fits(line.size())) {
      ++dropped;
      return;
    }
    if (dropped > 0) {
      std::string note = DroppedRecord(dropped);
      if (!fits(note.size() + line.size())) {
        ++dropped;
        return;
      }
      pending += note;
      dropped = 0;
    }
    pending += line;
    if (!started) {
      started = true;
      try {
        std::thread([this] { Writer(); }).detach();
      } catch (const std::exception&) {
        // No thread for the writer: write here, as a plain logger would.
        started = false;
        std::string batch;
        batch.swap(pending);
        lk.unlock();
        WriteAll(fd, batch);
        lk.lock();
        return;
      }
    }
    work.notify_one();
  }
};

Output& Out() {
  static Output* o = new Output();  // lives for the process; its thread uses it to the end
  return *o;
}

void Emit(std::string_view line) {
  Output& o = Out();
  std::unique_lock lk(o.mu);
  if (o.sink) {
    o.sink(line);
    return;
  }
  o.Enqueue(line, lk);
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
  std::lock_guard lk(Out().mu);
  Out().sink = nullptr;
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(Out().mu);
  Out().sink = std::move(sink);
}

void SetOutput(int fd, size_t maxPendingBytes) {
  std::lock_guard lk(Out().mu);
  Out().fd = fd;
  Out().maxPending = maxPendingBytes;
}

bool Flush(std::chrono::milliseconds timeout) {
  Output& o = Out();
  std::unique_lock lk(o.mu);
  return o.idle.wait_for(lk, timeout, [&] { return o.Quiet(); });
}

size_t PendingBytes() {
  std::lock_guard lk(Out().mu);
  return Out().pending.size();
}

namespace {
std::string DroppedRecord(uint64_t n) {
  return FormatRecord(Level::Warn, "dropped " + std::to_string(n) + " log records", {});
}
}  // namespace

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
