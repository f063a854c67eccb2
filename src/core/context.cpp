#include "core/context.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmar::core {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct Context::ValueNode {
  const void* key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Link to the parent so that the child deregisters itself when it ends first.
  std::shared_ptr<State> parent;
  uint64_t parentCallback = 0;

  void Cancel(const Error& e, const Error& c) {
    std::map<uint64_t, std::function<void()>> fns;
    std::shared_ptr<State> p;
    uint64_t pid = 0;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = e;
      cause = c ? c : e;
      fns.swap(callbacks);
      p = std::move(parent);
      pid = parentCallback;
    }
    cv.notify_all();
    if (p && pid) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(pid);
    }
    for (auto& [id, fn] : fns) fn();
  }
};

namespace {

// One thread fires every deadline.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* t = new TimerService();  // lives for the process
    return *t;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> st) {
    std::lock_guard lk(mu_);
    timers_.emplace(when, std::move(st));
    cv_.notify_one();
  }

 private:
  TimerService() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = timers_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto st = it->second.lock();
      timers_.erase(it);
      if (st) {
        lk.unlock();
        st->Cancel(ErrDeadlineExceeded(), Error());
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> timers_;
};

}  // namespace

struct ContextAccess {
  static std::shared_ptr<Context::State>& state(Context& c) { return c.state_; }
  static const std::shared_ptr<Context::State>& state(const Context& c) { return c.state_; }
  static std::shared_ptr<const Context::ValueNode>& values(Context& c) { return c.values_; }

  static Context NewChild(const Context& parent, std::optional<Clock::time_point> deadline) {
    Context child;
    child.values_ = parent.values_;
    auto st = std::make_shared<Context::State>();
    const auto& ps = parent.state_;
    std::optional<Clock::time_point> pd = ps ? parent.Deadline() : std::nullopt;
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    st->deadline = deadline;
    child.state_ = st;
    if (ps) {
      std::weak_ptr<Context::State> weak = st;
      std::unique_lock lk(ps->mu);
      if (ps->done) {
        Error e = ps->err, c = ps->cause;
        lk.unlock();
        st->Cancel(e, c);
        return child;
      }
      uint64_t id = ps->nextId++;
      std::weak_ptr<Context::State> pweak = ps;
      ps->callbacks.emplace(id, [weak, pweak] {
        auto s = weak.lock();
        auto p = pweak.lock();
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
        TimerService::Get().Add(*deadline, st);
      }
    }
    return child;
  }
};

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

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
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!state_) return 0;
  std::unique_lock lk(state_->mu);
  if (state_->done) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lk(state_->mu);
  state_->callbacks.erase(id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context c = ContextAccess::NewChild(parent, std::nullopt);
  std::weak_ptr<Context::State> st = ContextAccess::state(c);
  return {c, [st] {
            if (auto s = st.lock()) s->Cancel(ErrCanceled(), Error());
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  Context c = ContextAccess::NewChild(parent, std::nullopt);
  std::weak_ptr<Context::State> st = ContextAccess::state(c);
  return {c, [st](Error cause) {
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
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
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
  ContextAccess::state(c).reset();
  return c;
}

Status Sleep(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return Fail(ctx.Err());
  return {};
}

}  // namespace quillmar::core
