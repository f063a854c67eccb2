/*
 * Forwards session requests from the app to an agent process and keeps the proxy's own records in
 * step with the answers. New, load and resume share RunSessionCall, which readies the agent, adds
 * the user's MCP servers, makes the call under the process lock, lets the opening handle the
 * answer and then notifies the app. Each opening supplies its differences as callbacks. Loads also
 * register a scope, guarded by mu_, so that loads of one session run one after another and other
 * code can ask about or wait for a running load. Listing, deleting, closing and changing settings
 * skip that path and call the agent more directly.
 */
#include "agents/proxy_sessions.h"

#include "agents/launch.h"
#include "agents/proxy_internal.h"
#include "agents/proxy_records.h"
#include "core/json.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "core/tasks.h"

namespace quillmar::agents {

namespace {

// One session call on the agent, made while holding the process lock.
core::Result<Json> CallUnderProcessLock(AgentProcess& p,
                                        core::Result<Json> (AgentProcess::*call)(const core::Context&, const Json&),
                                        const core::Context& ctx, const Json& req) {
  // Held until the call has returned, so openings on one agent process go one at a time. It is
  // released before the caller handles the answer.
  auto lk = p.Lock();
  return (p.*call)(ctx, req);
}

}  // namespace

// ------------------------------------------------------------ load scopes

core::Result<std::function<void()>> SessionCalls::BeginSessionLoad(const core::Context& ctx, const std::string& name,
                                                                   const std::string& sessionId,
                                                                   const std::string& origin) {
  // Agent and session together form the key, so equal session ids on two agents don't block each
  // other.
  PromptSessionKey key{name, sessionId};
  // Looks again after each wake: with several loads waiting, the first to take the lock registers
  // itself and the rest must wait on its new signal.
  for (;;) {
    std::shared_ptr<CompletionSignal> wait;
    {
      std::lock_guard lk(mu_);
      auto it = loadDone_.find(key);
      // Both maps are filled under the same hold of the lock, so LoadScopeFor and
      // WaitForLoadScopeClear agree on whether a load is running.
      if (it == loadDone_.end()) {
        auto sig = std::make_shared<CompletionSignal>();
        loadScopes_[key] = origin;
        loadDone_[key] = sig;
        // The caller must run this once, and while this object still lives. It erases by key, not
        // by signal, so a second run could remove the scope of a later load of the same session.
        return std::function<void()>([this, key, sig] {
          {
            // Erased before the signal closes. The other way round, a woken waiter could find the
            // closed signal still in the map and go round again without really waiting.
            std::lock_guard lk2(mu_);
            loadScopes_.erase(key);
            loadDone_.erase(key);
          }
          sig->Close();
        });
      }
      // Copies the shared pointer so the signal outlives its map entry. The wait itself happens
      // after mu_ is released, because the running load needs mu_ to end its scope.
      wait = it->second;
    }
    // A cancelled wait leaves nothing to undo, since this caller has not registered a scope yet.
    if (auto s = wait->Wait(ctx); !s)
      return core::Fail(core::Error::Wrap(s.error(), "acpproxy: waiting for concurrent session load"));
  }
}

// Gives the origin passed to BeginSessionLoad while that load runs, and nullopt at other times. It
// returns a copy, which stays valid after the scope ends.
std::optional<std::string> SessionCalls::LoadScopeFor(const std::string& name, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  auto it = loadScopes_.find({name, sessionId});
  if (it == loadScopes_.end()) return std::nullopt;
  return it->second;
}

// Registers nothing itself, so a new load may begin as soon as this returns; success means that no
// load was running at the moment of the last look.
core::Status SessionCalls::WaitForLoadScopeClear(const core::Context& ctx, const std::string& name,
                                                 const std::string& sessionId) {
  for (;;) {
    std::shared_ptr<CompletionSignal> wait;
    {
      std::lock_guard lk(mu_);
      auto it = loadDone_.find({name, sessionId});
      if (it == loadDone_.end()) return {};
      wait = it->second;
    }
    if (auto s = wait->Wait(ctx); !s)
      return core::Fail(core::Error::Wrap(s.error(), "acpproxy: waiting for session load to finish"));
  }
}

// ------------------------------------------------------------ errors

bool IsSessionGoneError(const core::Error& err) {
  // An error with no agent request error inside, such as a failed wait, is never taken for a
  // missing session.
  auto w = FindACPRequestError(err);
  if (!w) return false;
  // Compared in lower case, so "Session not found: abc" matches as well.
  if (Lower(w->message).find("session not found") != std::string::npos) return true;
  if (w->data) {
    std::string text;
    // Data that can't be turned into text counts as no match instead of throwing out of an error
    // check.
    try {
      text = w->data->dump();
    } catch (...) {
      return false;
    }
    // Searches the serialized data, so the phrase is found at any depth: {"details": "Session not
    // found"} matches just as a bare string does.
    return Lower(text).find("session not found") != std::string::npos;
  }
  return false;
}

// ------------------------------------------------------------ plain calls

core::Result<Json> SessionCalls::ListSessions(const core::Context& ctx, const std::string& agentServer,
                                              const Json& req) {
  return agents_.Call(ctx, agentServer, "session/list", "acpproxy: list sessions", WithoutSelector(req));
}

core::Result<Json> SessionCalls::DeleteSession(const core::Context& ctx, const std::string& agentServer,
                                               const Json& req) {
  auto out = agents_.Call(ctx, agentServer, "session/delete", "acpproxy: delete session", WithoutSelector(req));
  // Drops the engagement record only after the agent has agreed, so a failed delete leaves it in
  // place.
  if (out) engagement_.DeleteSession(agentServer, TextField(req, "sessionId"));
  return out;
}

core::Result<Json> SessionCalls::CloseSession(const core::Context& ctx, const std::string& agentServer,
                                              const Json& req) {
  // Looks the agent up without readying it, as there is nothing to close on one that isn't
  // running. An unknown agent, a stopped one and one without support for closing all answer {} as
  // success.
  auto e = agents_.Find(NormalizeAgentServerName(agentServer));
  if (!e || !e->process->IsRunning() || !e->process->SupportsSessionClose()) return Json::object();
  auto conn = e->process->InitializedConn();
  if (!conn) return Json::object();
  auto out = (*conn)->Call(ctx, "session/close", WithoutSelector(req));
  if (!out) {
    // A session the agent no longer knows is already closed, so closing twice succeeds both times.
    if (IsSessionGoneError(out.error())) return Json::object();
    return core::Fail(PreserveACPError("acpproxy: close session", out.error()));
  }
  // Turns a null or other non-object answer into {}, so the app gets an object whenever closing
  // succeeds.
  return out->is_object() ? *out : Json::object();
}

// ------------------------------------------------------------ openings

SessionCalls::Injection SessionCalls::InjectUserMCPServers(const core::Context& ctx, const std::string& name,
                                                           const Json& req, const std::shared_ptr<AgentEntry>& e) {
  Injection in;
  // The request's own servers come first and the injected ones after them, with no check for
  // duplicates. A value that isn't an array is ignored.
  if (auto it = req.find("mcpServers"); it != req.end() && it->is_array())
    for (const auto& s : *it) in.servers.push_back(s);
  HandlerConfig cfg = configFn_ ? configFn_() : HandlerConfig{};
  // A config probe keeps just the servers it was sent with, as does a proxy that has no injector.
  if (!cfg.mcpInjector || MetaFlag(req, "quillmar/configProbe")) return in;
  // Assumes no transport until the agent's initialize response says otherwise. The agent's object
  // replaces this one whole, so a key it omits is absent rather than false.
  Json caps = Json{{"acp", false}, {"http", false}, {"sse", false}};
  if (auto resp = e->process->InitializeResponse()) {
    auto ac = resp->find("agentCapabilities");
    if (ac != resp->end() && ac->is_object()) {
      auto mc = ac->find("mcpCapabilities");
      if (mc != ac->end() && mc->is_object()) caps = *mc;
    }
  }
  auto got = cfg.mcpInjector(ctx, name, caps);
  // A failed injection doesn't stop the opening: the session goes ahead with the request's own
  // servers and the failure is just logged.
  if (!got) {
    core::log::Debug("acpproxy: mcp injection failed", {{"server", name}, {"error", got.error()}});
    return in;
  }
  for (auto& s : got->servers) in.servers.push_back(s);
  in.unavailable = got->unavailable;
  return in;
}

void SessionCalls::NotifySessionResolved(const core::Context& ctx, const std::string& name,
                                         const std::string& sessionId, const Injection& inj) {
  MCPServersSessionResolvedParams p;
  p.agentServer = name;
  p.sessionId = sessionId;
  // Covers the request's servers as well as the injected ones, since the list holds both. Entries
  // of another type, such as "sse", and entries without a name are not reported.
  for (const auto& s : inj.servers) {
    if (!s.is_object()) continue;
    std::string type = TextField(s, "type");
    // stdio servers carry no type; HTTP ones "http".
    if (!(type.empty() || type == "http" || type == "stdio")) continue;
    std::string n = TextField(s, "name");
    if (!n.empty()) p.injected.push_back(MCPServerStatus{n, "", ""});
  }
  if (inj.unavailable && !inj.unavailable->empty()) p.unavailable = inj.unavailable;
  // The session is already open by now, so a failed notification is logged and not returned.
  if (auto s = methods::NotifyClient(ctx, "quillmar/mcpServers/sessionResolved", core::ToJson(p)); !s)
    core::log::Debug("acpproxy: sessionResolved notify", {{"server", name}, {"error", s.error()}});
}

// Starts the login check in the background and returns its future, or nullopt when no check is
// needed: the request isn't a config probe, the process needs no check, or there is no snapshot to
// run from.
std::optional<std::shared_future<core::Error>> SessionCalls::MaybeProbeClaudeAuthStatus(
    const core::Context& ctx, const std::shared_ptr<AgentEntry>& e, const std::string& name, const Json& req) {
  if (!MetaFlag(req, "quillmar/configProbe")) return std::nullopt;
  if (!e->process->NeedsClaudeAuthStatusCheck()) return std::nullopt;
  auto snap = e->process->Snapshot();
  if (!snap) return std::nullopt;
  // A promise can't be copied, so the task holds it through a shared pointer. Each path through
  // the task must set it once, or NewSession would wait on the future.
  auto verdict = std::make_shared<std::promise<core::Error>>();
  std::shared_future<core::Error> result = verdict->get_future().share();
  AgentProcess* proc = e->process.get();
  // The process entry lives as long as the proxy; the probe only reads the
  // snapshot and marks the entry through its own lock.
  core::Go([ctx, verdict, proc, name, snap = *snap] {
    // Derived from the caller's context, so the command ends at the timeout or when the caller is
    // cancelled, whichever comes first.
    auto [pctx, cancel] = core::WithTimeout(ctx, kClaudeAuthStatusTimeout);
    core::Command cmd{.path = snap.program, .args = snap.args, .env = snap.env, .dir = snap.dir};
    // Appended to the snapshot's own arguments, so the check runs the same program, environment
    // and directory as the agent.
    for (const char* a : {"--cli", "auth", "status"}) cmd.args.push_back(a);
    cmd.stdout_ = core::Stdio::Pipe();
    cmd.stderr_ = core::Stdio::Null();
    core::RunResult run = core::Run(pctx, std::move(cmd));
    cancel();
    // The verdict rests on the printed JSON alone; an error from the run itself goes no further
    // than the log line below.
    core::JsonDecoded decoded = core::DecodeJsonText(run.out);
    Json status = std::move(decoded.value);
    std::string parseErr = decoded.error;
    // A JSON null passes this test on purpose of the condition and is then read as an object with
    // no fields: not logged in and no provider, which ends in auth_required.
    if (decoded.ok && !status.is_object() && !status.is_null())
      parseErr =
          "json: cannot unmarshal " + core::JsonKindName(status) + " into Go value of type acpproxy.claudeAuthStatus";
    if (!parseErr.empty()) {
      core::log::Warn(
          "acpproxy: claude auth status check inconclusive",
          {{"server", name}, {"runErr", run.err ? run.err.text() : std::string("<nil>")}, {"parseErr", parseErr}});
      // An empty error means no objection, so unreadable output lets the session through. The
      // process isn't marked as verified here, as no verdict was reached.
      verdict->set_value(core::Error{});
      return;
    }
    // Tests the type before reading the value, so a missing key or a text such as "true" counts as
    // logged out.
    bool loggedIn =
        status.is_object() && status.value("loggedIn", Json(false)).is_boolean() && status.value("loggedIn", false);
    std::string provider = status.is_object() ? TextField(status, "apiProvider") : std::string{};
    // Being logged out matters just for the first-party provider or when none is named.
    // {"loggedIn": false, "apiProvider": "other"} falls through and is marked verified.
    if (!loggedIn && (provider.empty() || provider == "firstParty")) {
      core::log::Info("acpproxy: claude reports logged out; converting config probe to auth_required",
                      {{"server", name}});
      core::Error required = core::Error::Wire(core::WireError{
          -32000, "Authentication required", Json{{"message", "Log in to Claude to start a session."}}});
      verdict->set_value(PreserveACPError("acpproxy: claude auth status", required));
      return;
    }
    // Passes the identity from the snapshot, so the mark belongs to the process state the check
    // ran against and not to whatever is current by now.
    proc->MarkClaudeAuthStatusVerified(snap.identity);
    verdict->set_value(core::Error{});
  });
  return result;
}

// The run every opening shares: make the agent ready, inject the user's
// connectors, call the agent under its process lock and report the
// connectors the session resolved; the opening's own steps run between.
core::Result<Json> SessionCalls::RunSessionCall(const core::Context& ctx, const std::string& agentServer,
                                                const Json& raw, const Opening& opening) {
  std::string name = NormalizeAgentServerName(agentServer);
  auto e = agents_.ReadyForSession(ctx, name);
  if (!e) return core::Fail(e.error());
  // Moves name and the entry into call, so the steps below must read them from there.
  SessionCall call{std::move(name), std::move(*e), WithoutSelector(raw), {}};
  // Empty for a new session, whose id is known only from the answer; NewSession fills it in from
  // afterCall.
  call.sessionId = TextField(call.req, "sessionId");
  if (opening.prepare) opening.prepare(call);
  Injection inj = InjectUserMCPServers(ctx, call.name, call.req, call.e);
  // Replaces the request's list with the merged one. A resume with no servers at all leaves the
  // key out, but if the request had the key it is written, even as an empty array.
  if (opening.alwaysSendMCPServers || !inj.servers.empty() || call.req.contains("mcpServers"))
    call.req["mcpServers"] = inj.servers;
  // The last chance to stop: a failure here returns before the agent is called. It runs outside
  // the process lock, so waiting in it doesn't hold up other sessions.
  if (opening.beforeCall) {
    if (auto s = opening.beforeCall(call); !s) return core::Fail(s.error());
  }
  core::Result<Json> out = CallUnderProcessLock(*call.e->process, opening.call, ctx, call.req);
  if (!out) return core::Fail(out.error());
  // Called without a test for being set, unlike prepare and beforeCall, so each opening must
  // provide it. An error from it fails the request although the agent has already answered, and
  // skips the notification.
  auto resp = opening.afterCall(call, std::move(*out));
  if (!resp) return resp;
  NotifySessionResolved(ctx, call.name, call.sessionId, inj);
  return resp;
}

core::Result<Json> SessionCalls::NewSession(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  // The callbacks capture these locals by reference. That holds because RunSessionCall runs them
  // all before it returns.
  std::string cwd;
  std::optional<std::shared_future<core::Error>> probe;
  Opening opening{
      .call = &AgentProcess::NewSessionLocked,
      .prepare =
          [&](SessionCall& c) {
            cwd = TextField(c.req, "cwd");
            // An empty or root directory is replaced by the configured one, or by the home
            // directory if that is empty or root too. With "/" requested and nothing configured, a
            // home of "/home/u" is used; if home is also "/", the request keeps "/".
            if (cwd.empty() || cwd == "/") {
              HandlerConfig cfg = configFn_ ? configFn_() : HandlerConfig{};
              std::string to = cfg.workingDir;
              if (to.empty() || to == "/") to = ResolveRealHomeDir();
              if (!to.empty() && to != "/") {
                core::log::Info("acpproxy: substituting session cwd", {{"from", cwd}, {"to", to}});
                cwd = to;
              }
            }
            // Written back even when unchanged, so a request without the key goes out with an
            // empty text.
            c.req["cwd"] = cwd;
          },
      .beforeCall = [&](SessionCall& c) -> core::Status {
        // Started just before the agent call so that the two run side by side; afterCall collects
        // the verdict.
        probe = MaybeProbeClaudeAuthStatus(ctx, c.e, c.name, c.req);
        return {};
      },
      .afterCall = [&](SessionCall& c, Json out) -> core::Result<Json> {
        if (probe) {
          // Blocks until the check is done. A logged-out verdict replaces the agent's successful
          // answer with the auth error.
          if (core::Error verdict = probe->get(); verdict) return core::Fail(verdict);
        }
        c.sessionId = TextField(out, "sessionId");
        std::string conversation = MetaText(c.req, "quillmar/conversation_id");
        if (!conversation.empty() && liveStatusSink_) {
          auto rc = methods::RequestClientOf(ctx);
          std::string handoff = MetaText(c.req, "quillmar/handoff_id");
          // A handoff must be recorded for the opening to succeed, so a store without support or a
          // failed bind fails the request. A plain bind that fails is just logged.
          if (!handoff.empty()) {
            auto* hs = dynamic_cast<nav::conversationHandoffSink*>(liveStatusSink_.get());
            if (!hs) return core::Fail("acpproxy: conversation history store does not support handoffs");
            if (auto s = hs->BindConversationSessionHandoff(ctx, rc, conversation, c.name, c.sessionId, cwd, handoff);
                !s)
              return core::Fail(core::Error::Wrap(s.error(), "acpproxy: commit conversation handoff"));
          } else if (auto s = liveStatusSink_->BindConversationSession(ctx, rc, conversation, c.name, c.sessionId, cwd);
                     !s) {
            core::log::Warn("acpproxy: failed to bind conversation session",
                            {{"conversation", conversation}, {"session", c.sessionId}, {"error", s.error()}});
          }
        }
        // Probes are recorded here too, but they raise no conversation-created event.
        auto ec = engagement_.Update(c.e->process.get(), c.name, c.sessionId, ConfigOptionsOf(out));
        if (!MetaFlag(c.req, "quillmar/configProbe")) {
          ec.Origin = OriginOf(ctx);
          engagement_.Emit(ctx, Event("corvel_conversation_created", std::chrono::system_clock::now(), ec));
        }
        return out;
      }};
  return RunSessionCall(ctx, agentServer, raw, opening);
}

core::Result<Json> SessionCalls::LoadSession(const core::Context& ctx, const std::string& agentServer,
                                             const Json& raw) {
  std::shared_ptr<SessionEventSink> events;
  // Ends the load scope on every way out, after the session is reported.
  std::function<void()> endScope = [] {};
  // Holds a reference, so it runs whatever endScope holds on leaving: the no-op if no scope was
  // begun, the real end otherwise.
  struct EndOnExit {
    std::function<void()>& f;
    ~EndOnExit() { f(); }
  } ender{endScope};
  Opening opening{.call = &AgentProcess::LoadSessionLocked,
                  .beforeCall = [&](SessionCall& c) -> core::Status {
                    events = updates_.Events();
                    // Without an event sink there is no load scope, and the answer later gets no
                    // cursor.
                    if (!events) return {};
                    // May wait for another load of the same session. This comes before the process
                    // lock is taken, so the wait doesn't block the load it is waiting for.
                    auto end = BeginSessionLoad(ctx, c.name, c.sessionId, OriginOf(ctx));
                    if (!end) return core::Fail(end.error());
                    endScope = *end;
                    return {};
                  },
                  .afterCall = [&](SessionCall& c, Json resp) -> core::Result<Json> {
                    // Waits for the agent's queued notifications before the cursor is read, so the
                    // cursor doesn't fall behind history still being handled.
                    if (auto s = c.e->queue->queue.Wait(ctx); !s)
                      return core::Fail(PreserveACPError("acpproxy: load session notifications", s.error()));
                    if (resp.is_object()) {
                      engagement_.Update(c.e->process.get(), c.name, c.sessionId, ConfigOptionsOf(resp));
                      if (events) {
                        SessionCursor cur = events->Cursor(c.name, c.sessionId);
                        // A missing or non-object "_meta" is replaced first, because a key can't
                        // be set on a text or a number. An existing object keeps its other keys.
                        if (!resp.contains("_meta") || !resp["_meta"].is_object()) resp["_meta"] = Json::object();
                        resp["_meta"]["quillmar/sessionCursor"] =
                            Json{{"epoch", cur.Epoch}, {"seq", cur.Seq}, {"turnActive", cur.TurnActive}};
                      }
                    }
                    return resp;
                  }};
  return RunSessionCall(ctx, agentServer, raw, opening);
}

core::Result<Json> SessionCalls::ResumeSession(const core::Context& ctx, const std::string& agentServer,
                                               const Json& raw) {
  // Resuming takes no load scope, waits for no notifications and adds no cursor; it just refreshes
  // the recorded config options.
  Opening opening{.call = &AgentProcess::ResumeSessionLocked,
                  .alwaysSendMCPServers = false,
                  .afterCall = [&](SessionCall& c, Json out) -> core::Result<Json> {
                    if (out.is_object())
                      engagement_.Update(c.e->process.get(), c.name, c.sessionId, ConfigOptionsOf(out));
                    return out;
                  }};
  return RunSessionCall(ctx, agentServer, raw, opening);
}

// ------------------------------------------------------------ settings

core::Result<Json> SessionCalls::SetMode(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  auto target = agents_.ForSession(ctx, agentServer, raw);
  if (!target) return core::Fail(target.error());
  auto modeIt = raw.find("modeId");
  // Builds a fresh request, so nothing but these two fields reaches the agent. A missing modeId
  // becomes an empty text.
  Json agentReq{{"sessionId", target->sessionId}, {"modeId", modeIt != raw.end() ? *modeIt : Json("")}};
  auto out = target->conn->Call(ctx, "session/set_mode", agentReq);
  if (!out) return core::Fail(PreserveACPError("acpproxy: set mode", out.error()));
  return out->is_object() ? *out : Json::object();
}

core::Result<std::pair<Json, std::string>> SetConfigOptionRequestSessionID(const Json& request,
                                                                           const std::string& currentSession) {
  // At most one of these becomes true. {"type": "boolean", "value": true} and {"value": "high"}
  // are accepted; {"value": true} and {"type": "boolean", "value": "true"} leave both false and
  // are refused.
  bool valueId = false, boolean = false;
  if (request.is_object()) {
    auto v = request.find("value");
    if (v != request.end()) {
      if (TextField(request, "type") == "boolean") boolean = v->is_boolean();
      else valueId = v->is_string();
    }
  }
  if (!valueId && !boolean) {
    if (currentSession.empty()) return core::Fail(kNoActiveSession);
    return core::Fail(
        "acpproxy: set config option: unsupported request variant (expected ValueId or Boolean, got "
        "{ValueId:<nil> Boolean:<nil>})");
  }
  // Works on a copy, so the option id and any further fields travel along and just sessionId is
  // rewritten.
  Json out = request;
  std::string sessionId = TextField(request, "sessionId");
  // The request's own session wins; the connection's current one is the fallback, and having
  // neither is an error.
  if (sessionId.empty()) sessionId = currentSession;
  if (sessionId.empty()) return core::Fail(kNoActiveSession);
  out["sessionId"] = sessionId;
  return std::make_pair(out, sessionId);
}

core::Result<Json> SessionCalls::SetConfigOption(const core::Context& ctx, const std::string& agentServer,
                                                 const Json& raw) {
  std::string name = NormalizeAgentServerName(agentServer);
  auto e = agents_.ReadyForCall(ctx, name);
  if (!e) return core::Fail(e.error());
  auto conn = (*e)->process->ConnForSession();
  if (!conn) return core::Fail(conn.error());
  auto req = SetConfigOptionRequestSessionID(WithoutSelector(raw), conn->second);
  if (!req) return core::Fail(req.error());
  auto out = conn->first->Call(ctx, "session/set_config_option", req->first);
  if (!out) return core::Fail(PreserveACPError("acpproxy: set config option", out.error()));
  // Records the options under the id that was actually sent, which may be the fallback and not one
  // from the request.
  if (out->is_object()) engagement_.Update((*e)->process.get(), name, req->second, ConfigOptionsOf(*out));
  return out;
}

}  // namespace quillmar::agents
