// The hub delivers notifications to every connected client: the app
// ("primary", notified directly on the producer's task) and any number of
// phones, each through its own queue of 1024. A phone's connection takes
// one notification at a time without waiting and reports when it has left;
// the next waits in the queue until then, so no thread waits for a phone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace quillmar::remote {

using core::Json;
using NotifyFunc = std::function<core::Status(const core::Context&, const std::string& method, const Json& params)>;
using SendFunc = NotifyFunc;
// One notification's params, built once and shared by every recipient (and
// by the session log that keeps it for replay).
using SharedJson = std::shared_ptr<const Json>;

// Never sent on a wire: an instruction to deliver params' "method" and
// "params" to every client but the sender.
inline constexpr const char* NotifyOthersMethod = "quillmar/hub/notifyOthers";
inline constexpr size_t kRemoteQueueCapacity = 1024;

// Hands one notification to a phone's connection without waiting and calls
// written (on any thread, at most once) when it has left or the connection
// has ended; a failure returned means written will not be called.
using PostFunc =
    std::function<core::Status(const std::string& method, const SharedJson& params, std::function<void()> written)>;

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void SetPrimary(NotifyFunc notify);
  // The same for the app's connection number connection (not 0): while it
  // is the primary already, nothing is copied and no lock is taken.
  void SetPrimaryConnection(uint64_t connection, const NotifyFunc& notify);
  // Before the first phone: notifications of method carry a whole state, so
  // a newer one replaces one still in a phone's queue.
  void ReplaceQueued(std::string method);
  // Adds a phone with an empty queue; returns the unregister function.
  std::function<void()> RegisterRemoteAsync(const std::string& id, PostFunc post, std::function<void()> drop);
  // The same for a phone whose send returns once the message has left (it
  // runs on the notifying thread).
  std::function<void()> RegisterRemote(const std::string& id, SendFunc send, std::function<void()> drop);
  void NotifyAll(const std::string& method, const Json& params);
  void NotifyPrimary(const core::Context& ctx, const std::string& method, const Json& params);
  void NotifyClient(const std::string& id, const std::string& method, const Json& params);
  // Queues to every phone (the app excluded).
  void NotifyRemotes(const std::string& method, const Json& params) { enqueueRemotesExcept("", method, params); }
  // The notify function put in place of a request's own for origin.
  NotifyFunc WrapNotify(const std::string& origin, NotifyFunc inner);

  void enqueueRemotesExcept(const std::string& excluded, const std::string& method, const Json& params);
  bool enqueueTo(const std::string& id, const std::string& method, const Json& params);

  // The same deliveries over params that the caller has already built as a
  // shared value: every phone queue holds that one value, nothing is copied.
  void NotifyAllShared(const std::string& method, const SharedJson& params);
  void NotifyPrimaryShared(const core::Context& ctx, const std::string& method, const SharedJson& params);
  void enqueueRemotesExceptShared(const std::string& excluded, const std::string& method, const SharedJson& params);
  bool enqueueToShared(const std::string& id, const std::string& method, const SharedJson& params);
  void fanOutNotify(const std::string& origin, const std::string& method, const Json& params);

  size_t RemoteCount() const;

 private:
  struct RemoteClient;
  void Enqueue(const std::shared_ptr<RemoteClient>& c, const std::string& method, const SharedJson& params);
  bool Replaces(const std::string& method) const;
  // The app's notify function and every phone but origin's (every phone when
  // origin is null), taken under one hold of the lock.
  struct Recipients {
    NotifyFunc primary;
    std::vector<std::shared_ptr<RemoteClient>> remotes;
  };
  Recipients RecipientsExcept(const std::string* origin) const;
  // Notifies the app, when there is one; a failure is logged with the text
  // failure.
  static void SendToPrimary(const NotifyFunc& primary, const core::Context& ctx, const std::string& method,
                            const Json& params, const char* failure);
  // Queues params to the phones as one shared copy, made only when there is
  // a phone to take it.
  void EnqueueCopy(const std::vector<std::shared_ptr<RemoteClient>>& remotes, const std::string& method,
                   const Json& params);

  mutable std::mutex mu_;
  NotifyFunc primary_;
  // The connection primary_ belongs to (0: set by SetPrimary); written
  // under mu_.
  std::atomic<uint64_t> primaryConnection_{0};
  mutable std::mutex replaceMu_;  // replaceQueued_ alone: taken under mu_ too
  std::vector<std::string> replaceQueued_;
  std::map<std::string, std::shared_ptr<RemoteClient>> remotes_;
};

}  // namespace quillmar::remote
