/*
 * Carries an agent's notifications, and echoes of the user's own prompts, through a queue to the
 * clients. The queue methods pick a callback for each route; when it runs, SessionRouting wraps
 * the params as a JSON-RPC message and hands it to the event sink. An open load scope narrows
 * delivery to the loading client, and without a sink the message falls back to plainNotify.
 * UpdateRouting keeps the shared sink under its mutex and puts the prompt echoes on the same queue
 * as the agent's updates.
 */
#include "agents/proxy_updates.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "agents/proxy_internal.h"
#include "core/log.h"

namespace quillmar::agents {

// ------------------------------------------------------------ queue

void EntryQueue::Enqueue(const std::string& method, Json params, QueueRoute route, size_t lineBytes) {
  switch (route) {
    case QueueRoute::SessionUpdate: {
      // Observation happens at enqueue time, before params is moved into the queue, so the
      // observer sees an update ahead of its delivery. Params that are not an object skip it but
      // are still queued.
      if (params.is_object()) {
        auto u = params.find("update");
        observe_(TextField(params, "sessionId"), u != params.end() ? *u : Json());
      }
      // The callback holds a bare this, so the EntryQueue must outlive whatever is still queued.
      queue.Enqueue(
          [this](const core::Context& c, const std::string& m, const Json& p) { routing.RouteSessionUpdate(c, m, p); },
          method, std::move(params), lineBytes);
      return;
    }
    case QueueRoute::ClaudeSessionEvent:
      queue.Enqueue([this](const core::Context& c, const std::string& m,
                           const Json& p) { routing.RouteClaudeSessionEvent(c, m, p); },
                    method, std::move(params), lineBytes);
      return;
    case QueueRoute::CompactionUpdate:
      queue.Enqueue([this](const core::Context& c, const std::string& m,
                           const Json& p) { routing.RouteCompactionUpdate(c, m, p); },
                    method, std::move(params), lineBytes);
      return;
  }
}

// False means nothing was queued and the caller still has to pass the decoded update to Enqueue.
// On true, the id and params were copied into new strings, so the queued work does not depend on
// the caller's line.
bool EntryQueue::EnqueueSessionUpdateLine(const SessionUpdateLine& update, size_t lineBytes) {
  // Usage is counted by the steering observation and a session's title is
  // stored: those kinds are decoded and take Enqueue's way.
  if (update.kind == "usage_update" || update.kind == "session_info_update") return false;
  queue.EnqueueText([this](const core::Context&, const std::string& sessionId,
                           std::string& text) { routing.RouteSessionUpdateText(sessionId, text); },
                    "session/update", std::string(update.sessionId), std::string(update.params), lineBytes);
  return true;
}

// The end of a turn takes its place in the same queue as the updates instead of being published at
// once from the caller.
void EntryQueue::EnqueueTurnEnded(const std::string& sessionId) {
  queue.Enqueue(
      [this](const core::Context& c, const std::string& m, const Json& p) { routing.RouteTurnEnded(c, m, p); },
      "quillmar/acp/turn_ended", Json{{"sessionId", sessionId}});
}

// ------------------------------------------------------------ routing

void SessionRouting::RouteSessionEvent(const core::Context& ctx, const std::string& method,
                                       const std::string& sessionId, const Json& params) const {
  // With no sink the method and params go out unwrapped; with no plainNotify either, the event is
  // dropped.
  if (!events) {
    if (plainNotify) plainNotify(ctx, method, params);
    return;
  }
  RouteSessionEventOwned(method, sessionId, params);
}

void SessionRouting::RouteSessionUpdateText(const std::string& sessionId, std::string& paramsText) const {
  Json params;
  if (core::IsEncoderForm(paramsText)) {
    // Written as it came: the bytes are those that encoding its tree gives.
    params = core::EncodedJson(paramsText);
  } else {
    core::JsonDecoded decoded = core::DecodeJsonText(paramsText);
    if (!decoded.ok) {
      // The reader's scan let through only text the decoder reads.
      core::log::Error("acpproxy: decoding a session update failed",
                       {{"server", agentServer}, {"error", decoded.error}});
      // Swapping with an empty temporary gives up the buffer as well, where clear() would usually
      // keep its capacity.
      std::string().swap(paramsText);
      return;
    }
    params = std::move(decoded.value);
  }
  // Only the value is held from here on.
  std::string().swap(paramsText);
  if (!events) {
    // This path is handed no context by the queue's callback, so the notification runs under the
    // background one.
    if (plainNotify) plainNotify(core::Context::Background(), "session/update", params);
    return;
  }
  RouteSessionEventOwned("session/update", sessionId, std::move(params));
}

void SessionRouting::RouteSessionEventOwned(const std::string& method, const std::string& sessionId,
                                            Json params) const {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  // The scope is looked up at delivery, not when the update was queued, so a load must keep its
  // scope open until its replayed history has left the queue. While it is open, the update goes to
  // that one origin and the general publish below is skipped.
  if (auto origin = loadScope ? loadScope(sessionId) : std::nullopt) {
    events->NotifyClient(*origin, "quillmar/jsonrpc/notify", Json{{"agentServer", agentServer}, {"message", message}});
    return;
  }
  // The empty device and false fill the arguments in which EchoUserMessage names the sending
  // client; an agent's update has no such sender.
  events->PublishSessionUpdate(agentServer, sessionId, "", false, std::move(message));
}

void SessionRouting::RouteSessionUpdate(const core::Context& ctx, const std::string& method, const Json& params) const {
  // The tests run left to right, so the id is read only once params is known to be an object that
  // holds it. Without a string id the message takes the plain way even when a sink is set.
  if (!params.is_object() || !params.contains("sessionId") || !params["sessionId"].is_string()) {
    if (plainNotify) plainNotify(ctx, method, params);
    return;
  }
  std::string sessionId = params["sessionId"].get<std::string>();
  auto u = params.find("update");
  // The title is stored before the update is forwarded. A missing or non-string title, or one that
  // sanitises to nothing, leaves the stored title alone, and the update is still sent on with its
  // params unchanged.
  if (storeTitle && u != params.end() && u->is_object() && TextField(*u, "sessionUpdate") == "session_info_update") {
    auto t = u->find("title");
    if (t != u->end() && t->is_string()) {
      std::string clean = SanitizeSessionTitle(t->get<std::string>());
      if (!clean.empty()) storeTitle(ctx, sessionId, clean);
    }
  }
  RouteSessionEvent(ctx, "session/update", sessionId, params);
}

// Unlike session updates, the event keeps the method name it arrived with.
void SessionRouting::RouteClaudeSessionEvent(const core::Context& ctx, const std::string& method,
                                             const Json& params) const {
  if (!params.is_object() || !params.contains("sessionId") || !params["sessionId"].is_string()) {
    if (plainNotify) plainNotify(ctx, method, params);
    return;
  }
  RouteSessionEvent(ctx, method, params["sessionId"].get<std::string>(), params);
}

// Delivery narrows by what is known: with a session id it follows that session's routing, load
// scope included; without one it goes to all clients through the sink; failing that, to
// plainNotify under the incoming method name.
void SessionRouting::RouteCompactionUpdate(const core::Context& ctx, const std::string& method,
                                           const Json& params) const {
  std::string sessionId = params.is_object() ? TextField(params, "sessionId") : std::string{};
  if (!sessionId.empty()) {
    RouteSessionEvent(ctx, "quillmar/acp/compaction_update", sessionId, params);
    return;
  }
  if (events && params.is_object()) {
    events->NotifyAll("quillmar/jsonrpc/notify", Envelope(agentServer, "quillmar/acp/compaction_update", params));
    return;
  }
  if (plainNotify) plainNotify(ctx, method, params);
}

void SessionRouting::RouteTurnEnded(const core::Context& ctx, const std::string& method, const Json& params) const {
  if (!events || !params.is_object() || !params.contains("sessionId")) {
    if (plainNotify) plainNotify(ctx, method, params);
    return;
  }
  std::string sessionId = TextField(params, "sessionId");
  // The destructor ends the turn after the publish below, even if that throws. It refers to
  // sessionId, which is declared earlier and therefore destroyed later.
  struct EndTurnOnExit {
    const SessionRouting* r;
    const std::string& id;
    ~EndTurnOnExit() { r->events->EndTurn(r->agentServer, id); }
  } end{this, sessionId};
  events->PublishSessionUpdate(
      agentServer, sessionId, "", false,
      Json{{"jsonrpc", "2.0"}, {"method", "quillmar/acp/turn_ended"}, {"params", Json{{"sessionId", sessionId}}}});
}

// ------------------------------------------------------------ the sink and the echo

std::shared_ptr<SessionEventSink> UpdateRouting::Events() {
  // Returning a shared_ptr copy lets callers use the sink without the lock and keeps it alive if
  // SetEvents replaces it meanwhile.
  std::lock_guard lk(mu_);
  return events_;
}

void UpdateRouting::SetEvents(std::shared_ptr<SessionEventSink> events) {
  std::lock_guard lk(mu_);
  events_ = std::move(events);
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  // These two bytes carry the version 4 and variant bits of a random UUID: 0xAB in b[6] becomes
  // 0x4B, and 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating null make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Gives one message per prompt block, all under the same messageId so that they can be joined
// again: a prompt of two blocks yields two chunks with one id. A prompt that is not an array
// yields none.
std::vector<Json> UserMessageEcho(const std::string& sessionId, const Json& prompt, const std::string& messageId,
                                  bool steer) {
  std::vector<Json> out;
  if (!prompt.is_array()) return out;
  for (const auto& block : prompt) {
    Json update{{"sessionUpdate", "user_message_chunk"}, {"messageId", messageId}, {"content", block}};
    if (steer) update["_meta"] = Json{{"quillmar/steer", true}};
    out.push_back(Json{{"jsonrpc", "2.0"},
                       {"method", "session/update"},
                       {"params", Json{{"sessionId", sessionId}, {"update", update}}}});
  }
  return out;
}

// Returns the origin's device and whether it is the primary client; an empty origin counts as the
// primary.
std::pair<std::string, bool> EchoOrigin(const std::string& origin) {
  std::string o = origin.empty() ? methods::kPrimaryOrigin : origin;
  return {methods::ClientOriginDevice(o), o == methods::kPrimaryOrigin};
}

void UpdateRouting::EchoUserMessage(const core::Context& ctx, const std::string& name, const std::string& sessionId,
                                    EntryQueue& queue, const Json& prompt, bool steer) {
  auto messages = UserMessageEcho(sessionId, prompt, NewUUID(), steer);
  if (messages.empty()) return;
  if (auto events = Events()) {
    // The sender is worked out now because the queued callback ignores the context it is given.
    // The sink is captured too, so echoes already queued go to this one even after SetEvents.
    auto echoOrigin = EchoOrigin(methods::ClientOriginFromContext(ctx));
    std::string device = echoOrigin.first;
    bool fromPrimary = echoOrigin.second;
    for (auto& m : messages) {
      queue.queue.Enqueue(
          [events, name, sessionId, device, fromPrimary](const core::Context&, const std::string&, const Json& p) {
            events->PublishSessionUpdate(name, sessionId, device, fromPrimary, p);
          },
          "quillmar/jsonrpc/notify", std::move(m));
    }
    return;
  }
  auto rc = RequestClientCopy(ctx);
  for (auto& m : messages) {
    // One notification inside another: the queue's method asks for the relay to the other clients,
    // and these params name the call they are to receive.
    Json wrapped{{"method", "quillmar/jsonrpc/notify"}, {"params", Json{{"agentServer", name}, {"message", m}}}};
    queue.queue.Enqueue(
        [rc, name](const core::Context& c, const std::string& method, const Json& p) {
          // The request's client may be absent, in which case the echo is dropped; a failed relay
          // is only logged and does not reach the prompt's caller.
          if (!rc || !rc->notify) return;
          if (auto s = rc->notify(c, method, p); !s)
            core::log::Debug("acpproxy: relay user message to other clients", {{"server", name}, {"error", s.error()}});
        },
        "quillmar/hub/notifyOthers", std::move(wrapped));
  }
}

}  // namespace quillmar::agents
