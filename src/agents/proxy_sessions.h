// The agent sessions: opening them (new, load and resume share one run),
// listing, deleting and closing them, their mode and config options, and
// the load scopes that send a session's replayed history only to the
// client loading it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/proxy_agents.h"
#include "agents/proxy_engagement.h"
#include "agents/proxy_signal.h"
#include "agents/proxy_updates.h"
#include "core/context.h"

namespace quillmar::agents {

// How long the Claude agent's sign-in status command may run.
inline constexpr std::chrono::seconds kClaudeAuthStatusTimeout{30};

class SessionCalls {
 public:
  SessionCalls(ConfigFn configFn, std::shared_ptr<nav::LiveStatusSink> liveStatusSink, AgentServers& agents,
               UpdateRouting& updates, SessionEngagement& engagement)
      : configFn_(std::move(configFn)),
        liveStatusSink_(std::move(liveStatusSink)),
        agents_(agents),
        updates_(updates),
        engagement_(engagement) {}

  core::Result<Json> NewSession(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> LoadSession(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> ResumeSession(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> ListSessions(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> DeleteSession(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> CloseSession(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> SetMode(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Result<Json> SetConfigOption(const core::Context& ctx, const std::string& agentServer, const Json& req);

  // Load scopes (also used by the routing of each agent's queue and by
  // prompt turns, which wait for a load to finish).
  core::Result<std::function<void()>> BeginSessionLoad(const core::Context& ctx, const std::string& name,
                                                       const std::string& sessionId, const std::string& origin);
  std::optional<std::string> LoadScopeFor(const std::string& name, const std::string& sessionId);
  core::Status WaitForLoadScopeClear(const core::Context& ctx, const std::string& name, const std::string& sessionId);

 private:
  // One opening of a session under way: the normalised agent server name,
  // its process made ready for a session, the request without the agent
  // server selector and the session's id (the new session's once known).
  struct SessionCall {
    std::string name;
    std::shared_ptr<AgentEntry> e;
    Json req;
    std::string sessionId;
  };
  // What one kind of opening adds to the shared run, in the order it runs.
  struct Opening {
    core::Result<Json> (AgentProcess::*call)(const core::Context&, const Json&) = nullptr;
    // Whether "mcpServers" is sent when no server is injected and the app
    // sent none.
    bool alwaysSendMCPServers = true;
    // Before the connectors are injected.
    std::function<void(SessionCall&)> prepare = nullptr;
    // After injection, right before the agent's call.
    std::function<core::Status(SessionCall&)> beforeCall = nullptr;
    // After the agent's call succeeded; its result is the method's.
    std::function<core::Result<Json>(SessionCall&, Json out)> afterCall = nullptr;
  };
  core::Result<Json> RunSessionCall(const core::Context& ctx, const std::string& agentServer, const Json& raw,
                                    const Opening& opening);

  struct Injection {
    std::vector<Json> servers;
    std::optional<std::vector<Json>> unavailable;
  };
  Injection InjectUserMCPServers(const core::Context& ctx, const std::string& name, const Json& req,
                                 const std::shared_ptr<AgentEntry>& e);
  void NotifySessionResolved(const core::Context& ctx, const std::string& name, const std::string& sessionId,
                             const Injection& inj);
  // Starts the sign-in check of the Claude agent for a configuration-probe
  // session; none when no check is due. The future holds the verdict: an
  // error fails the session.
  std::optional<std::shared_future<core::Error>> MaybeProbeClaudeAuthStatus(const core::Context& ctx,
                                                                            const std::shared_ptr<AgentEntry>& e,
                                                                            const std::string& name, const Json& req);

  const ConfigFn configFn_;
  const std::shared_ptr<nav::LiveStatusSink> liveStatusSink_;
  AgentServers& agents_;
  UpdateRouting& updates_;
  SessionEngagement& engagement_;
  // Guards the load scopes only; never held while calling out or waiting.
  std::mutex mu_;
  std::map<PromptSessionKey, std::string> loadScopes_;
  std::map<PromptSessionKey, std::shared_ptr<CompletionSignal>> loadDone_;
};

bool IsSessionGoneError(const core::Error& err);
// The set-config-option request with its session filled in, and that id.
core::Result<std::pair<Json, std::string>> SetConfigOptionRequestSessionID(const Json& request,
                                                                           const std::string& currentSession);

}  // namespace quillmar::agents
