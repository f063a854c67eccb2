/*
 * Runs prompts so that a session has at most one turn in flight, and lets repeats, steers and
 * cancels act on that turn. Prompt admits the request, RunTurn talks to the agent, and
 * CompleteTurn stores the outcome and wakes the requests that joined. Steers, cancels and usage
 * updates may come in meanwhile; they change the turn's counters under the lock and fire a signal
 * on which a Claude turn waits until its steered input is answered. Finished turns with an id stay
 * in a bounded cache, from which a repeated request is answered.
 */
#include "agents/proxy_prompts.h"

#include "agents/proxy_internal.h"
#include "core/json.h"
#include "core/log.h"
#include "core/tasks.h"

namespace quillmar::agents {

namespace {

// Without a stored initialize response the answer is false, and the turn then ends with the
// agent's plain answer and no wait for steers.
bool IsClaudeAgent(AgentProcess& p) {
  auto init = p.InitializeResponse();
  if (!init || !init->is_object()) return false;
  auto info = init->find("agentInfo");
  return info != init->end() && info->is_object() && info->contains("name") && (*info)["name"] == kClaudeAgentName;
}

}  // namespace

// Recognized by a fixed piece of the error's text, so it depends on the agent's exact wording.
// RunTurn treats it as a normal end only when a steer was accepted during the turn.
bool IsSteeringTurnBoundaryError(const core::Error& err) {
  return err && err.text().find("[ede_diagnostic] result_type=user last_content_type=n/a stop_reason=null") !=
                    std::string::npos;
}

// ------------------------------------------------------------ the turn table

void PromptTurns::SignalLocked(ActiveTurn& t) {
  // Closing wakes the present waiters, and the fresh signal serves those who read the state from
  // now on. The caller must hold the lock, since waiters copy this pointer under it.
  t.steerStateChanged->Close();
  t.steerStateChanged = std::make_shared<CompletionSignal>();
}

std::shared_ptr<ActiveTurn> PromptTurns::FinishedTurn(const std::string& turnId) {
  std::lock_guard lk(mu_);
  auto it = finishedTurns_.find(turnId);
  return it == finishedTurns_.end() ? nullptr : it->second;
}

// Sorts a request into four cases: already finished, started now, joined to the running turn with
// the same id, or busy, which is a null turn. While turn "a" runs, a second "a" joins it, and "b"
// or a request without an id is busy. The server name must already be normalized, because the
// other methods look the turn up by the normalized one.
PromptTurns::Admission PromptTurns::BeginPromptInFlight(const std::string& agentServer, const std::string& sessionId,
                                                        const std::string& turnId) {
  std::lock_guard lk(mu_);
  // A repeat that arrives while its turn completes finds the stored outcome
  // here rather than starting the turn again.
  if (!turnId.empty()) {
    if (auto it = finishedTurns_.find(turnId); it != finishedTurns_.end()) return {it->second, false, true};
  }
  PromptSessionKey key{agentServer, sessionId};
  if (auto it = promptsInFlight_.find(key); it != promptsInFlight_.end()) {
    if (!turnId.empty() && it->second->turnID == turnId) return {it->second, false, false};
    return {nullptr, false, false};
  }
  auto t = std::make_shared<ActiveTurn>();
  t->turnID = turnId;
  promptsInFlight_[key] = t;
  return {t, true, false};
}

void PromptTurns::CompleteTurn(const std::string& agentServer, const std::string& sessionId,
                               const std::shared_ptr<ActiveTurn>& turn, std::optional<Json> resp, core::Error err) {
  // Written without the lock because nobody reads these yet: joined requests wait for done, and
  // the cache receives the turn only below.
  turn->resp = std::move(resp);
  turn->err = std::move(err);
  {
    std::lock_guard lk(mu_);
    PromptSessionKey key{agentServer, sessionId};
    // Removed only if this turn is still the registered one, so a different turn of the session is
    // never dropped.
    if (auto it = promptsInFlight_.find(key); it != promptsInFlight_.end() && it->second == turn)
      promptsInFlight_.erase(it);
    if (!turn->turnID.empty()) {
      // An id enters the order list once, which keeps list and map the same size. When the limit
      // is passed the oldest id goes, and a repeat of that id would run as a new turn.
      if (!finishedTurns_.count(turn->turnID)) finishedTurnOrder_.push_back(turn->turnID);
      finishedTurns_[turn->turnID] = turn;
      while (finishedTurnOrder_.size() > kFinishedTurnCacheSize) {
        finishedTurns_.erase(finishedTurnOrder_.front());
        finishedTurnOrder_.pop_front();
      }
    }
  }
  // Closed last and outside the lock, so a woken request finds the session free and does not have
  // to wait for the lock held here.
  turn->done->Close();
}

std::shared_ptr<ActiveTurn> PromptTurns::TurnInFlight(const std::string& agentServer, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  auto it = promptsInFlight_.find({NormalizeAgentServerName(agentServer), sessionId});
  return it == promptsInFlight_.end() ? nullptr : it->second;
}

// Notes how many user usage updates had come in when the prompt call returned. The wait then
// counts only those beyond this number towards the steers.
void PromptTurns::MarkPromptReturned(const std::shared_ptr<ActiveTurn>& turn) {
  std::lock_guard lk(mu_);
  turn->promptReturnUsageBaseline = turn->terminalUserUsageUpdates;
  SignalLocked(*turn);
}

// Counts the steer before it is sent, so a prompt that returns in the meantime still waits for its
// answer. The returned turn must be given to FinishPromptSteer, or the pending count stays up and
// keeps the turn waiting. Null means no turn is running.
std::shared_ptr<ActiveTurn> PromptTurns::BeginPromptSteer(const std::string& agentServer,
                                                          const std::string& sessionId) {
  std::lock_guard lk(mu_);
  auto it = promptsInFlight_.find({NormalizeAgentServerName(agentServer), sessionId});
  if (it == promptsInFlight_.end()) return nullptr;
  ++it->second->steerPending;
  SignalLocked(*it->second);
  return it->second;
}

void PromptTurns::FinishPromptSteer(const std::string& agentServer, const std::string& sessionId,
                                    const std::shared_ptr<ActiveTurn>& counted, bool injected) {
  if (!counted) return;
  std::lock_guard lk(mu_);
  auto it = promptsInFlight_.find({NormalizeAgentServerName(agentServer), sessionId});
  // A steer answered after its turn ended leaves the next turn alone.
  if (it == promptsInFlight_.end() || it->second != counted) return;
  // Both counters change in one locked step. Between two separate steps a waiter could see none
  // pending and none accepted, and end the turn too early.
  if (counted->steerPending > 0) --counted->steerPending;
  if (injected) ++counted->steerAccepted;
  SignalLocked(*counted);
}

// Counts only usage updates that have a cost object and do not come from one of the listed origin
// kinds; an update without an origin counts. The wait weighs this count against the accepted
// steers, so counting a side activity would end a turn before its steer is answered.
void PromptTurns::ObserveSessionUpdate(const std::string& agentServer, const std::string& sessionId,
                                       const Json& update) {
  if (!update.is_object() || TextField(update, "sessionUpdate") != "usage_update") return;
  auto cost = update.find("cost");
  if (cost == update.end() || !cost->is_object()) return;
  if (auto meta = update.find("_meta"); meta != update.end() && meta->is_object()) {
    auto origin = meta->find("_claude/origin");
    if (origin != meta->end() && origin->is_object()) {
      std::string kind = TextField(*origin, "kind");
      for (const char* side : {"peer", "observer", "coordinator", "observer-activity", "task-notification"})
        if (kind == side) return;
    }
  }
  std::lock_guard lk(mu_);
  auto it = promptsInFlight_.find({NormalizeAgentServerName(agentServer), sessionId});
  if (it == promptsInFlight_.end()) return;
  ++it->second->terminalUserUsageUpdates;
  SignalLocked(*it->second);
}

// Ends only the wait for steers and sends nothing to the agent. A turn still inside its prompt
// call goes on until that call returns, and then sees the flag if it enters the wait.
void PromptTurns::CancelPromptWait(const std::string& agentServer, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  auto it = promptsInFlight_.find({NormalizeAgentServerName(agentServer), sessionId});
  if (it == promptsInFlight_.end()) return;
  it->second->cancelled = true;
  SignalLocked(*it->second);
}

// Works on a snapshot of the counters and sleeps until one changes. A cancel wins; with no steer
// pending or accepted it returns at once; otherwise it needs one usage update beyond the baseline
// for each accepted steer. With a baseline of 1 and 2 accepted steers it ends at 3 updates, but
// not while another steer is pending.
core::Result<PromptTurns::SteeredCompletion> PromptTurns::WaitForClaudeSteeredCompletion(
    const core::Context& ctx, const std::shared_ptr<ActiveTurn>& turn) {
  for (;;) {
    int64_t accepted, baseline, usage, pending;
    bool cancelled;
    std::shared_ptr<CompletionSignal> changed;
    {
      std::lock_guard lk(mu_);
      accepted = turn->steerAccepted;
      baseline = turn->promptReturnUsageBaseline;
      usage = turn->terminalUserUsageUpdates;
      pending = turn->steerPending;
      cancelled = turn->cancelled;
      // Copied together with the counters: a change made after the lock is released closes this
      // very signal, so the wait below cannot miss it.
      changed = turn->steerStateChanged;
    }
    if (cancelled) return SteeredCompletion{accepted > 0, true};
    if (pending == 0 && accepted == 0) return SteeredCompletion{false, false};
    if (pending == 0 && usage >= accepted + baseline) return SteeredCompletion{true, false};
    if (auto s = changed->Wait(ctx); !s) {
      // The context's cause comes first, so the reason for the cancel is not lost behind a bare
      // wait error.
      core::Error cause = ctx.Cause();
      return core::Fail(cause ? cause : s.error());
    }
  }
}

// An error or a missing response is "error" before the stop reason is looked at. A reason that is
// absent or not listed gives "other".
std::string TurnOutcome(const std::optional<Json>& resp, const core::Error& err) {
  if (err || !resp) return "error";
  std::string r = resp->is_object() ? TextField(*resp, "stopReason") : std::string{};
  if (r == "end_turn") return "success";
  if (r == "cancelled") return "cancelled";
  if (r == "refusal") return "refused";
  if (r == "max_tokens" || r == "max_turn_requests") return "limit";
  return "other";
}

// Only the caller whose admission says started runs the turn and completes it. The others get the
// stored answer, wait for it, or are told that the session is busy.
core::Result<Json> PromptTurns::Prompt(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  std::string name = NormalizeAgentServerName(agentServer);
  Json req = WithoutSelector(raw);
  std::string turnId = MetaText(req, "quillmar/turnId");
  auto answer = [](const std::shared_ptr<ActiveTurn>& t) -> core::Result<Json> {
    if (t->err) return core::Fail(t->err);
    return t->resp ? *t->resp : Json();
  };
  if (!turnId.empty()) {
    // Looked up before the session, so a repeat gets its answer even if the agent is gone by now.
    if (auto t = FinishedTurn(turnId)) return answer(t);
  }
  auto target = agents_.ForSession(ctx, name, req);
  if (!target) return core::Fail(target.error());
  const std::shared_ptr<AgentEntry>& e = target->e;
  const std::string& sessionId = target->sessionId;
  Admission adm = BeginPromptInFlight(name, sessionId, turnId);
  if (adm.finished) return answer(adm.turn);
  if (!adm.started) {
    if (!adm.turn) return core::Fail(kBusyTurnText);
    // Waits under the joining request's own context: if that ends, this request gives up alone and
    // the turn runs on.
    if (auto s = adm.turn->done->Wait(ctx); !s) return core::Fail(s.error());
    return answer(adm.turn);
  }
  auto turn = adm.turn;
  turn->startedAt = std::chrono::system_clock::now();
  // Taken once and used for both the submitted and the finished event, so both name the same model
  // and level even if the options change during the turn.
  auto ec = engagement_.Update(e->process.get(), name, sessionId, nullptr);
  ec.Origin = OriginOf(ctx);
  turn->engagementContext = ec;
  engagement_.Emit(ctx, Event("corvel_message_submitted", turn->startedAt, ec, "prompt"));
  // Has to run once for a started turn on each way out. Without it the session would stay busy and
  // the joined requests would go on waiting.
  auto finish = [&](const std::optional<Json>& resp, const core::Error& err) {
    std::string outcome = TurnOutcome(resp, err);
    std::string stop = !err && resp && resp->is_object() ? TextField(*resp, "stopReason") : std::string{};
    auto now = std::chrono::system_clock::now();
    auto event = Event("corvel_turn_finished", now, ec);
    event.Outcome = outcome;
    event.StopReason = stop;
    event.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(now - turn->startedAt);
    // The turn may be ending because its context was cancelled, so the event goes out under one
    // without the cancel.
    engagement_.Emit(core::WithoutCancel(ctx), event);
    CompleteTurn(name, sessionId, turn, resp, err);
  };
  core::Result<Json> out;
  try {
    out = RunTurn(ctx, name, sessionId, e, turn, req);
  } catch (...) {
    core::Error err = core::ErrFromPanicValue(std::current_exception());
    err = core::Error::WrapWithText(err, "prompt turn panicked: " + err.text());
    finish(std::nullopt, err);
    throw;
  }
  if (out) finish(*out, {});
  else finish(std::nullopt, out.error());
  return out;
}

// Sends the prompt and, for a Claude agent, holds the turn open until steered input is answered.
// It first waits until the session is no longer loading, then announces the turn and echoes the
// user's text, and only then calls the agent. Each early return relies on the armed steps to undo
// what was announced.
core::Result<Json> PromptTurns::RunTurn(const core::Context& ctx, const std::string& name, const std::string& sessionId,
                                        const std::shared_ptr<AgentEntry>& e, const std::shared_ptr<ActiveTurn>& turn,
                                        const Json& req) {
  if (auto s = sessions_.WaitForLoadScopeClear(ctx, name, sessionId); !s) return core::Fail(s.error());
  // Steps armed along the way run in reverse order on every way out.
  std::vector<std::function<void()>> armed;
  struct RunArmed {
    std::vector<std::function<void()>>& steps;
    ~RunArmed() {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
    }
  } runArmed{armed};
  auto events = updates_.Events();
  if (events) {
    events->BeginTurn(name, sessionId);
    auto q = e->queue;
    // Sent through the entry's queue and not straight to the sink, so the end of the turn takes
    // its place behind updates queued earlier.
    armed.push_back([q, sessionId] { q->EnqueueTurnEnded(sessionId); });
  }
  auto rc = RequestClientCopy(ctx);
  if (auto sink = deps_.liveStatusSink) {
    if (auto s = sink->SetConversationLiveStatus(ctx, rc.get(), name, sessionId,
                                                 nav::ConversationLiveStatusPatch{.Working = true, .Unread = false});
        !s)
      core::log::Debug("acpproxy: failed to mark prompt working",
                       {{"server", name}, {"session_id", sessionId}, {"error", s.error()}});
    // Armed even if marking the session as working failed. It uses the background context because
    // the turn's own may be cancelled by then.
    armed.push_back([sink, rc, name, sessionId] {
      if (auto s = sink->CompletePrompt(core::Context::Background(), rc.get(), name, sessionId); !s)
        core::log::Debug("acpproxy: failed to complete prompt status",
                         {{"server", name}, {"session_id", sessionId}, {"error", s.error()}});
    });
  }
  Json agentReq = req;
  // The session found by ForSession is written in, since the request may have left it out and
  // relied on the agent's current one.
  agentReq["sessionId"] = sessionId;
  if (!MetaFlag(req, "quillmar/steer_fallback")) {
    auto p = req.find("prompt");
    if (p != req.end()) updates_.EchoUserMessage(ctx, name, sessionId, *e->queue, *p, false);
  }
  auto conn = e->process->ConnForSession();
  if (!conn) return core::Fail(conn.error());
  auto pc = e->process->ContextForPrompt(ctx, conn->first);
  if (!pc) return core::Fail(pc.error());
  core::Context promptCtx = pc->first;
  // Armed last and so run first: the prompt context is finished before the status is completed and
  // the end of the turn is queued.
  armed.push_back(pc->second);
  auto answer = conn->first->Call(promptCtx, "session/prompt", agentReq);
  // Gives an error only while the caller's own context is still live and the cause is neither a
  // plain cancel nor a deadline. Otherwise it is empty, and the ordinary error is reported.
  auto credentialCause = [&]() -> core::Error {
    core::Error cause = promptCtx.Cause();
    // The prompt context's own cause is the runtime failure the agent's
    // process recorded (rejected connector credentials).
    if (cause && !cause.Is(core::ErrCanceled()) && !cause.Is(core::ErrDeadlineExceeded()) && !ctx.Done()) return cause;
    return {};
  };
  {
    // Tested after the answer: an agent that exited no longer counts.
    if (e->process->IsRunning() && IsClaudeAgent(*e->process)) {
      // Must come before the wait, because it sets the baseline that separates the prompt's own
      // usage updates from those of the steers.
      MarkPromptReturned(turn);
      auto w = WaitForClaudeSteeredCompletion(promptCtx, turn);
      if (!w) {
        if (auto c = credentialCause()) return core::Fail(c);
        return core::Fail(w.error());
      }
      // A cancel replaces whatever the agent answered, an error included.
      if (w->cancelled) return Json{{"stopReason", "cancelled"}};
      // Once a steer was accepted, the prompt's own stop reason no longer describes the end of the
      // turn, so "end_turn" is reported and only _meta and usage are carried over. An error other
      // than the boundary one falls through and fails the turn.
      if (w->steered && (answer || IsSteeringTurnBoundaryError(answer.error()))) {
        core::log::Debug("acpproxy: completed Claude prompt after steered continuation",
                         {{"server", name}, {"session_id", sessionId}});
        Json r{{"stopReason", "end_turn"}};
        if (answer && answer->is_object()) {
          if (answer->contains("_meta")) r["_meta"] = (*answer)["_meta"];
          if (answer->contains("usage")) r["usage"] = (*answer)["usage"];
        }
        return r;
      }
    }
  }
  if (!answer) {
    if (auto c = credentialCause()) return core::Fail(c);
    return core::Fail(PreserveACPError("acpproxy: prompt", answer.error()));
  }
  return answer;
}

// ------------------------------------------------------------ turn controls

core::Result<Json> PromptTurns::Steer(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  std::string name = NormalizeAgentServerName(agentServer);
  auto e = agents_.ReadyForCall(ctx, name);
  if (!e) return core::Fail(e.error());
  auto conn = (*e)->process->InitializedConn();
  if (!conn) return core::Fail(conn.error());
  Json req = WithoutSelector(raw);
  std::string sessionId = TextField(req, "sessionId");
  // Null when no turn is running; the steer is sent all the same, and the agent's outcome tells
  // what became of it.
  auto counted = BeginPromptSteer(name, sessionId);
  bool injected = false;
  // Takes the pending count back on each way out, a failed call included. It refers to injected
  // instead of copying it, so it sees the value set further down.
  struct Finish {
    PromptTurns* t;
    const std::string& name;
    const std::string& sessionId;
    const std::shared_ptr<ActiveTurn>& counted;
    bool& injected;
    ~Finish() { t->FinishPromptSteer(name, sessionId, counted, injected); }
  } finish{this, name, sessionId, counted, injected};
  auto p = req.find("prompt");
  if (p != req.end()) updates_.EchoUserMessage(ctx, name, sessionId, *(*e)->queue, *p, true);
  Json agentReq{{"sessionId", sessionId}, {"prompt", p != req.end() ? *p : Json::array()}};
  if (const Json* m = MetaOf(req); m && !m->empty()) agentReq["_meta"] = *m;
  auto out = (*conn)->Call(ctx, "_session/steering", agentReq);
  if (!out) return core::Fail(PreserveACPError("acpproxy: steer session", out.error()));
  if (!out->is_object() || !out->contains("outcome") || !(*out)["outcome"].is_string())
    return core::Fail("acpproxy: steer session: decode response: json: cannot unmarshal " +
                      core::JsonKindName(out->is_object() ? (*out)["outcome"] : *out) +
                      " into Go value of type acp.SteerResponse");
  std::string outcome = (*out)["outcome"].get<std::string>();
  // "startedNewTurn" is recorded as a submitted message but does not count as injected, so the
  // running turn does not wait for it.
  injected = outcome == "injected";
  if (outcome == "injected" || outcome == "startedNewTurn") {
    auto ec = engagement_.Update((*e)->process.get(), name, sessionId, nullptr);
    ec.Origin = OriginOf(ctx);
    engagement_.Emit(ctx, Event("corvel_message_submitted", std::chrono::system_clock::now(), ec, "steer"));
  }
  return Json{{"outcome", outcome}};
}

core::Result<Json> PromptTurns::Cancel(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  std::string name = NormalizeAgentServerName(agentServer);
  auto target = agents_.ForSession(ctx, name, raw);
  if (!target) return core::Fail(target.error());
  const std::string& sessionId = target->sessionId;
  auto rc = RequestClientCopy(ctx);
  // Runs on each way out from here, also when the agent could not be told, so the session does not
  // stay marked as working or waiting for the user.
  struct Closing {
    std::shared_ptr<nav::LiveStatusSink> sink;
    std::shared_ptr<methods::RequestClient> rc;
    std::string name, sessionId;
    ~Closing() {
      if (!sink) return;
      if (auto s = sink->CompletePrompt(core::Context::Background(), rc.get(), name, sessionId); !s)
        core::log::Debug("acpproxy: failed to complete prompt status after cancel",
                         {{"server", name}, {"session_id", sessionId}, {"error", s.error()}});
      if (auto s = sink->SetConversationLiveStatus(core::Context::Background(), rc.get(), name, sessionId,
                                                   nav::ConversationLiveStatusPatch{.WaitingForUser = false});
          !s)
        core::log::Debug("acpproxy: failed to clear pending status after cancel",
                         {{"server", name}, {"session_id", sessionId}, {"error", s.error()}});
    }
  } closing{deps_.liveStatusSink, rc, name, sessionId};
  // Approvals are cancelled first, then the agent is told, then the local wait ends. If telling
  // the agent fails, the call returns before the last step and the turn goes on waiting.
  if (deps_.approvals) deps_.approvals->CancelSession(name, sessionId);
  if (auto s = target->conn->Notify("session/cancel", Json{{"sessionId", sessionId}}); !s)
    return core::Fail(PreserveACPError("acpproxy: cancel", s.error()));
  CancelPromptWait(name, sessionId);
  return Json::object();
}

}  // namespace quillmar::agents
