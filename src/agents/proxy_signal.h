// The one-shot signal the proxy's waits end on (a session load, a prompt
// turn, a change of a turn's steering state) and the key of one agent
// session those waits and records are kept under.
#pragma once

#include <compare>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/context.h"

namespace quillmar::agents {

// A one-shot signal: closed once, waited on with a context.
class CompletionSignal {
 public:
  void Close();
  bool Closed();
  // Returns when the signal is closed, or ctx's error when ctx ends first.
  core::Status Wait(const core::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct PromptSessionKey {
  std::string agentServer;
  std::string sessionID;
  friend auto operator<=>(const PromptSessionKey&, const PromptSessionKey&) = default;
};

}  // namespace quillmar::agents
