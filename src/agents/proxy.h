// The agent server proxy: the one object behind every "quillmar/acp/"
// method, made of parts that each keep their own state under their own
// lock: the agent processes (proxy_agents.h), the sessions and their load
// scopes (proxy_sessions.h), prompt turns and steering (proxy_prompts.h),
// the routing of the agents' updates (proxy_updates.h) and the sessions'
// engagement record (proxy_engagement.h). The handler forwards each method
// to the part that does it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/approvals.h"
#include "agents/config.h"
#include "nav/live_status_sink.h"
#include "agents/process.h"
#include "agents/proxy_agents.h"
#include "agents/proxy_engagement.h"
#include "agents/proxy_prompts.h"
#include "agents/proxy_sessions.h"
#include "agents/proxy_signal.h"
#include "agents/proxy_updates.h"
#include "agents/session_event_sink.h"
#include "core/context.h"
#include "engagement/event.h"

namespace quillmar::agents {

class AgentClient;

class Handler {
 public:
  struct Deps {
    ConfigFn configFn;
    ReadFileFn readFile;
    std::shared_ptr<nav::LiveStatusSink> liveStatusSink;  // may be absent
    std::shared_ptr<SessionEventSink> events;        // may be absent
    std::shared_ptr<ApprovalStore> approvals;        // may be absent
    SupervisorDeps supervisor;
    // Where the sessions' engagement events go; may be absent.
    engagement::EngagementRecorder* engagement = nullptr;
  };
  explicit Handler(Deps deps);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The methods; params are the whole params object, "agentServer" beside
  // the agent-protocol request.
  core::Result<Json> Initialize(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Status RestartServer(const core::Context& ctx, const std::string& agentServer);
  core::Result<Json> Authenticate(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> Logout(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> NewSession(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> LoadSession(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> ResumeSession(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> ListSessions(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> DeleteSession(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> CloseSession(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> Prompt(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> Steer(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> Cancel(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> SetMode(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> SetConfigOption(const core::Context& ctx, const std::string& agentServer, const Json& req);
  // Sends an extension request to the running agent. decode, when given,
  // checks a result that is not null ("<contextText>: decode response: ..."
  // on failure).
  core::Result<Json> CallExtension(const core::Context& ctx, const std::string& agentServer, const std::string& method,
                                   const std::string& contextText, const Json& params,
                                   const std::function<core::Status(const Json&)>& decode);
  core::Result<Json> CodexGoalControl(const core::Context& ctx, const std::string& agentServer, const Json& req);
  std::string RespondApproval(ACPApprovalsRespondParams params);
  std::vector<ACPApproval> ListApprovals();

  bool IsClosed();
  core::Status Close();
  core::Status StopChangedAgentServers(const AgentServerMap& previous, const AgentServerMap& next);

  // The load scopes and the turn table (tests reach them here).
  SessionCalls& sessions() { return sessions_; }
  PromptTurns& turns() { return prompts_; }

 private:
  const std::shared_ptr<ApprovalStore> approvals_;
  // The parts, in the order they are built: each reaches only those above
  // it, and the agent processes' queues reach the sessions and the turn
  // table, so the destructor releases the processes first.
  //
  // Lock order: each part's lock guards only its own state and is taken
  // alone, never while another part's is held and never while calling the
  // agent, the app or a sink. The one nesting: the turn table's lock
  // (PromptTurns) is held while a turn's steering signal is closed, which
  // takes that CompletionSignal's lock. An agent's process lock is taken
  // only with every part's lock released.
  UpdateRouting updates_;
  SessionEngagement engagement_;
  AgentServers agents_;
  SessionCalls sessions_;
  PromptTurns prompts_;
};

}  // namespace quillmar::agents
