// The helper's own requests on one JSON-RPC connection that wait for their
// answers, whatever the connection's framing. Ids are numbered 0, 1, 2, ...
// in the order calls are made; an answer is handed to the call waiting under
// its id, and a call whose context ends first is forgotten, so its answer,
// when it comes, finds no caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace quillmar::rpc {

class PendingCalls {
 public:
  // closedError: what the calls waiting at Close, and every call made after
  // it, fail with.
  explicit PendingCalls(core::Error closedError);
  PendingCalls(const PendingCalls&) = delete;
  PendingCalls& operator=(const PendingCalls&) = delete;

  // Registers a call under a new id, hands the id to send (which writes the
  // request) and waits for the answer, the end of ctx or Close. A failed send
  // forgets the call and its failure is returned. When ctx ends first the
  // call is forgotten, onAbandoned (when given) runs, and ctx's error is
  // returned. An answer carrying an error object comes back as a wire error.
  core::Result<core::Json> Call(const core::Context& ctx, const std::function<core::Status(uint64_t id)>& send,
                                const std::function<void()>& onAbandoned = {});

  // Hands an answer to the call waiting under id. False when no call waits
  // under it (never made, already answered, or forgotten).
  bool Resolve(uint64_t id, core::Json result, std::optional<core::WireError> error);

  // Fails every waiting call with the closed error; later calls fail at once.
  void Close();

 private:
  struct Pending {
    bool done = false;
    core::Json result;
    std::optional<core::WireError> error;
    core::Error failure;
  };

  const core::Error closedError_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
};

}  // namespace quillmar::rpc
