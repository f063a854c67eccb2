/*
 * Passes each notification straight to the primary and into a queue per phone, from which one
 * message at a time goes to the phone's connection. The delivery functions take a snapshot of the
 * recipients under mu_, release it, and only then notify or enqueue, so callbacks run without that
 * lock. Enqueue starts Pump on an idle client; after that, each report that a message was written
 * keeps the queue moving until it is empty. A phone whose queue is full is closed rather than left
 * with a gap.
 */
#include "remote/hub.h"

#include <vector>

#include "core/log.h"
#include "core/tasks.h"

namespace quillmar::remote {

// Must be owned by a shared_ptr: the written callback holds one, which keeps the client alive
// after it is unregistered while a message is still under way. The mutex mu guards the queue and
// the four flags; id, post and drop are set before the client is registered and stay unchanged.
struct Hub::RemoteClient : std::enable_shared_from_this<RemoteClient> {
  std::string id;
  PostFunc post;
  std::function<void()> drop;
  std::mutex mu;
  // Params are shared by all recipients and never copied.
  std::deque<std::pair<std::string, std::shared_ptr<const Json>>> queue;
  bool closed = false;
  bool busy = false;          // a notification is with the connection (or being handed over)
  bool posting = false;       // inside post
  bool writtenEarly = false;  // its written came before post returned
  std::once_flag once;

  // Raises closed (at most once); calls drop when asked.
  void Close(bool callDrop) {
    // Whichever call comes first decides: after an unregister, a later overflow no longer calls
    // drop. As drop runs inside call_once, it must not call the unregister function on the same
    // thread, which would enter the same once flag again and deadlock.
    std::call_once(once, [&] {
      {
        std::lock_guard lk(mu);
        closed = true;  // what is still queued is discarded
      }
      if (callDrop && drop) drop();
    });
  }

  // Hands the queue over one notification at a time; the caller has raised
  // busy. Returns when the queue is empty or one is on its way, whose
  // written goes on from there (in this loop when it comes before post
  // returns, so a connection that writes at once costs no recursion).
  void Pump() {
    for (;;) {
      std::pair<std::string, std::shared_ptr<const Json>> msg;
      {
        std::lock_guard lk(mu);
        // The empty test and the clearing of busy share one hold of the lock. Enqueue therefore
        // either sees busy and leaves its message to this loop, or sees it cleared and starts a
        // new one; no message is left waiting without a pump.
        if (closed || queue.empty()) {
          busy = false;
          return;
        }
        msg = std::move(queue.front());
        queue.pop_front();
        // Both flags are set before post, because written may arrive on another thread before post
        // has returned.
        posting = true;
        writtenEarly = false;
      }
      // Called without mu, since Written takes it and a connection that writes at once would
      // deadlock.
      auto s = post(msg.first, msg.second, [self = shared_from_this()] { self->Written(); });
      {
        std::lock_guard lk(mu);
        posting = false;
        // The message is still on its way: busy stays up, and Written carries on from here. After
        // an early written or a failure the loop takes the next message; a failed one is not tried
        // again.
        if (s && !writtenEarly) return;
      }
      if (!s) core::log::Debug("remoteaccess: notify to remote client failed", {{"client", id}, {"error", s.error()}});
    }
  }

  void Written() {
    {
      std::lock_guard lk(mu);
      // While post is running, the loop in Pump is still active and only needs the mark. Otherwise
      // that loop has returned with busy up, and this thread takes it over.
      if (posting) {
        writtenEarly = true;
        return;
      }
    }
    Pump();
  }
};

void Hub::SetPrimary(NotifyFunc notify) {
  std::lock_guard lk(mu_);
  primary_ = std::move(notify);
  // With 0 stored, the next SetPrimaryConnection installs its function whatever its number.
  primaryConnection_.store(0, std::memory_order_relaxed);
}

void Hub::SetPrimaryConnection(uint64_t connection, const NotifyFunc& notify) {
  // The number alone is compared: a different notify under the same number is ignored, and 0 would
  // match the state left by SetPrimary and install nothing.
  if (primaryConnection_.load(std::memory_order_acquire) == connection) return;
  std::lock_guard lk(mu_);
  primary_ = notify;
  // Stored after primary_, so a thread that sees the number here can rely on the function being in
  // place.
  primaryConnection_.store(connection, std::memory_order_release);
}

std::function<void()> Hub::RegisterRemoteAsync(const std::string& id, PostFunc post, std::function<void()> drop) {
  auto c = std::make_shared<RemoteClient>();
  c->id = id;
  c->post = std::move(post);
  c->drop = std::move(drop);
  {
    std::lock_guard lk(mu_);
    remotes_[id] = c;
  }
  // The returned function holds a plain pointer to the hub, which must outlive it. Calling it
  // twice does no harm.
  return [this, id, c] {
    {
      std::lock_guard lk(mu_);
      auto it = remotes_.find(id);
      // The entry is removed only if it is still this client: when a phone has registered again
      // under the same id, the old connection's unregister leaves the new one in place.
      if (it != remotes_.end() && it->second == c) remotes_.erase(it);
    }
    c->Close(false);
  };
}

std::function<void()> Hub::RegisterRemote(const std::string& id, SendFunc send, std::function<void()> drop) {
  return RegisterRemoteAsync(
      id,
      [send = std::move(send)](const std::string& method, const SharedJson& params,
                               const std::function<void()>& written) -> core::Status {
        // A failure returns without calling written, as PostFunc demands. On success written comes
        // before this function returns, so Pump goes on in its loop.
        if (auto s = send(core::Context(), method, *params); !s) return s;
        written();
        return {};
      },
      std::move(drop));
}

void Hub::ReplaceQueued(std::string method) {
  std::lock_guard lk(replaceMu_);
  replaceQueued_.push_back(std::move(method));
}

bool Hub::Replaces(const std::string& method) const {
  std::lock_guard lk(replaceMu_);
  for (const auto& m : replaceQueued_)
    if (m == method) return true;
  return false;
}

void Hub::Enqueue(const std::shared_ptr<RemoteClient>& c, const std::string& method, const SharedJson& params) {
  bool overflow = false, start = false;
  // Looked up before c->mu is taken, so the two mutexes are never held together here.
  bool replace = Replaces(method);
  {
    std::lock_guard lk(c->mu);
    if (replace) {
      // A whole state: the one still waiting is out of date.
      for (auto it = c->queue.begin(); it != c->queue.end(); ++it)
        if (it->first == method) {
          // One removal is enough, because each enqueue of such a method takes out its
          // predecessor. A message already handed to post has left the queue and is still
          // delivered before the new one.
          c->queue.erase(it);
          break;
        }
    }
    // Tested after the removal above, so a full queue that holds an older state still accepts the
    // newer one. With 1024 others waiting, the new message is not queued and the client is closed.
    if (c->queue.size() >= kRemoteQueueCapacity) {
      overflow = true;
    } else {
      c->queue.emplace_back(method, params);
      start = !c->busy;
      c->busy = true;
    }
  }
  if (overflow) {
    core::log::Warn("remoteaccess: dropping remote client, notification queue overflow", {{"client", c->id}});
    // Close takes c->mu itself, so it has to wait until the block above has released it.
    c->Close(true);
    return;
  }
  // Only the call that raised busy pumps, and it does so on the notifying thread.
  if (start) c->Pump();
}

void Hub::enqueueRemotesExcept(const std::string& excluded, const std::string& method, const Json& params) {
  enqueueRemotesExceptShared(excluded, method, std::make_shared<const Json>(params));
}

void Hub::enqueueRemotesExceptShared(const std::string& excluded, const std::string& method, const SharedJson& params) {
  // Handing over may write: outside the lock.
  Recipients r = RecipientsExcept(excluded.empty() ? nullptr : &excluded);
  for (const auto& c : r.remotes) Enqueue(c, method, params);
}

bool Hub::enqueueTo(const std::string& id, const std::string& method, const Json& params) {
  {
    std::lock_guard lk(mu_);
    // Tested first so that params are not copied for an unknown id. The phone may leave before the
    // second lookup, which then returns false.
    if (!remotes_.contains(id)) return false;
  }
  return enqueueToShared(id, method, std::make_shared<const Json>(params));
}

bool Hub::enqueueToShared(const std::string& id, const std::string& method, const SharedJson& params) {
  std::shared_ptr<RemoteClient> c;
  {
    std::lock_guard lk(mu_);
    auto it = remotes_.find(id);
    if (it == remotes_.end()) return false;
    c = it->second;
  }
  Enqueue(c, method, params);
  // True means that the phone was registered, not that the message arrived: an overflow in Enqueue
  // also ends here.
  return true;
}

Hub::Recipients Hub::RecipientsExcept(const std::string* origin) const {
  Recipients r;
  std::lock_guard lk(mu_);
  r.primary = primary_;
  for (const auto& [id, c] : remotes_)
    if (!origin || id != *origin) r.remotes.push_back(c);
  return r;
}

void Hub::SendToPrimary(const NotifyFunc& primary, const core::Context& ctx, const std::string& method,
                        const Json& params, const char* failure) {
  if (!primary) return;
  if (auto s = primary(ctx, method, params); !s) core::log::Debug(failure, {{"error", s.error()}});
}

void Hub::EnqueueCopy(const std::vector<std::shared_ptr<RemoteClient>>& remotes, const std::string& method,
                      const Json& params) {
  if (remotes.empty()) return;
  auto shared = std::make_shared<const Json>(params);
  for (const auto& c : remotes) Enqueue(c, method, shared);
}

void Hub::fanOutNotify(const std::string& origin, const std::string& method, const Json& params) {
  Recipients r = RecipientsExcept(&origin);
  // The primary has no entry among the phones, so as the origin it has to be left out here.
  if (origin != "primary")
    SendToPrimary(r.primary, core::Context(), method, params, "remoteaccess: notify to primary failed");
  EnqueueCopy(r.remotes, method, params);
}

void Hub::NotifyAll(const std::string& method, const Json& params) {
  Recipients r = RecipientsExcept(nullptr);
  SendToPrimary(r.primary, core::Context(), method, params, "remoteaccess: NotifyAll to primary failed");
  EnqueueCopy(r.remotes, method, params);
}

void Hub::NotifyAllShared(const std::string& method, const SharedJson& params) {
  Recipients r = RecipientsExcept(nullptr);
  // params is dereferenced for the primary, so it must not be null.
  SendToPrimary(r.primary, core::Context(), method, *params, "remoteaccess: NotifyAll to primary failed");
  for (const auto& c : r.remotes) Enqueue(c, method, params);
}

void Hub::NotifyPrimaryShared(const core::Context& ctx, const std::string& method, const SharedJson& params) {
  NotifyPrimary(ctx, method, *params);
}

void Hub::NotifyPrimary(const core::Context& ctx, const std::string& method, const Json& params) {
  NotifyFunc primary;
  {
    std::lock_guard lk(mu_);
    // Calling a copy outside the lock lets the primary's function use the hub again without
    // deadlocking.
    primary = primary_;
  }
  SendToPrimary(primary, ctx, method, params, "remoteaccess: notify to primary failed");
}

void Hub::NotifyClient(const std::string& id, const std::string& method, const Json& params) {
  if (id == "primary") {
    NotifyPrimary(core::Context(), method, params);
    return;
  }
  if (!enqueueTo(id, method, params))
    core::log::Debug("remoteaccess: notify to departed client dropped", {{"client", id}, {"method", method}});
}

NotifyFunc Hub::WrapNotify(const std::string& origin, NotifyFunc inner) {
  return [this, origin, inner = std::move(inner)](const core::Context& ctx, const std::string& method,
                                                  const Json& params) -> core::Status {
    // The inner function is skipped here, so the origin itself receives nothing.
    if (method == NotifyOthersMethod) {
      auto m = params.is_object() ? params.find("method") : params.end();
      if (!params.is_object() || m == params.end() || !m->is_string())
        return core::Fail("remoteaccess: NotifyOthersMethod requires methods.NotifyOthersParams");
      auto p = params.find("params");
      // Missing "params" are delivered as null.
      fanOutNotify(origin, m->get<std::string>(), p == params.end() ? Json() : *p);
      return {};
    }
    // The origin hears through inner first, then the other clients through the hub. They are
    // notified even when inner fails, and the caller gets inner's status; without an inner
    // function that is success.
    core::Status s = inner ? inner(ctx, method, params) : core::Status{};
    fanOutNotify(origin, method, params);
    return s;
  };
}

size_t Hub::RemoteCount() const {
  std::lock_guard lk(mu_);
  return remotes_.size();
}

}  // namespace quillmar::remote
