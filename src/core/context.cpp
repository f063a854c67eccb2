/*
 * Keeps the shared end state behind contexts and carries an end from parent to child. NewChild
 * makes a State, registers a callback on the parent's State that will cancel it, and books its
 * deadline with one timer thread. A cancel function, the parent's end and the timer all lead to
 * State::Cancel, where the first call fixes err and cause, wakes the waiters and then runs the
 * callbacks on its own thread. Values live apart from this, in a linked list whose nodes do not
 * change once a context holds them.
 */
#include "core/context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmar::core {

QUILLMAR_SENTINEL(ErrCanceled, "context canceled")

QUILLMAR_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")

struct Context::ValueNode {
  const void* key;
  std::any value;
  // The older values, shared with the context this one was derived from.
  std::shared_ptr<const ValueNode> next;
};

namespace {
void RemoveTimer(Clock::time_point when, uint64_t id);
}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  // Set under mu, read without it.
  std::atomic<bool> done{false};
  // The end callbacks run in id order on one thread: the id of the last
  // one that has returned, and that thread while they run.
  uint64_t ranThrough = 0;
  bool callbacksRun = false;
  std::thread::id firing;
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  // Starts at 1 so that 0 can mean "no callback" in parentCallback and in the ids handed to
  // callers.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Link to the parent so that the child deregisters itself when it ends first.
  std::shared_ptr<State> parent;
  uint64_t parentCallback = 0;
  // The deadline's entry in the timer service; 0 when none.
  uint64_t timer = 0;

  // The first call wins and later ones return without effect, so err and cause never change once
  // done is set. The caller must hold a shared_ptr to this State, because a callback may drop the
  // last other reference.
  void Cancel(const Error& e, const Error& c) {
    std::map<uint64_t, std::function<void()>> fns;
    std::shared_ptr<State> p;
    uint64_t pid = 0, tid = 0;
    {
      std::lock_guard lk(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      cause = c ? c : e;
      done.store(true, std::memory_order_release);
      // Taking the whole map under mu decides each callback's fate: RemoveOnDone either erased it
      // before this point or finds nothing and reports false.
      fns.swap(callbacks);
      // Set in the same locked section as done, so WaitCallbackRun cannot see an ended context
      // without knowing which thread runs its callbacks.
      firing = std::this_thread::get_id();
      p = std::move(parent);
      pid = parentCallback;
      tid = timer;
      timer = 0;
    }
    // Called after mu is released, so that this lock and the timer service's are not held
    // together.
    if (tid) RemoveTimer(*deadline, tid);
    cv.notify_all();
    // When the parent's own end led here, its map has already been swapped out and the erase finds
    // nothing.
    if (p && pid) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(pid);
    }
    // mu must be free here: a child's Cancel, run as one of these callbacks, locks this State's mu
    // to deregister itself.
    for (auto& [id, fn] : fns) {
      fn();
      {
        std::lock_guard lk(mu);
        ranThrough = id;
      }
      cv.notify_all();
    }
    {
      std::lock_guard lk(mu);
      callbacksRun = true;
      firing = std::thread::id();
    }
    cv.notify_all();
  }
};

namespace {

// One thread fires every deadline. An ended context takes its entry out at
// once, and the thread is woken only for a deadline earlier than the one it
// sleeps towards.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* t = new TimerService();  // lives for the process
    return *t;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<Context::State> st) {
    std::lock_guard lk(mu_);
    // The id makes keys distinct, so two contexts with the same deadline keep separate entries.
    uint64_t id = ++nextId_;
    timers_.emplace(Key{when, id}, std::move(st));
    // With the thread asleep towards 50, adding 80 leaves it asleep and adding 30 wakes it. While
    // it is awake armed_ is the minimum time, so no notification is sent; it looks at the map
    // again before sleeping.
    if (when < armed_) cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lk(mu_);
    timers_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  TimerService() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      auto now = Clock::now();
      std::vector<std::shared_ptr<Context::State>> due;
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        // The map holds weak pointers, so a pending deadline does not keep a context alive; an
        // expired entry is simply dropped.
        if (auto st = timers_.begin()->second.lock()) due.push_back(std::move(st));
        timers_.erase(timers_.begin());
      }
      if (!due.empty()) {
        // Cancel runs callbacks that may add or remove timers, which would deadlock on mu_ if it
        // were still held.
        lk.unlock();
        for (auto& st : due) st->Cancel(ErrDeadlineExceeded(), Error());
        // This may destroy the last reference to a State and whatever its callbacks captured, so
        // it comes before the lock is taken again.
        due.clear();
        lk.lock();
        // Callbacks take time, so the clock and the map are read afresh before any sleep.
        continue;
      }
      armed_ = timers_.empty() ? Clock::time_point::max() : timers_.begin()->first.first;
      if (timers_.empty()) cv_.wait(lk);
      else cv_.wait_until(lk, armed_);
      armed_ = Clock::time_point::min();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 0;
  Clock::time_point armed_ = Clock::time_point::min();
  std::map<Key, std::weak_ptr<Context::State>> timers_;
};

void RemoveTimer(Clock::time_point when, uint64_t id) { TimerService::Get().Remove(when, id); }

}  // namespace

struct ContextAccess {
  static std::shared_ptr<Context::State>& state(Context& c) { return c.state_; }
  static const std::shared_ptr<Context::State>& state(const Context& c) { return c.state_; }
  static std::shared_ptr<const Context::ValueNode>& values(Context& c) { return c.values_; }

  // Builds a context that ends with its parent or at its deadline, whichever comes first. The
  // child starts with the parent's values; a parent that cannot end leaves it without a parent
  // link.
  static Context NewChild(const Context& parent, std::optional<Clock::time_point> deadline) {
    Context child;
    child.values_ = parent.values_;
    auto st = std::make_shared<Context::State>();
    const auto& ps = parent.state_;
    std::optional<Clock::time_point> pd = ps ? parent.Deadline() : std::nullopt;
    // The earlier deadline counts: a parent at 10 s with a request for 30 s gives 10 s, and a
    // request for 5 s stays 5 s. With no request the parent's deadline is inherited.
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    st->deadline = deadline;
    child.state_ = st;
    if (ps) {
      std::weak_ptr<Context::State> weak = st;
      std::unique_lock lk(ps->mu);
      // Checked under the same lock as the registration below, so the parent cannot end between
      // the two and leave the child unnoticed.
      if (ps->done) {
        Error e = ps->err, c = ps->cause;
        lk.unlock();
        st->Cancel(e, c);
        return child;
      }
      uint64_t id = ps->nextId++;
      // The parent's map owns this callback, so a strong pointer to the parent would be a cycle.
      // The child is held weakly too, so registration does not keep it alive.
      std::weak_ptr<Context::State> pweak = ps;
      ps->callbacks.emplace(id, [weak, pweak] {
        auto s = weak.lock();
        auto p = pweak.lock();
        // The parent's err and cause are read without its lock because they are fixed before its
        // callbacks start.
        if (s && p) s->Cancel(p->err, p->cause);
      });
      lk.unlock();
      std::lock_guard clk(st->mu);
      st->parent = ps;
      st->parentCallback = id;
    }
    if (deadline) {
      if (*deadline <= Clock::now()) {
        st->Cancel(ErrDeadlineExceeded(), Error());
      } else {
        uint64_t id = TimerService::Get().Add(*deadline, st);
        std::unique_lock lk(st->mu);
        // The timer may have fired, or the parent ended, before the id was stored. Cancel then saw
        // timer as 0 and removed nothing, so the entry is taken out here; removing one that has
        // already fired does no harm.
        if (!st->done) {
          st->timer = id;
        } else {
          lk.unlock();
          RemoveTimer(*deadline, id);
        }
      }
    }
    return child;
  }
};

// The acquire load pairs with the release store in Cancel.
bool Context::Done() const { return state_ && state_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lk(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  if (!state_) return Error();
  std::lock_guard lk(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

const std::any* Context::Value(const void* key) const {
  // The newest node comes first, so a later value hides an older one under the same key. The
  // pointer returned lives as long as some context still holds the node.
  for (const ValueNode* n = values_.get(); n; n = n->next.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

void Context::Wait() const {
  if (!state_) {
    // Never ends: block forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(state_->mu);
  // Cancel sets done under mu, so the end cannot slip in between this check and the sleep. Waiters
  // may return while end callbacks are still running.
  state_->cv.wait(lk, [&] { return state_->done.load(); });
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  // With d zero or negative this only reports whether the context has ended.
  return state_->cv.wait_for(lk, d, [&] { return state_->done.load(); });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!state_) return 0;
  std::unique_lock lk(state_->mu);
  // A late callback runs on the caller's thread, without the lock, possibly while earlier
  // callbacks still run on the cancelling thread.
  if (state_->done) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

bool Context::RemoveOnDone(uint64_t id) const {
  if (!state_ || id == 0) return false;
  std::lock_guard lk(state_->mu);
  return state_->callbacks.erase(id) > 0;
}

void Context::WaitCallbackRun(uint64_t id) const {
  if (!state_) return;
  std::unique_lock lk(state_->mu);
  if (!state_->done.load(std::memory_order_relaxed)) return;
  // A callback waiting for its own thread to finish would never return.
  if (state_->firing == std::this_thread::get_id()) return;
  // Ids run in ascending order, so with callbacks 1, 2 and 3 a wait for 2 ends once 2 has
  // returned, even if 3 is still running.
  state_->cv.wait(lk, [&] { return state_->callbacksRun || state_->ranThrough >= id; });
}

OnDoneScope::OnDoneScope(const Context& ctx, std::function<void()> fn, bool runIfEnded) : ctx_(ctx) {
  if (!ctx.CanEnd()) return;
  // Uses the scope's own copy, which keeps the State alive until the scope is gone.
  auto& st = ContextAccess::state(ctx_);
  std::unique_lock lk(st->mu);
  if (st->done.load(std::memory_order_relaxed)) {
    lk.unlock();
    if (runIfEnded) fn();
    return;
  }
  // Registered under the lock that checked done, so fn cannot fall between "already ended" and
  // "registered".
  id_ = st->nextId++;
  st->callbacks.emplace(id_, std::move(fn));
  armed_ = true;
}

bool OnDoneScope::TryRelease() {
  // Unarmed means nothing was registered or it has been released already, so repeated calls are
  // harmless.
  if (!armed_) return true;
  if (ctx_.RemoveOnDone(id_)) {
    armed_ = false;
    return true;
  }
  return false;
}

void OnDoneScope::Release() {
  if (TryRelease()) return;
  armed_ = false;
  ctx_.WaitCallbackRun(id_);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context c = ContextAccess::NewChild(parent, std::nullopt);
  // The cancel function holds the State weakly: it does not prolong the context, and calling it
  // after the context is gone does nothing.
  std::weak_ptr<Context::State> st = ContextAccess::state(c);
  return {c, [st] {
            if (auto s = st.lock()) s->Cancel(ErrCanceled(), Error());
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  Context c = ContextAccess::NewChild(parent, std::nullopt);
  std::weak_ptr<Context::State> st = ContextAccess::state(c);
  return {c, [st](Error cause) {
            // An empty cause makes Cause() report ErrCanceled.
            if (auto s = st.lock()) s->Cancel(ErrCanceled(), cause);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = ContextAccess::NewChild(parent, deadline);
  std::weak_ptr<Context::State> st = ContextAccess::state(c);
  return {c, [st] {
            if (auto s = st.lock()) s->Cancel(ErrCanceled(), Error());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  // A zero or negative timeout gives a context that has already ended on return.
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  // Copies the state pointer instead of making a child, so both contexts end together and share
  // one deadline.
  Context c = parent;
  auto node = std::make_shared<Context::ValueNode>();
  node->key = key;
  node->value = std::move(value);
  node->next = ContextAccess::values(c);
  ContextAccess::values(c) = std::move(node);
  return c;
}

Context WithoutCancel(const Context& parent) {
  Context c = parent;
  // Clears only the copy's pointer, which drops the deadline as well; the parent is unaffected.
  ContextAccess::state(c).reset();
  return c;
}

Status Sleep(const Context& ctx, Clock::duration d) {
  // An already ended context fails at once, whatever d is.
  if (ctx.WaitFor(d)) return Fail(ctx.Err());
  return {};
}

}  // namespace quillmar::core
