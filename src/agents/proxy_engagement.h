// The engagement record of agent sessions: per session the agent, model
// and thinking level last seen, which every engagement event of the
// session carries, and the recorder the events go to.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "agents/process.h"
#include "agents/proxy_signal.h"
#include "core/context.h"
#include "engagement/event.h"

namespace quillmar::agents {

class SessionEngagement {
 public:
  void SetRecorder(engagement::EngagementRecorder* recorder);
  // Records what the agent process and the session's config options say
  // (options only when given) and returns the session's context.
  engagement::EngagementContext Update(AgentProcess* process, const std::string& agentServer,
                                       const std::string& sessionId, const Json* configOptions);
  void Emit(const core::Context& ctx, const engagement::EngagementEvent& event);
  void DeleteSession(const std::string& agentServer, const std::string& sessionId);
  void ClearServer(const std::string& name);

 private:
  struct Metadata {
    std::string agentName, modelName, thinkingLevel;
  };
  // Guards the recorder and the table only; never held while calling out.
  std::mutex mu_;
  engagement::EngagementRecorder* recorder_ = nullptr;
  std::map<PromptSessionKey, Metadata> sessions_;
};

std::string ProcessAgentName(const std::optional<Json>& initializeResponse);
std::string ModelNameFromConfigOptions(const Json& options);
std::string ThinkingLevelFromConfigOptions(const Json& options);
bool IsThinkingOption(const std::string& id, const std::string& name, const std::string& category);

}  // namespace quillmar::agents
