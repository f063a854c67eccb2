// The per-agent-server notification queue: first in, first out, drained by
// one worker thread that delivers one entry at a time with a context of its
// own. Producers never wait for delivery; Wait lets a request hold its reply
// until everything queued so far has been delivered.
//
// The queue has no size limit by design (nothing an agent streams is
// dropped). Delivered slots are cleared at once; once more than 1024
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

  AsyncNotificationQueue() = default;
  // Stops the worker after the delivery in progress (the proxy's queues live
  // as long as the process).
  ~AsyncNotificationQueue();
  AsyncNotificationQueue(const AsyncNotificationQueue&) = delete;
  AsyncNotificationQueue& operator=(const AsyncNotificationQueue&) = delete;

  // Appends an entry; a null delivery function is ignored. Starts the
  // worker on first use.
  void Enqueue(Deliver deliver, std::string method, core::Json params);
  // Returns once nothing is pending (entries enqueued while waiting
  // included), or ctx's error when ctx ends first.
  core::Status Wait(const core::Context& ctx);

  // Called under the queue's lock after each compaction with the delivered
  // count it dropped and the entries kept (for tests).
  void SetCompactionObserver(std::function<void(size_t head, size_t kept)> fn);

 private:
  struct Entry {
    Deliver deliver;
    std::string method;
    core::Json params;
  };
  void Start();
  void Run();

  std::once_flag once_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<Entry> items_;
  size_t head_ = 0;
  int64_t pending_ = 0;
  bool stop_ = false;
  std::function<void(size_t, size_t)> onCompact_;
  std::thread worker_;
};

// A session title without the helper's own handoff and host-context
// elements and references, trimmed.
std::string SanitizeSessionTitle(const std::string& title);

}  // namespace quillmar::agents
