#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/gofmt.h"
#include "core/log_time.h"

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

// The text of a record after its time: " level=... msg=...\n".
void AppendBody(std::string& out, Level level, std::string_view msg, const Attrs& attrs);
std::string DroppedBody(uint64_t n);

// Records wait in one queue that a writer thread of its own copies to the
// output, so no caller ever blocks on standard error: a reader that stops
// draining it must not stall the tasks that log (one of them may hold a
// lock or be the only thread of a connection). While the queue is over its
// bound, records are dropped and counted; once the output drains, one line
// "dropped N log records" takes their place. Records stay whole and in
// order.
//
// A caller takes the time and formats the rest of its record; the writer
// puts the time text in front, a batch at a time. Records queued while it
// writes are taken with the next batch without a signal. Once the queue is
// empty the writer lingers (kDefaultLinger), woken by no record unless the
// queue passes kWakeBytes (or half its bound) or Flush asks for it, then
// writes what came meanwhile in one batch: a steady trickle of records (one
// per request) costs a wake-up per linger rather than one per record. Only
// after a linger that brought nothing does it sleep until the next record
// wakes it, which is then written at once.
struct Output {
  // The records queued: their texts one after another, and for each its
  // time and length. bytes counts them as they will be written.
  struct Batch {
    struct Entry {
      std::chrono::system_clock::time_point when;
      uint32_t size;
      bool stamped;  // "time=..." goes in front (not for plain lines)
    };
    std::string text;
    std::vector<Entry> entries;
    size_t bytes = 0;

    bool empty() const { return entries.empty(); }
    void swap(Batch& o) {
      text.swap(o.text);
      entries.swap(o.entries);
      std::swap(bytes, o.bytes);
    }
    void clear() {
      text.clear();
      entries.clear();
      bytes = 0;
    }
    // Gives back memory that a burst left behind.
    void Trim() {
      if (text.capacity() > kKeepBytes) std::string().swap(text);
      if (entries.capacity() > kKeepBytes / sizeof(Entry)) std::vector<Entry>().swap(entries);
    }
    // Appends the records to out; returns the length of the last time text
    // (0 when none has one).
    size_t Render(TimeText& times, std::string& out) const {
      size_t at = 0, timeBytes = 0;
      for (const auto& e : entries) {
        if (e.stamped) {
          std::string_view t = times.Format(e.when);
          out += "time=";
          out += t;
          timeBytes = t.size();
        }
        out.append(text, at, e.size);
        at += e.size;
      }
      return timeBytes;
    }
  };
  static constexpr size_t kKeepBytes = 64 * 1024;
  // Queued bytes that end a linger early.
  static constexpr size_t kWakeBytes = 64 * 1024;

  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::function<void(std::string_view)> sink;
  Batch pending;
  uint64_t dropped = 0;
  uint64_t signals = 0;
  bool asleep = false;     // the writer waits for work and nobody has woken it
  bool lingering = false;  // the writer waits for more (linger) and nobody has hurried it
  bool writing = false;
  bool started = false;
  int fd = STDERR_FILENO;
  size_t maxPending = kDefaultMaxPendingBytes;
  std::chrono::milliseconds linger = kDefaultLinger;
  // The length of the time text last written: what a record's time will
  // take when the queue counts its bytes (it changes only with the offset).
  size_t timeBytes = FormatTimeMillis(std::chrono::system_clock::now()).size();

  bool Quiet() const { return pending.empty() && dropped == 0 && !writing; }
  // Quiet() as a signal handler may read it: set with mu held whenever a
  // record is queued, cleared once the writer has written everything.
  std::atomic<bool> unwritten{false};

  size_t Bytes(bool stamped, size_t size) const { return size + (stamped ? 5 + timeBytes : 0); }

  // With mu held: ends a linger early; true when the writer must be
  // notified.
  bool Hurry() {
    if (!lingering) return false;
    lingering = false;
    ++signals;
    return true;
  }

  void Writer() {
    TimeText times;
    Batch batch;
    std::string out;
    std::unique_lock lk(mu);
    for (;;) {
      if (pending.empty() && dropped == 0) {
        lingering = true;
        work.wait_for(lk, linger, [&] { return !lingering; });
        lingering = false;
      }
      while (pending.empty() && dropped == 0) {
        asleep = true;
        work.wait(lk);
        asleep = false;
      }
      if (pending.empty()) {
        Add(pending, std::chrono::system_clock::now(), true, DroppedBody(dropped));
        dropped = 0;
      }
      batch.swap(pending);
      int to = fd;
      writing = true;
      lk.unlock();
      size_t last = batch.Render(times, out);
      WriteAll(to, out);
      out.clear();
      if (out.capacity() > kKeepBytes) std::string().swap(out);
      batch.clear();
      batch.Trim();
      lk.lock();
      writing = false;
      if (last > 0) timeBytes = last;
      if (Quiet()) {
        unwritten.store(false, std::memory_order_release);
        idle.notify_all();
      }
    }
  }

  // With mu held.
  void Add(Batch& b, std::chrono::system_clock::time_point when, bool stamped, std::string_view text) {
    b.text += text;
    b.entries.push_back({when, static_cast<uint32_t>(text.size()), stamped});
    b.bytes += Bytes(stamped, text.size());
  }

  // With mu held; returns whether the writer must be woken (after unlocking).
  bool Enqueue(std::chrono::system_clock::time_point when, bool stamped, std::string_view text,
               std::unique_lock<std::mutex>& lk) {
    auto fits = [&](size_t extra) { return pending.empty() || pending.bytes + extra <= maxPending; };
    size_t size = Bytes(stamped, text.size());
    unwritten.store(true, std::memory_order_relaxed);
    if (!fits(size)) {
      ++dropped;
      return false;
    }
    if (dropped > 0) {
      std::string note = DroppedBody(dropped);
      if (!fits(Bytes(true, note.size()) + size)) {
        ++dropped;
        return false;
      }
      Add(pending, std::chrono::system_clock::now(), true, note);
      dropped = 0;
    }
    Add(pending, when, stamped, text);
    if (!started) {
      started = true;
      try {
        std::thread([this] { Writer(); }).detach();
      } catch (const std::exception&) {
        // No thread for the writer: write here, as a plain logger would.
        started = false;
        Batch batch;
        batch.swap(pending);
        lk.unlock();
        TimeText times;
        std::string out;
        batch.Render(times, out);
        WriteAll(fd, out);
        lk.lock();
        if (Quiet()) unwritten.store(false, std::memory_order_release);
        return false;
      }
    }
    if (lingering) return pending.bytes >= std::min(kWakeBytes, maxPending / 2) && Hurry();
    if (!asleep) return false;
    asleep = false;
    ++signals;
    return true;
  }

  // A record (stamped: its time goes in front of text) to the sink or the
  // queue.
  void Emit(std::chrono::system_clock::time_point when, bool stamped, std::string_view text) {
    std::unique_lock lk(mu);
    if (sink) {
      if (!stamped) {
        sink(text);
        return;
      }
      std::string line = "time=" + FormatTimeMillis(when);
      line += text;
      sink(line);
      return;
    }
    if (Enqueue(when, stamped, text, lk)) {
      lk.unlock();
      work.notify_one();
    }
  }
};

// The output once made, for a signal handler (which must not make it).
std::atomic<Output*> gOutput{nullptr};

Output& Out() {
  static Output* o = [] {
    auto* made = new Output();  // lives for the process; its thread uses it to the end
    gOutput.store(made, std::memory_order_release);
    return made;
  }();
  return *o;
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

void SetOutput(int fd, size_t maxPendingBytes, std::chrono::milliseconds linger) {
  std::lock_guard lk(Out().mu);
  Out().fd = fd;
  Out().maxPending = maxPendingBytes;
  Out().linger = linger;
  // A linger under the old setting ends now.
  if (Out().Hurry()) Out().work.notify_one();
}

bool Flush(std::chrono::milliseconds timeout) {
  Output& o = Out();
  std::unique_lock lk(o.mu);
  if (!o.Quiet() && o.Hurry()) o.work.notify_one();
  return o.idle.wait_for(lk, timeout, [&] { return o.Quiet(); });
}

void SettleForSignal(int maxMillis) {
  Output* o = gOutput.load(std::memory_order_acquire);
  if (!o) return;
  struct timespec ms {
    0, 1000000
  };
  for (int i = 0; i < maxMillis && o->unwritten.load(std::memory_order_acquire); ++i) nanosleep(&ms, nullptr);
}

size_t PendingBytes() {
  std::lock_guard lk(Out().mu);
  return Out().pending.bytes;
}

namespace {
void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    AppendGoQuote(out, v);
  } else {
    out += v;
  }
}

void AppendBody(std::string& out, Level level, std::string_view msg, const Attrs& attrs) {
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, msg);
  for (const auto& a : attrs) {
    out += ' ';
    AppendValue(out, a.key);
    out += '=';
    if (a.quoteIfNeeded) {
      AppendValue(out, a.value);
    } else {
      out += a.value;
    }
  }
  out += '\n';
}

std::string DroppedBody(uint64_t n) {
  std::string body;
  AppendBody(body, Level::Warn, "dropped " + std::to_string(n) + " log records", {});
  return body;
}
}  // namespace

std::string FormatValue(std::string_view v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string FormatRecord(Level level, std::string_view msg, const Attrs& attrs) {
  std::string line = "time=";
  line += FormatTimeMillis(std::chrono::system_clock::now());
  AppendBody(line, level, msg, attrs);
  return line;
}

void Write(Level level, std::string_view msg, const Attrs& attrs) {
  if (!Enabled(level)) return;
  auto when = std::chrono::system_clock::now();
  // Each thread formats into a buffer of its own that it keeps between
  // records, unless one record made it large.
  thread_local std::string body;
  body.clear();
  AppendBody(body, level, msg, attrs);
  Out().Emit(when, true, body);
  if (body.capacity() > Output::kKeepBytes) std::string().swap(body);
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
  Out().Emit(std::chrono::system_clock::time_point(), false, line);
}

uint64_t WriterSignals() {
  std::lock_guard lk(Out().mu);
  return Out().signals;
}

}  // namespace quillmar::core::log
