// The usage events that the agent server proxy reports (conversation
// created, message submitted, turn finished) and the interface it reports
// them through. The proxy declares what happened; engagement reporting
// decides whether and how it is sent.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"

namespace quillmar::engagement {

struct EngagementContext {
  std::string Origin;       // the request's client origin: "primary" or "remote:DEVICE/CONNECTION"
  std::string AgentServer;  // normalised agent server name
  std::string SessionID;
  std::string AgentName;
  std::string ModelName;
  std::string ThinkingLevel;
};

struct EngagementEvent {
  std::string Name;  // "corvel_conversation_created", "corvel_message_submitted", "corvel_turn_finished"
  std::chrono::system_clock::time_point OccurredAt{};
  EngagementContext Context;
  std::string MessageKind;  // "prompt" or "steer"
  std::string Outcome;      // of a finished turn
  std::string StopReason;   // the agent's, of a finished turn
  std::chrono::nanoseconds Duration{0};
};

// Receives engagement events; implemented by the central handler.
class EngagementRecorder {
 public:
  virtual ~EngagementRecorder() = default;
  virtual void RecordEngagement(const core::Context& ctx, const EngagementEvent& event) = 0;
};

}  // namespace quillmar::engagement
