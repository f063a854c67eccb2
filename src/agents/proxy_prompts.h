// Prompt turns and steering: one turn per session at a time, idempotent by
// turn id (a repeat finds the running or finished turn), the steering
// counters that decide when a steered Claude turn is complete, and
// cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agents/approvals.h"
#include "nav/live_status_sink.h"
#include "agents/proxy_agents.h"
#include "agents/proxy_engagement.h"
#include "agents/proxy_sessions.h"
#include "agents/proxy_signal.h"
#include "agents/proxy_updates.h"
#include "core/context.h"
#include "engagement/event.h"

namespace quillmar::agents {

// One admitted prompt turn.
struct ActiveTurn {
  std::string turnID;
  std::shared_ptr<CompletionSignal> done = std::make_shared<CompletionSignal>();
  // The outcome, written before done is closed.
  std::optional<Json> resp;
  core::Error err;
  std::chrono::system_clock::time_point startedAt{};
  engagement::EngagementContext engagementContext;
  // Under the turn table's lock.
  int64_t steerPending = 0;
  int64_t steerAccepted = 0;
  int64_t terminalUserUsageUpdates = 0;
  int64_t promptReturnUsageBaseline = 0;
  std::shared_ptr<CompletionSignal> steerStateChanged = std::make_shared<CompletionSignal>();
  bool cancelled = false;
};

// How many finished turns with ids stay answerable.
inline constexpr size_t kFinishedTurnCacheSize = 32;
// The Claude agent as its initialize response names it.
inline constexpr const char* kClaudeAgentName = "@agentclientprotocol/claude-agent-acp";
inline constexpr const char* kBusyTurnText =
    "a turn is already running in this conversation; wait for it to finish or stop it first";

class PromptTurns {
 public:
  struct Deps {
    std::shared_ptr<nav::LiveStatusSink> liveStatusSink;  // may be absent
    std::shared_ptr<ApprovalStore> approvals;        // may be absent
  };
  PromptTurns(Deps deps, AgentServers& agents, SessionCalls& sessions, UpdateRouting& updates,
              SessionEngagement& engagement)
      : deps_(std::move(deps)), agents_(agents), sessions_(sessions), updates_(updates), engagement_(engagement) {}

  core::Result<Json> Prompt(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> Steer(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> Cancel(const core::Context& ctx, const std::string& agentServer, const Json& req);

  // The turn table.
  struct Admission {
    std::shared_ptr<ActiveTurn> turn;  // the new turn, the running duplicate or the finished one
    bool started = false;
    bool finished = false;  // turn is a finished turn with the same id
  };
  // Decides under one hold of the lock: a finished turn with the id, a
  // running one with the id, a busy session, or a new turn.
  Admission BeginPromptInFlight(const std::string& agentServer, const std::string& sessionId,
                                const std::string& turnId);
  std::shared_ptr<ActiveTurn> FinishedTurn(const std::string& turnId);
  void CompleteTurn(const std::string& agentServer, const std::string& sessionId,
                    const std::shared_ptr<ActiveTurn>& turn, std::optional<Json> resp, core::Error err);
  // The turn a steer was counted on, or null when none ran.
  std::shared_ptr<ActiveTurn> BeginPromptSteer(const std::string& agentServer, const std::string& sessionId);
  // Applied only to the turn BeginPromptSteer counted, and only while it
  // still runs.
  void FinishPromptSteer(const std::string& agentServer, const std::string& sessionId,
                         const std::shared_ptr<ActiveTurn>& counted, bool injected);
  void ObserveSessionUpdate(const std::string& agentServer, const std::string& sessionId, const Json& update);
  void CancelPromptWait(const std::string& agentServer, const std::string& sessionId);
  void MarkPromptReturned(const std::shared_ptr<ActiveTurn>& turn);
  struct SteeredCompletion {
    bool steered = false;
    bool cancelled = false;
  };
  core::Result<SteeredCompletion> WaitForClaudeSteeredCompletion(const core::Context& ctx,
                                                                 const std::shared_ptr<ActiveTurn>& turn);
  std::shared_ptr<ActiveTurn> TurnInFlight(const std::string& agentServer, const std::string& sessionId);

 private:
  core::Result<Json> RunTurn(const core::Context& ctx, const std::string& name, const std::string& sessionId,
                             const std::shared_ptr<AgentEntry>& e, const std::shared_ptr<ActiveTurn>& turn,
                             const Json& req);
  // Wakes the waiters on a turn's steering state; called with mu_ held.
  void SignalLocked(ActiveTurn& t);

  const Deps deps_;
  AgentServers& agents_;
  SessionCalls& sessions_;
  UpdateRouting& updates_;
  SessionEngagement& engagement_;
  // Guards the turn table and the turns' steering counters. Taken before a
  // turn's steering signal's own lock (SignalLocked); never held while
  // calling out or waiting.
  std::mutex mu_;
  std::map<PromptSessionKey, std::shared_ptr<ActiveTurn>> promptsInFlight_;
  std::map<std::string, std::shared_ptr<ActiveTurn>> finishedTurns_;
  std::deque<std::string> finishedTurnOrder_;
};

// "success", "cancelled", "refused", "limit", "other" or "error".
std::string TurnOutcome(const std::optional<Json>& resp, const core::Error& err);
bool IsSteeringTurnBoundaryError(const core::Error& err);

}  // namespace quillmar::agents
