// What the agent server proxy tells the conversation store about running
// sessions: bindings of new sessions to conversations, session titles, and
// the live status (working, waiting for the user, unread) of each session.
//
// Every call takes the context of the work and the client of the request
// that caused it (null when none: nothing is then sent to any client). A
// failure is for the proxy to log; the proxy carries on.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "methods/request_client.h"

namespace quillmar::nav {

// A change of live status; an absent flag stays as it is.
struct ConversationLiveStatusPatch {
  std::optional<bool> Working{};
  std::optional<bool> WaitingForUser{};
  std::optional<bool> Unread{};
};

class LiveStatusSink {
 public:
  virtual ~LiveStatusSink() = default;
  virtual core::Status BindConversationSession(const core::Context& ctx, const methods::RequestClient* req,
                                               const std::string& conversationId, const std::string& agentServer,
                                               const std::string& sessionId, const std::string& cwd) = 0;
  // The agent server's process ended: nothing of it runs or waits any more.
  virtual core::Status ClearAgentServerInFlightStatus(const core::Context& ctx, const methods::RequestClient* req,
                                                      const std::string& agentServer) = 0;
  // A prompt turn finished or was cancelled.
  virtual core::Status CompletePrompt(const core::Context& ctx, const methods::RequestClient* req,
                                      const std::string& agentServer, const std::string& sessionId) = 0;
  virtual core::Status SetConversationLiveStatus(const core::Context& ctx, const methods::RequestClient* req,
                                                 const std::string& agentServer, const std::string& sessionId,
                                                 const ConversationLiveStatusPatch& patch) = 0;
  virtual core::Status UpdateConversationTitle(const core::Context& ctx, const methods::RequestClient* req,
                                               const std::string& agentServer, const std::string& sessionId,
                                               const std::string& title) = 0;
};

// Offered beside LiveStatusSink by a store that keeps handoff legs: commits
// the prepared leg and binds the target agent's new session.
class conversationHandoffSink {
 public:
  virtual ~conversationHandoffSink() = default;
  virtual core::Status BindConversationSessionHandoff(const core::Context& ctx, const methods::RequestClient* req,
                                                      const std::string& conversationId, const std::string& agentServer,
                                                      const std::string& sessionId, const std::string& cwd,
                                                      const std::string& handoffId) = 0;
};

}  // namespace quillmar::nav
