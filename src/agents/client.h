// The helper's client side of one agent's ACP connection: the handlers of
// what the agent asks of the helper. Streamed updates go to the agent
// server's notification queue; permissions and elicitations wait for the
// user in the approvals store while the conversation shows as waiting; file
// reads see the editor's open text before the disk; terminals are not
// offered (their handlers are stubs).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agents/acp_connection.h"
#include "agents/approvals.h"
#include "nav/live_status_sink.h"
#include "agents/process_tree.h"
#include "core/context.h"
#include "core/record.h"

namespace quillmar::agents {

// The most a file read answers.
inline constexpr int64_t kMaxReadTextFileBytes = 5242880;

using LiveStatusFn = std::function<core::Status(const core::Context&, const std::string& agentServer,
                                                const std::string& sessionId, const nav::ConversationLiveStatusPatch&)>;

// Which route a queued message takes to the session log and the clients.
enum class QueueRoute { SessionUpdate, ClaudeSessionEvent, CompactionUpdate };
// The agent server's notification queue: messages are delivered in the
// order they were queued. Enqueue never blocks for long.
class NotificationQueue {
 public:
  virtual ~NotificationQueue() = default;
  // lineBytes: the length of the agent's line the message came from.
  virtual void Enqueue(const std::string& method, Json params, QueueRoute route, size_t lineBytes) = 0;
  // A "session/update" the reader did not decode (see ScanSessionUpdateLine),
  // routed as Enqueue routes it: true when queued, false when the queue
  // needs it decoded.
  virtual bool EnqueueSessionUpdateLine(const SessionUpdateLine&, size_t /*lineBytes*/) { return false; }
  // Returns once the queue has room for more of the agent's lines, or ctx
  // has ended.
  virtual void WaitForRoom(const core::Context&) {}
};

// The text the editor has open for an absolute path, or none.
using EditorTextFn = std::function<std::optional<std::string>(const core::Context&, const std::string& path)>;

class ACPClient : public ACPClientHandler {
 public:
  struct Hooks {
    EditorTextFn editorText;
    // Sends a plain notification to the app ("window/showMessage").
    NotifyFn lspNotify;
    // The agent's current session id.
    std::function<std::string()> activeSession;
    LiveStatusFn liveStatus;
    std::shared_ptr<ApprovalStore> approvals;
    std::shared_ptr<NotificationQueue> queue;
  };

  ACPClient(std::string agentServer, Hooks hooks);

  // Refreshed by every request that looks the client up.
  void SetAgentServer(const std::string& name);
  void SetLiveStatus(LiveStatusFn fn);
  std::string AgentServer() const;

  core::Result<Json> HandleRequest(const core::Context& ctx, const std::string& method, const Json& params) override;
  // Permissions and elicitations wait for the user without a thread.
  bool WaitsForAnswer(const std::string& method) const override;
  void HandleRequestAsync(const core::Context& ctx, const std::string& method, const Json& params,
                          Reply reply) override;
  bool HandleSessionUpdateLine(const core::Context& ctx, const SessionUpdateLine& update, size_t lineBytes) override;
  void HandleNotification(const core::Context& ctx, const std::string& method, const Json& params,
                          size_t lineBytes) override;
  void WaitForRoom(const core::Context& ctx) override;

  // The handlers, by ACP method.
  core::Result<Json> ReadTextFile(const core::Context& ctx, const Json& params);
  core::Result<Json> WriteTextFile(const core::Context& ctx, const Json& params);
  void RequestPermissionAsync(const core::Context& ctx, const Json& params, Reply reply);
  void CreateElicitationAsync(const core::Context& ctx, const Json& params, Reply reply);
  void QuillmarElicitationAsync(const core::Context& ctx, const Json& params, Reply reply);
  void CompleteElicitation(const Json& params);
  // Names beginning with "_" (those that wait for the user go through
  // HandleRequestAsync); ErrMethodNotFound for the ones not served.
  core::Result<Json> HandleExtensionMethod(const core::Context& ctx, const std::string& method, const Json& params,
                                           size_t lineBytes = 0);

  struct ElicitationResult {
    std::string action;
    Json content;
  };
  // The common path of both elicitation entries.
  using ElicitationReply = std::function<void(core::Result<ElicitationResult>)>;
  void RequestElicitationAsync(const core::Context& ctx, ElicitationRequest request, ElicitationReply reply);

 private:
  // Marks the conversation waiting until the returned guard goes.
  std::shared_ptr<void> MarkWaiting(const core::Context& ctx, const std::string& sessionId, const char* what);

  Hooks hooks_;
  mutable std::mutex mu_;  // agentServer_ and liveStatus
  std::string agentServer_;
};

// "prompt_suggestion" with a suggestion that is not blank, or "active_goal"
// whose value is null or a goal with a condition and counters >= 0.
bool ValidClaudeSDKMessage(const std::string& type, const std::string& suggestion, const std::string& uuid,
                           const std::string& sessionId, const core::RawJson& value);

// "error" 1, "warning" 2, anything else 3.
int ShowMessageType(const std::string& type);

// The lines [line, line+limit) of text as the file reader answers them
// (line 1-based; 0 or less means from the start; limit 0 or less means to
// the end). Fails when line is past the last line or the content would pass
// 5 MiB.
core::Result<std::string> SelectLines(const std::string& path, std::string_view text, std::optional<int64_t> line,
                                      std::optional<int64_t> limit);

}  // namespace quillmar::agents
