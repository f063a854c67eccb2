// The routing of the agents' updates: where each queued event of one agent
// server goes (the app's connection, the session event sink, or only the
// client loading the session), the queue that carries them in order, and
// the echo of a user's own prompt and steering messages.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/client.h"
#include "agents/notification_queue.h"
#include "agents/session_event_sink.h"
#include "core/context.h"

namespace quillmar::agents {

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
  // A "session/update" queued as the text of its params: decoded here, on
  // the queue's worker, and routed by its session as RouteSessionUpdate
  // routes one whose update carries no title.
  void RouteSessionUpdateText(const std::string& sessionId, std::string& paramsText) const;
  void RouteClaudeSessionEvent(const core::Context& ctx, const std::string& method, const Json& params) const;
  void RouteCompactionUpdate(const core::Context& ctx, const std::string& method, const Json& params) const;
  void RouteTurnEnded(const core::Context& ctx, const std::string& method, const Json& params) const;
  void RouteSessionEvent(const core::Context& ctx, const std::string& method, const std::string& sessionId,
                         const Json& params) const;

 private:
  // Takes params when it can.
  void RouteSessionEventOwned(const std::string& method, const std::string& sessionId, Json params) const;
};

// Routes the queued events of one agent server: the client side hands its
// events here; session updates are first shown to the steering observation.
class EntryQueue : public NotificationQueue {
 public:
  // Sees each session update of a kind something reads ("usage_update",
  // "session_info_update", or any update the reader decoded) before it is
  // queued; the rest travel as text.
  using ObserveFn = std::function<void(const std::string& sessionId, const Json& update)>;
  explicit EntryQueue(ObserveFn observe) : observe_(std::move(observe)) {}
  void WaitForRoom(const core::Context& ctx) override { queue.WaitForRoom(ctx); }
  void Enqueue(const std::string& method, Json params, QueueRoute route, size_t lineBytes) override;
  bool EnqueueSessionUpdateLine(const SessionUpdateLine& update, size_t lineBytes) override;
  void EnqueueTurnEnded(const std::string& sessionId);

  SessionRouting routing;
  AsyncNotificationQueue queue;

 private:
  ObserveFn observe_;
};

// The session event sink the queues publish to. Its lock guards the sink
// pointer only and is never held while calling out.
class UpdateRouting {
 public:
  std::shared_ptr<SessionEventSink> Events();
  void SetEvents(std::shared_ptr<SessionEventSink> events);
  // Queues the echo of a user's prompt (or steering message) on the agent
  // server's queue, behind the updates already there.
  void EchoUserMessage(const core::Context& ctx, const std::string& name, const std::string& sessionId,
                       EntryQueue& queue, const Json& prompt, bool steer);

 private:
  std::mutex mu_;
  std::shared_ptr<SessionEventSink> events_;
};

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

}  // namespace quillmar::agents
