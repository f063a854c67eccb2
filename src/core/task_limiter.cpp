/*
 * Submit either claims a slot by raising running and starts RunFrom through Go, or queues the
 * task; RunFrom keeps its slot from task to task.
 */
#include "core/task_limiter.h"

#include <deque>
#include <exception>
#include <mutex>

#include "core/log.h"
#include "core/tasks.h"

namespace quillmar::core {

struct TaskLimiter::State {
  const size_t limit;
  mutable std::mutex mu;
  size_t running = 0;
  std::deque<std::function<void()>> waiting;

  // A limit of 0 becomes 1; otherwise Submit would queue every task with no runner to take it.
  explicit State(size_t l) : limit(l ? l : 1) {}
};

namespace {

void RunFrom(std::shared_ptr<TaskLimiter::State> st, std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (...) {
      log::Error("recovered from panic", {{"error", ErrFromPanicValue(std::current_exception())}});
    }
    // Destroys the task's captures before locking, since a destructor calling Submit here would
    // deadlock on mu.
    task = nullptr;
    std::lock_guard lk(st->mu);
    // Checked and released under one lock, so no task is queued behind a runner that is leaving.
    if (st->waiting.empty()) {
      --st->running;
      return;
    }
    task = std::move(st->waiting.front());
    st->waiting.pop_front();
  }
}

}  // namespace

TaskLimiter::TaskLimiter(size_t limit) : st_(std::make_shared<State>(limit)) {}

void TaskLimiter::Submit(std::function<void()> task) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->running >= st_->limit) {
      st_->waiting.push_back(std::move(task));
      return;
    }
    ++st_->running;
  }
  Go([st = st_, task = std::move(task)]() mutable { RunFrom(std::move(st), std::move(task)); });
}

size_t TaskLimiter::Running() const {
  std::lock_guard lk(st_->mu);
  return st_->running;
}

size_t TaskLimiter::Waiting() const {
  std::lock_guard lk(st_->mu);
  return st_->waiting.size();
}

}  // namespace quillmar::core
