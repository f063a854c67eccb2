/*
 * Delivers queued notifications in order on one worker thread, and cleans session titles with
 * regular expressions. Producers append under mu_ through Push; Run takes one entry at a time,
 * lets the lock go while the callback runs, and lowers the pending and byte counts only
 * afterwards. The worker, Wait and WaitForRoom sleep on the same condition variable, so wake-ups
 * use notify_all. The title half is separate: SanitizeSessionTitle applies its patterns in order,
 * then trims white space.
 */
#include "agents/notification_queue.h"

#include <re2/re2.h>

#include <exception>
#include <optional>

#include "core/log.h"
#include "rpc/connection.h"

namespace quillmar::agents {

namespace {
constexpr size_t kCompactAfter = 1024;
}

// stop_ is set under mu_ so that the worker cannot miss it between testing it and going to sleep.
// Entries still queued are discarded undelivered.
AsyncNotificationQueue::~AsyncNotificationQueue() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cond_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void AsyncNotificationQueue::Start() {
  std::call_once(once_, [this] { worker_ = std::thread([this] { Run(); }); });
}

void AsyncNotificationQueue::SetCompactionObserver(std::function<void(size_t, size_t)> fn) {
  std::lock_guard lk(mu_);
  onCompact_ = std::move(fn);
}

void AsyncNotificationQueue::Enqueue(Deliver deliver, std::string method, core::Json params, size_t bytes) {
  if (!deliver) return;
  Push(Entry{std::move(deliver), {}, std::move(method), std::move(params), {}, {}, bytes});
}

void AsyncNotificationQueue::EnqueueText(DeliverText deliver, std::string method, std::string tag, std::string text,
                                         size_t bytes) {
  if (!deliver) return;
  Push(Entry{{}, std::move(deliver), std::move(method), {}, std::move(tag), std::move(text), bytes});
}

void AsyncNotificationQueue::Push(Entry e) {
  Start();
  bool wake;
  {
    std::lock_guard lk(mu_);
    // The worker is asleep only on an empty queue: it is woken for the first
    // entry, and finds the rest itself.
    wake = head_ >= items_.size();
    // Counted under the same lock as the append, so the worker cannot subtract an entry before it
    // was added.
    bytes_ += e.bytes;
    items_.push_back(std::move(e));
    ++pending_;
    if (bytes_ > byteLimit_) full_ = true;
  }
  if (wake) cond_.notify_all();
}

void AsyncNotificationQueue::WaitForRoom(const core::Context& ctx) {
  std::unique_lock lk(mu_);
  (void)core::WaitUntil(ctx, cond_, lk, [this] { return !full_ || stop_; });
}

size_t AsyncNotificationQueue::QueuedBytes() {
  std::lock_guard lk(mu_);
  return bytes_;
}

void AsyncNotificationQueue::SetByteLimit(size_t limit) {
  {
    std::lock_guard lk(mu_);
    byteLimit_ = limit;
    // Judged afresh, without the half-way rule Run uses, so raising the limit can free a waiting
    // reader at once.
    full_ = bytes_ > limit;
  }
  cond_.notify_all();
}

// pending_ drops only after a callback has returned, so a callback that calls Wait on its own
// queue waits for itself until ctx ends.
core::Status AsyncNotificationQueue::Wait(const core::Context& ctx) {
  Start();
  std::unique_lock lk(mu_);
  if (!core::WaitUntil(ctx, cond_, lk, [this] { return pending_ == 0; })) return core::Fail(ctx.Err());
  return {};
}

void AsyncNotificationQueue::Run() {
  // Declared first: it ends (and writes what it holds) after the lock is let go.
  std::optional<rpc::NotifyBatch> batch;
  std::unique_lock lk(mu_);
  for (;;) {
    while (head_ >= items_.size()) {
      if (batch) {
        // Everything queued has been delivered: what it sent leaves now.
        lk.unlock();
        batch.reset();
        lk.lock();
        continue;
      }
      std::vector<Entry>().swap(items_);
      head_ = 0;
      if (stop_) return;
      cond_.wait(lk);
    }
    if (stop_) return;
    Entry e = std::move(items_[head_]);
    items_[head_] = Entry{};
    ++head_;
    // With 2050 slots the move happens once head_ is 1025, with 5000 not before 2500: no more
    // entries are moved than were delivered, which keeps the cost per entry constant.
    if (head_ > kCompactAfter && 2 * head_ >= items_.size()) {
      std::vector<Entry> rest;
      rest.reserve(items_.size() - head_);
      for (size_t i = head_; i < items_.size(); ++i) rest.push_back(std::move(items_[i]));
      size_t dropped = head_;
      items_.swap(rest);
      head_ = 0;
      if (onCompact_) onCompact_(dropped, items_.size());
    }
    // Callbacks run unlocked, so they may enqueue here without a deadlock.
    lk.unlock();
    if (!batch) batch.emplace();
    // One faulty delivery must not stop the agent server's stream.
    try {
      if (e.deliverText) e.deliverText(core::Context::Background(), e.tag, e.text);
      else e.deliver(core::Context::Background(), e.method, e.params);
    } catch (const std::exception& ex) {
      core::log::Error("acpproxy: notification delivery failed", {{"method", e.method}, {"error", ex.what()}});
    } catch (...) {
      core::log::Error("acpproxy: notification delivery failed", {{"method", e.method}, {"error", "unknown fault"}});
    }
    size_t delivered = e.bytes;
    // Frees what the callback captured before the entry stops counting as pending, and outside the
    // lock.
    e = Entry{};
    lk.lock();
    --pending_;
    bytes_ -= delivered;
    // Waiters are woken when what they wait for has come: room for the
    // reader, or nothing pending.
    bool wake = pending_ == 0;
    // At the default limit of 4194304 bytes, a held reader goes on once fewer than 2097152 are
    // left; the gap keeps it from stopping and starting around a single value.
    if (full_ && bytes_ < byteLimit_ / 2) {
      full_ = false;
      wake = true;
    }
    if (wake) cond_.notify_all();
  }
}

namespace {
// Elements are cut before bare references of the same kind, so a reference in front of its element
// goes with it. An element without its closing tag is cut through to the end of the text; a bare
// reference is cut only at either end.
struct TitlePatterns {
  std::vector<std::unique_ptr<RE2>> res;
  TitlePatterns() {
    const char* patterns[] = {
        R"re((?:quillmar://handoff/[^\s"]+\.md\s*)?<context\s+ref="quillmar://handoff/[^"]+">[\s\S]*?(?:</context>|$))re",
        R"re(<quillmar-handoff>[\s\S]*?(?:</quillmar-handoff>|$))re",
        R"re(^\s*quillmar://handoff/[^\s"]+\.md\s*|\s*quillmar://handoff/[^\s"]+\.md\s*$)re",
        R"re((?:quillmar://host-context\.md\s*)?<context\s+ref="quillmar://host-context\.md">[\s\S]*?(?:</context>|$))re",
        R"re(<quillmar-system-instructions>[\s\S]*?(?:</quillmar-system-instructions>|$))re",
        R"re(^\s*quillmar://host-context\.md\s*|\s*quillmar://host-context\.md\s*$)re",
    };
    RE2::Options opts;
    opts.set_log_errors(false);
    // "$" is the end of the text, not of a line.
    opts.set_never_nl(false);
    for (const char* p : patterns) res.push_back(std::make_unique<RE2>(p, opts));
  }
};

const TitlePatterns& Patterns() {
  static const TitlePatterns* p = new TitlePatterns();
  return *p;
}

// Unicode white space at the ends of UTF-8 text.
size_t WhiteSpaceAt(const std::string& s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? s[i + k] : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::string TrimUnicodeSpace(const std::string& s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = WhiteSpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back over one UTF-8 sequence and test it.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = WhiteSpaceAt(s, k);
    // The space must fill the whole sequence: for "a" followed by C2 A0, e is 3, k steps back to 1
    // and n is 2, so e becomes 1.
    if (n != e - k) break;
    e = k;
  }
  return s.substr(b, e - b);
}
}  // namespace

std::string SanitizeSessionTitle(const std::string& title) {
  std::string s = title;
  for (const auto& re : Patterns().res) RE2::GlobalReplace(&s, *re, "");
  return TrimUnicodeSpace(s);
}

}  // namespace quillmar::agents
