// A walk of a directory tree on a few threads, one directory at a time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmar::workspace {

// The nodes of a walk (one per directory: what its work fills in) and the
// queue of those still to do. Add keeps a node, whose address never changes
// while the queue lives, and queues it; Run does every queued node, those
// added while it runs included, and returns when all are done. The work on
// one node may Add others, from any thread.
template <typename Node>
class WalkQueue {
 public:
  Node* Add(Node node) {
    std::lock_guard lk(mu_);
    nodes_.push_back(std::move(node));
    Node* n = &nodes_.back();
    queue_.push_back(n);
    ++pending_;
    cv_.notify_one();
    return n;
  }

  // Works on up to maxThreads threads, the calling one among them (fewer
  // when no more can be started). makeWorker() gives each thread its own
  // function of Node&, which may keep buffers of that thread across nodes.
  template <typename MakeWorker>
  void Run(unsigned maxThreads, const MakeWorker& makeWorker) {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, maxThreads);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < n; ++i) {
      try {
        workers.emplace_back([this, &makeWorker] { Drain(makeWorker()); });
      } catch (const std::system_error&) {
        break;  // fewer threads; this one works too
      }
    }
    Drain(makeWorker());
    for (auto& t : workers) t.join();
  }

 private:
  template <typename Worker>
  void Drain(Worker work) {
    for (;;) {
      Node* n;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || pending_ == 0; });
        if (queue_.empty()) return;
        n = queue_.front();
        queue_.pop_front();
      }
      work(*n);
      std::lock_guard lk(mu_);
      if (--pending_ == 0) cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Node> nodes_;  // elements never move
  std::deque<Node*> queue_;
  size_t pending_ = 0;
};

}  // namespace quillmar::workspace
