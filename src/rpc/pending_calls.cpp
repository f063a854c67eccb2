/*
 * Matches answers to waiting callers through a map of shared records guarded by one mutex. Call
 * registers a record, sends and sleeps; Resolve or Close fills the record, takes it out of the map
 * and wakes the sleepers.
 */
#include "rpc/pending_calls.h"

namespace quillmar::rpc {

using core::Fail;

PendingCalls::PendingCalls(core::Error closedError) : closedError_(std::move(closedError)) {}

core::Result<core::Json> PendingCalls::Call(const core::Context& ctx,
                                            const std::function<core::Status(uint64_t id)>& send,
                                            const std::function<void()>& onAbandoned) {
  if (auto e = ctx.Err()) return Fail(e);
  auto p = std::make_shared<Pending>();
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(closedError_);
    id = nextId_++;
    // Registered before sending, since the answer may arrive on another thread before send
    // returns.
    pending_[id] = p;
  }
  if (auto s = send(id); !s) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return Fail(s.error());
  }
  std::unique_lock lk(mu_);
  bool done = core::WaitUntil(ctx, cv_, lk, [&] { return p->done; });
  // Still under the lock that saw done unset, so a later Resolve finds nothing and returns false.
  if (!done) pending_.erase(id);
  lk.unlock();
  if (!done) {
    if (onAbandoned) onAbandoned();
    return Fail(ctx.Err());
  }
  if (p->failure) return Fail(p->failure);
  if (p->error) return Fail(core::Error::Wire(*p->error));
  return std::move(p->result);
}

bool PendingCalls::Resolve(uint64_t id, core::Json result, std::optional<core::WireError> error) {
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    std::shared_ptr<Pending> p = std::move(it->second);
    pending_.erase(it);
    p->done = true;
    p->result = std::move(result);
    p->error = std::move(error);
  }
  // All callers share one condition variable, so waking just one could miss the caller whose
  // record is done.
  cv_.notify_all();
  return true;
}

void PendingCalls::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, p] : pending_) {
      p->done = true;
      p->failure = closedError_;
    }
    pending_.clear();
  }
  cv_.notify_all();
}

}  // namespace quillmar::rpc
