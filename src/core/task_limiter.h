// Runs one peer's tasks on the shared executor, at most a fixed number at a
// time; the rest wait their turn in order of submission, holding no thread.
// A thread that finishes a task goes on with the next one waiting, so a
// burst costs no more threads than the limit.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quillmar::core {

class TaskLimiter {
 public:
  explicit TaskLimiter(size_t limit);
  TaskLimiter(const TaskLimiter&) = delete;
  TaskLimiter& operator=(const TaskLimiter&) = delete;

  // Queues task. A task that throws is logged and the others go on. Tasks
  // still waiting when the limiter goes run all the same.
  void Submit(std::function<void()> task);
  size_t Running() const;
  size_t Waiting() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace quillmar::core
