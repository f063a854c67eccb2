// The agent server proxy: the one object behind every "quillmar/acp/"
// method. Per agent-server name it keeps one agent process entry and one
// client record (the helper's side of the agent's connection with its
// notification queue), both made on first use and kept for the life of the
// helper. It starts agents when the app initializes them, restarts a dead
// or unready agent before a session call, runs prompt turns (one per
// session, idempotent by turn id), steering, cancellation and the session
// settings, forwards the agents' extension operations, keeps the load
// scopes that send a session's replayed history only to the loading client,
// and stops agents at shut-down or when their configuration changes.
//
// Locks: mu_ guards the tables only and is never held while calling out or
// waiting; an entry's process lock is taken only with mu_ released.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agents/approvals.h"
#include "agents/client.h"
#include "agents/config.h"
#include "agents/live_status_sink.h"
#include "agents/notification_queue.h"
#include "agents/process.h"
#include "agents/session_event_sink.h"
#include "core/context.h"
#include "engagement/event.h"
#include "methods/request_client.h"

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

// One admitted prompt turn.
struct ActiveTurn {
  std::string turnID;
  std::shared_ptr<CompletionSignal> done = std::make_shared<CompletionSignal>();
  // The outcome, written before done is closed.
  std::optional<Json> resp;
  core::Error err;
  std::chrono::system_clock::time_point startedAt{};
  engagement::EngagementContext engagementContext;
  // Under the proxy's lock.
  int64_t steerPending = 0;
  int64_t steerAccepted = 0;
  int64_t terminalUserUsageUpdates = 0;
  int64_t promptReturnUsageBaseline = 0;
  std::shared_ptr<CompletionSignal> steerStateChanged = std::make_shared<CompletionSignal>();
  bool cancelled = false;
};

// The document reader of the agents' file reads: the text of an absolute
// path the editor has open, or none; a file that is not open is read from
// disk by the client itself, which never waits on a FIFO or a device.
using ReadFileFn = EditorTextFn;

// How long the Claude agent's sign-in status command may run.
inline constexpr std::chrono::seconds kClaudeAuthStatusTimeout{30};
// How many finished turns with ids stay answerable.
inline constexpr size_t kFinishedTurnCacheSize = 32;
// The Claude agent as its initialize response names it.
inline constexpr const char* kClaudeAgentName = "@agentclientprotocol/claude-agent-acp";
inline constexpr const char* kBusyTurnText =
    "a turn is already running in this conversation; wait for it to finish or stop it first";

class AgentClient;

class Handler {
 public:
  struct Deps {
    ConfigFn configFn;
    ReadFileFn readFile;
    std::shared_ptr<LiveStatusSink> liveStatusSink;  // may be absent
    std::shared_ptr<SessionEventSink> events;        // may be absent
    std::shared_ptr<ApprovalStore> approvals;        // may be absent
    SupervisorDeps supervisor;
  };
  explicit Handler(Deps deps);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void SetEngagementRecorder(engagement::EngagementRecorder* recorder);
  // The session event sink may be installed after construction (before the
  // first request).
  void SetSessionEventSink(std::shared_ptr<SessionEventSink> events);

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

  // Load scopes (also used by the routing of each agent's queue).
  core::Result<std::function<void()>> BeginSessionLoad(const core::Context& ctx, const std::string& name,
                                                       const std::string& sessionId, const std::string& origin);
  std::optional<std::string> LoadScopeFor(const std::string& name, const std::string& sessionId);
  core::Status WaitForLoadScopeClear(const core::Context& ctx, const std::string& name, const std::string& sessionId);

  // Prompt-turn table operations.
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
  // The turn in flight for a session (tests).
  std::shared_ptr<ActiveTurn> TurnInFlight(const std::string& agentServer, const std::string& sessionId);

 private:
  struct Entry;
  std::shared_ptr<Entry> ProcessFor(const std::string& name, const core::Context& ctx);
  core::Status ValidateServerName(const std::string& name);
  core::Result<std::shared_ptr<Entry>> EnsureStarted(const core::Context& ctx, const std::string& name,
                                                     const std::optional<Json>& request);
  core::Result<std::shared_ptr<Entry>> ProcessReadyForCall(const core::Context& ctx, const std::string& unresolved);
  core::Result<std::shared_ptr<Entry>> ProcessReadyForSession(const core::Context& ctx, const std::string& unresolved);
  core::Status PreflightAgentServerForSession(const core::Context& ctx, const std::string& name,
                                              const std::shared_ptr<Entry>& e);
  void OnAgentExit(const std::shared_ptr<methods::RequestClient>& starter, const std::string& name,
                   const core::Error& err);
  core::Status StopEntries(const std::vector<std::pair<std::string, std::shared_ptr<Entry>>>& entries);
  core::Result<Json> ForwardCall(const core::Context& ctx, const std::string& agentServer, const char* method,
                                 const char* contextText, const Json& params);
  struct Injection {
    std::vector<Json> servers;
    std::optional<std::vector<Json>> unavailable;
  };
  Injection InjectUserMCPServers(const core::Context& ctx, const std::string& name, const Json& meta,
                                 const std::shared_ptr<Entry>& e);
  void NotifySessionResolved(const core::Context& ctx, const std::string& name, const std::string& sessionId,
                             const Injection& inj);
  // What session/new, session/load and session/resume start from: the
  // normalised agent server name, its process made ready for a session and
  // the request without the agent server selector.
  struct SessionCall {
    std::string name;
    std::shared_ptr<Entry> e;
    Json req;
  };
  core::Result<SessionCall> BeginSessionCall(const core::Context& ctx, const std::string& agentServer, const Json& raw);
  // Starts the sign-in check of the Claude agent for a configuration-probe
  // session; none when no check is due. The future holds the verdict: an
  // error fails the session.
  std::optional<std::shared_future<core::Error>> MaybeProbeClaudeAuthStatus(const core::Context& ctx,
                                                                            const std::shared_ptr<Entry>& e,
                                                                            const std::string& name, const Json& req);
  core::Result<Json> RunTurn(const core::Context& ctx, const std::string& name, const std::string& sessionId,
                             const std::shared_ptr<Entry>& e, const std::shared_ptr<ActiveTurn>& turn, const Json& req);
  void EchoUserMessage(const core::Context& ctx, const std::string& name, const std::string& sessionId,
                       const std::shared_ptr<Entry>& e, const Json& prompt, bool steer);
  void SignalLocked(ActiveTurn& t);
  std::shared_ptr<SessionEventSink> Events();

  // Engagement.
  engagement::EngagementContext UpdateSessionEngagement(const std::shared_ptr<Entry>& e, const std::string& name,
                                                        const std::string& sessionId, const Json* configOptions);
  void EmitEngagement(const core::Context& ctx, const engagement::EngagementEvent& event);
  void DeleteSessionEngagement(const std::string& name, const std::string& sessionId);
  void ClearServerEngagement(const std::string& name);

  Deps deps_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::map<PromptSessionKey, std::shared_ptr<ActiveTurn>> promptsInFlight_;
  std::map<std::string, std::shared_ptr<ActiveTurn>> finishedTurns_;
  std::deque<std::string> finishedTurnOrder_;
  std::map<PromptSessionKey, std::string> loadScopes_;
  std::map<PromptSessionKey, std::shared_ptr<CompletionSignal>> loadDone_;
  struct SessionEngagementMetadata {
    std::string agentName, modelName, thinkingLevel;
  };
  std::map<PromptSessionKey, SessionEngagementMetadata> sessionEngagement_;
  engagement::EngagementRecorder* engagement_ = nullptr;
  bool closed_ = false;
};

// Plain rules, exposed for tests.
bool SameAgentServerRuntimeConfig(AgentServerConfig a, AgentServerConfig b);
std::string ProcessAgentName(const std::optional<Json>& initializeResponse);
std::string ModelNameFromConfigOptions(const Json& options);
std::string ThinkingLevelFromConfigOptions(const Json& options);
bool IsThinkingOption(const std::string& id, const std::string& name, const std::string& category);
// "success", "cancelled", "refused", "limit", "other" or "error".
std::string TurnOutcome(const std::optional<Json>& resp, const core::Error& err);
bool IsSessionGoneError(const core::Error& err);
bool IsSteeringTurnBoundaryError(const core::Error& err);
// The set-config-option request with its session filled in, and that id.
core::Result<std::pair<Json, std::string>> SetConfigOptionRequestSessionID(const Json& request,
                                                                           const std::string& currentSession);
// The echo messages of one prompt: one "user_message_chunk" per content
// block, all with messageId.
std::vector<Json> UserMessageEcho(const std::string& sessionId, const Json& prompt, const std::string& messageId,
                                  bool steer);
// How the session log sees an echo's origin: the phone's device id (empty
// for the app) and whether it came from the app's own connection. A missing
// origin is the app's.
std::pair<std::string, bool> EchoOrigin(const std::string& origin);
// A random version-4 UUID.
std::string NewUUID();

// Routing of queued events: where an event of one agent server's queue
// goes (exposed for tests on fakes).
struct SessionRouting {
  std::string agentServer;
  std::shared_ptr<SessionEventSink> events;  // may be absent
  std::function<std::optional<std::string>(const std::string& sessionId)> loadScope;
  // The client's plain notify: one envelope through its creating request.
  std::function<void(const core::Context&, const std::string& method, const Json& params)> plainNotify;
  // Title storage; may be absent.
  std::function<void(const core::Context&, const std::string& sessionId, const std::string& title)> storeTitle;

  void RouteSessionUpdate(const core::Context& ctx, const std::string& method, const Json& params) const;
  void RouteClaudeSessionEvent(const core::Context& ctx, const std::string& method, const Json& params) const;
  void RouteCompactionUpdate(const core::Context& ctx, const std::string& method, const Json& params) const;
  void RouteTurnEnded(const core::Context& ctx, const std::string& method, const Json& params) const;
  void RouteSessionEvent(const core::Context& ctx, const std::string& method, const std::string& sessionId,
                         const Json& params) const;
};

}  // namespace quillmar::agents
