/*
 * Routes each agent method to the part that does the work: sessions_ for session calls, prompts_
 * for turns, steering and cancelling, agents_ for the processes and plain calls to an agent. The
 * parts share updates_ and engagement_, which the constructor hands to them by reference. The
 * agents' updates travel the other way, through callbacks that agents_ holds into sessions_ and
 * prompts_, so those processes must be released before the parts go away. Only the goal control
 * and the approval methods add steps of their own. The file also holds CompletionSignal, a flag
 * that threads can wait for.
 */
#include "agents/proxy.h"

#include "agents/proxy_internal.h"
#include "core/gofmt.h"

namespace quillmar::agents {

// ------------------------------------------------------------ signals

void CompletionSignal::Close() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock so that a waiter cannot test the flag, miss the change and then sleep
    // through the notification. Closing again changes nothing.
    closed_ = true;
  }
  // Wakes every waiter, since one close ends all the waits, and does so after the lock is released
  // so that they can take it at once.
  cv_.notify_all();
}

bool CompletionSignal::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

core::Status CompletionSignal::Wait(const core::Context& ctx) {
  std::unique_lock lk(mu_);
  // The flag is the wait's condition, so a wait that begins after Close returns without needing a
  // notification. When the wait gives up instead, the caller gets the context's error.
  if (!core::WaitUntil(ctx, cv_, lk, [this] { return closed_; })) return core::Fail(ctx.Err());
  return {};
}

// ------------------------------------------------------------ the handler

Handler::Handler(Deps deps)
    : approvals_(deps.approvals),
      agents_(AgentServers::Deps{
          .configFn = deps.configFn,
          .readFile = std::move(deps.readFile),
          .liveStatusSink = deps.liveStatusSink,
          .approvals = deps.approvals,
          .supervisor = std::move(deps.supervisor),
          .updates = &updates_,
          .engagement = &engagement_,
          .loadScope = [this](const std::string& name,
                              const std::string& sessionId) { return sessions_.LoadScopeFor(name, sessionId); },
          .observeUpdate = [this](const std::string& name, const std::string& sessionId,
                                  const Json& update) { prompts_.ObserveSessionUpdate(name, sessionId, update); },
      }),
      sessions_(deps.configFn, deps.liveStatusSink, agents_, updates_, engagement_),
      prompts_(PromptTurns::Deps{deps.liveStatusSink, deps.approvals}, agents_, sessions_, updates_, engagement_) {
  // The event sink and the recorder are attached in the body, once all parts are built, and before
  // the constructor returns.
  updates_.SetEvents(std::move(deps.events));
  engagement_.SetRecorder(deps.engagement);
}

// Members are destroyed in reverse order, prompts_ and sessions_ before agents_, while the
// callbacks in agents_ still point at both. Releasing the processes first keeps a late update from
// reaching a destroyed part.
Handler::~Handler() { agents_.Release(); }

core::Result<Json> Handler::Initialize(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return agents_.Initialize(ctx, agentServer, req);
}

core::Status Handler::RestartServer(const core::Context& ctx, const std::string& agentServer) {
  return agents_.Restart(ctx, agentServer);
}

core::Result<Json> Handler::Authenticate(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  // Goes straight to the agent, as Logout does: neither call passes through the sessions or the
  // turn table.
  return agents_.Call(ctx, agentServer, "authenticate", "acpproxy: authenticate", WithoutSelector(req));
}

core::Result<Json> Handler::Logout(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return agents_.Call(ctx, agentServer, "logout", "acpproxy: logout", WithoutSelector(req));
}

core::Result<Json> Handler::NewSession(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return sessions_.NewSession(ctx, agentServer, req);
}

core::Result<Json> Handler::LoadSession(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return sessions_.LoadSession(ctx, agentServer, req);
}

core::Result<Json> Handler::ResumeSession(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return sessions_.ResumeSession(ctx, agentServer, req);
}

core::Result<Json> Handler::ListSessions(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return sessions_.ListSessions(ctx, agentServer, req);
}

core::Result<Json> Handler::DeleteSession(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return sessions_.DeleteSession(ctx, agentServer, req);
}

core::Result<Json> Handler::CloseSession(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return sessions_.CloseSession(ctx, agentServer, req);
}

core::Result<Json> Handler::Prompt(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return prompts_.Prompt(ctx, agentServer, req);
}

core::Result<Json> Handler::Steer(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return prompts_.Steer(ctx, agentServer, req);
}

core::Result<Json> Handler::Cancel(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return prompts_.Cancel(ctx, agentServer, req);
}

core::Result<Json> Handler::SetMode(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return sessions_.SetMode(ctx, agentServer, req);
}

core::Result<Json> Handler::SetConfigOption(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return sessions_.SetConfigOption(ctx, agentServer, req);
}

core::Result<Json> Handler::CallExtension(const core::Context& ctx, const std::string& agentServer,
                                          const std::string& method, const std::string& contextText, const Json& params,
                                          const std::function<core::Status(const Json&)>& decode) {
  // Unlike Authenticate and Logout, params go on exactly as given, so the caller must pass only
  // what the agent should see.
  return agents_.Call(ctx, agentServer, method, contextText, params, decode);
}

core::Result<Json> Handler::CodexGoalControl(const core::Context& ctx, const std::string& agentServer,
                                             const Json& raw) {
  std::string sessionId = TextField(raw, "sessionId");
  // Both fields are checked before the agent is contacted, so a bad request has no effect on the
  // session. Only "pause" and "clear" are accepted; "resume", for example, fails with the quoted
  // action in its error.
  if (sessionId.empty()) return core::Fail("acpproxy: codex goal control: sessionId is required");
  std::string action = TextField(raw, "action");
  if (action != "pause" && action != "clear")
    return core::Fail("acpproxy: codex goal control: unsupported action " + core::GoQuote(action));
  // The same normalized name serves the call and the lookup after it, so both mean the same agent
  // entry.
  std::string name = NormalizeAgentServerName(agentServer);
  auto out = agents_.Call(ctx, name, "_codex/session/goal_control", "acpproxy: codex goal control",
                          Json{{"sessionId", sessionId}, {"action", action}});
  if (!out) return out;
  if (auto e = agents_.Find(name)) {
    // Waits on the agent's update queue before answering, so that the caller does not get its
    // reply ahead of the notifications this waits for. An error here comes after the agent has
    // accepted the action, so it does not mean that the action was refused.
    if (auto s = e->queue->queue.Wait(ctx); !s)
      return core::Fail(PreserveACPError("acpproxy: codex goal control notifications", s.error()));
  }
  // The agent's own result is dropped; success is always an empty object.
  return Json::object();
}

std::string Handler::RespondApproval(ACPApprovalsRespondParams params) {
  // Without a store no approval can be pending, so the answer is the one for a request that is
  // already settled.
  if (!approvals_) return "already_resolved";
  // params is taken by value, so the name can be normalized here without changing the caller's
  // copy.
  params.agentServer = NormalizeAgentServerName(params.agentServer);
  return approvals_->Respond(params);
}

std::vector<ACPApproval> Handler::ListApprovals() {
  // Without a store the list is empty, which is not an error.
  if (!approvals_) return {};
  return approvals_->Pending();
}

// The handler keeps no closed flag of its own; the agent processes' state answers for the whole
// proxy.
bool Handler::IsClosed() { return agents_.IsClosed(); }

core::Status Handler::Close() { return agents_.Close(); }

core::Status Handler::StopChangedAgentServers(const AgentServerMap& previous, const AgentServerMap& next) {
  return agents_.StopChanged(previous, next);
}

}  // namespace quillmar::agents
