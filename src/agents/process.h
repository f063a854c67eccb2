// The supervision of one agent server's child process: its start (the
// configuration with the registry fallback of the built-in agent servers,
// the environment provider, registry builds, the launch and the "initialize"
// handshake with one retry after clearing a broken npx install), the exit
// and disconnect watchers with the exit hook, the restart back-off, the stop
// that reaches the whole process tree, the session calls on the agent's
// connection and the registrations of running prompts.
//
// One AgentProcess per agent-server name lives as long as the helper. Its
// lock is held across a whole start and, by the caller, across a session
// new, load or resume; the agent's current session id is also kept in a copy
// beside it, so the client side can read it while an agent that asks for
// input during such a call waits for its answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/acp_connection.h"
#include "agents/config.h"
#include "agents/launch.h"
#include "agents/process_tree.h"
#include "core/context.h"

namespace quillmar::agents {

// How long an agent waits after exiting before it may start again, and how
// long the handshake may take.
inline constexpr std::chrono::seconds kRestartBackoff{3};
inline constexpr std::chrono::seconds kInitializeTimeout{30};
// The stop sequence: standard input closed, then SIGTERM, then SIGKILL.
inline constexpr std::chrono::seconds kStopGrace{2};
inline constexpr std::chrono::seconds kTerminateGrace{1};

// What the supervisor's clock does (tests advance a fake one).
class SupervisorClock {
 public:
  virtual ~SupervisorClock() = default;
  virtual core::Clock::time_point Now() = 0;
  // Sleeps d or until ctx ends (its error then).
  virtual core::Status Sleep(const core::Context& ctx, core::Clock::duration d) = 0;
  static std::shared_ptr<SupervisorClock> Real();
};

// What a start needs besides the configuration supplier. The registry
// functions come from the registry installs; while they are absent, an
// agent that needs them fails to start with a plain error.
struct SupervisorDeps {
  // The registry configuration of an agent id ("quillmar" for the built-in
  // agent servers without a command).
  std::function<core::Result<AgentServerConfig>(const core::Context&, const std::string& agentId)> registryConfig;
  // Downloads and unpacks the build for this platform.
  std::function<core::Result<PreparedBinary>(const core::Context&, const std::string& name,
                                             const std::map<std::string, AgentServerBinaryDistribution>& binary)>
      prepareBinary;
  EnvSources env;
  std::shared_ptr<SupervisorClock> clock;  // default: the real one
};

// The agent's side as the supervisor sees it: the handler of its requests
// and notifications, and the notify function the standard-output sniffer
// forwards "authenticate/update" through.
struct AgentClientBinding {
  std::shared_ptr<ACPClientHandler> handler;
  NotifyFn notify;
};

enum class ProcessStateKind { Idle = 0, Running = 1, Exited = 2 };

// The default "initialize" request: protocol version 1, "clientInfo"
// {"name": "quillmar-helper", "version"}, file reads and writes, form
// elicitation, no terminal.
Json DefaultInitializeRequest();
// A caller's request as sent: protocol version 0 becomes 1, and a form
// elicitation capability is added when it has none.
Json PrepareInitializeRequest(const Json& request);

class AgentProcess {
 public:
  explicit AgentProcess(SupervisorDeps deps = {});
  // Stops a running agent first.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the agent unless it runs: the back-off after an exit, the
  // configuration, the launch and the handshake. request: the app's
  // "initialize" request, or none for the default one.
  core::Status EnsureStarted(const core::Context& ctx, const ConfigFn& config, const std::string& name,
                             const AgentClientBinding& client, const std::optional<Json>& request, ExitHook onExit);
  // Stops a running agent: standard input closed and the exit hook called
  // once without error; then 2 s, SIGTERM to the tree, 1 s, SIGKILL.
  // Returns the error of closing standard input.
  core::Status Stop();

  bool IsRunning();
  ProcessStateKind State();
  std::string Name();
  pid_t Pid();
  core::Result<std::shared_ptr<ACPConnection>> InitializedConn();
  core::Result<std::pair<std::shared_ptr<ACPConnection>, std::string>> ConnForSession();
  std::optional<Json> InitializeRequest();
  core::Result<Json> InitializeResponse();
  bool SupportsSessionClose();

  // The agent's current session id, read without the process lock.
  std::string ActiveSession() const;

  // A context for a prompt on conn that FailActivePromptsFor can cancel,
  // and the step that releases it; fails while the agent reported a runtime
  // failure that blocks prompts.
  core::Result<std::pair<core::Context, std::function<void()>>> ContextForPrompt(
      const core::Context& ctx, const std::shared_ptr<ACPConnection>& conn);
  // Records err as the child's prompt failure and cancels its prompts.
  void FailActivePromptsFor(uint64_t childId, const core::Error& err);

  // The lock the session calls below need held.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu_); }
  // "session/new", "session/load", "session/resume" with the request as
  // given (a configuration probe when "_meta" holds "quillmar/configProbe":
  // true). The caller holds Lock().
  core::Result<Json> NewSessionLocked(const core::Context& ctx, const Json& request);
  core::Result<Json> LoadSessionLocked(const core::Context& ctx, const Json& request);
  core::Result<Json> ResumeSessionLocked(const core::Context& ctx, const Json& request);

  // Set by the authentication probe for the running child.
  void SetClaudeAuthVerified(bool v);
  bool ClaudeAuthVerified();

  // The running agent's command, copied under the process lock; identity
  // tells one child from the next.
  struct CommandSnapshot {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env;
    std::string dir;
    uint64_t identity = 0;
  };
  std::optional<CommandSnapshot> Snapshot();
  // The running agent is the Claude adapter with sign-in methods and its
  // sign-in was not confirmed yet.
  bool NeedsClaudeAuthStatusCheck();
  // Marks the sign-in confirmed only while the probed child still runs.
  void MarkClaudeAuthStatusVerified(uint64_t identity);

 private:
  struct Child;
  // What tasks of a child reach this record through: they act only while
  // the record lives (the destructor clears it under its lock).
  struct Anchor {
    std::mutex mu;
    AgentProcess* self = nullptr;
  };
  core::Status StartLocked(const core::Context& ctx, const StartConfig& sc, const Json& request,
                           const AgentClientBinding& client);
  core::Status SpawnAndInitializeLocked(const core::Context& ctx, const StartConfig& sc, const Json& request,
                                        const AgentClientBinding& client);
  void ResetLocked();
  void SetSessionLocked(const std::string& id, bool probe);
  core::Result<Json> SessionCallLocked(const core::Context& ctx, const char* method, const char* context,
                                       const Json& request, bool load);
  static void WatchExit(std::shared_ptr<Anchor> anchor, std::shared_ptr<Child> child);
  static void WatchDisconnect(std::shared_ptr<Anchor> anchor, std::shared_ptr<Child> child);
  // Marks the child ended when it is still the current one.
  bool MarkEnded(const std::shared_ptr<Child>& child, bool requireRunning);

  SupervisorDeps deps_;
  std::shared_ptr<SupervisorClock> clock_;
  std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();

  std::mutex mu_;
  std::string serverName_;
  ProcessStateKind state_ = ProcessStateKind::Idle;
  core::Clock::time_point exitedAt_{};
  std::shared_ptr<Child> child_;  // with the connection; empty unless running
  std::optional<Json> initResp_;
  std::optional<Json> initReq_;
  std::string session_;
  bool sessionIsProbe_ = false;
  std::function<void()> onStop_;
  bool claudeAuthVerified_ = false;
  core::Error promptRuntimeErr_;
  std::map<uint64_t, core::CancelCauseFunc> promptCancels_;
  uint64_t nextPromptID_ = 0;

  mutable std::mutex sessionCopyMu_;
  std::string sessionCopy_;
};

}  // namespace quillmar::agents
