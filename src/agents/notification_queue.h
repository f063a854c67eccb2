// The per-agent-server notification queue: first in, first out, drained by
// one worker thread that delivers one entry at a time with a context of its
// own. Producers never wait for delivery; Wait lets a request hold its reply
// until everything queued so far has been delivered. The notifications a
// run of deliveries sends leave together (rpc::NotifyBatch) once the queue
// has run dry, or as soon as a batch's bytes fill a write.
//
// Nothing an agent streams is dropped. Each entry may carry the length of
// the agent's line it came from; once those lengths add up past the byte
// limit, WaitForRoom holds the agent's reader until they fall below half of
// it, so a client that reads slowly slows the agent instead of growing the
// helper. Enqueue itself never waits. Delivered slots are cleared at once; once more than 1024
// delivered entries sit at the front and they are at least half of the
// storage, the rest moves into fresh storage; an empty queue drops its
// storage.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace quillmar::agents {

class AsyncNotificationQueue {
 public:
  using Deliver = std::function<void(const core::Context&, const std::string& method, const core::Json& params)>;
  // Delivers an entry queued as text (a streamed update's params as the
  // agent wrote them) with the tag it was queued with; it may take the text.
  using DeliverText = std::function<void(const core::Context&, const std::string& tag, std::string& text)>;

  AsyncNotificationQueue() = default;
  // Stops the worker after the delivery in progress (the proxy's queues live
  // as long as the process).
  ~AsyncNotificationQueue();
  AsyncNotificationQueue(const AsyncNotificationQueue&) = delete;
  AsyncNotificationQueue& operator=(const AsyncNotificationQueue&) = delete;

  // The queued line bytes past which WaitForRoom holds its caller: enough
  // to keep the worker busy while the reader waits on it, and no more (a
  // streamed update's entry holds a few times its line's bytes).
  static constexpr size_t kDefaultByteLimit = size_t(4) << 20;

  // Appends an entry; a null delivery function is ignored. Starts the
  // worker on first use. bytes counts towards the limit until the entry
  // has been delivered.
  void Enqueue(Deliver deliver, std::string method, core::Json params, size_t bytes = 0);
  // The same for an entry held as text; method names it in failure lines.
  void EnqueueText(DeliverText deliver, std::string method, std::string tag, std::string text, size_t bytes = 0);
  // Returns at once until the queued bytes pass the limit; from then on,
  // once they have fallen below half of it, or when ctx ends.
  void WaitForRoom(const core::Context& ctx);
  // The bytes of the entries not yet delivered.
  size_t QueuedBytes();
  void SetByteLimit(size_t limit);
  // Returns once nothing is pending (entries enqueued while waiting
  // included), or ctx's error when ctx ends first.
  core::Status Wait(const core::Context& ctx);

  // Called under the queue's lock after each compaction with the delivered
  // count it dropped and the entries kept (for tests).
  void SetCompactionObserver(std::function<void(size_t head, size_t kept)> fn);

 private:
  struct Entry {
    Deliver deliver;
    DeliverText deliverText;  // set instead of deliver for a text entry
    std::string method;
    core::Json params;
    std::string tag;
    std::string text;
    size_t bytes = 0;
  };
  void Start();
  void Push(Entry e);
  void Run();

  std::once_flag once_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<Entry> items_;
  size_t head_ = 0;
  int64_t pending_ = 0;
  size_t bytes_ = 0;  // of the entries not yet completely delivered
  size_t byteLimit_ = kDefaultByteLimit;
  bool full_ = false;  // past the limit, and not yet below half of it since
  bool stop_ = false;
  std::function<void(size_t, size_t)> onCompact_;
  std::thread worker_;
};

// A session title without the helper's own handoff and host-context
// elements and references, trimmed.
std::string SanitizeSessionTitle(const std::string& title);

}  // namespace quillmar::agents
