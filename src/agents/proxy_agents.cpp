/*
 * Keeps one entry per agent-server name and sends requests to the agent through it. An operation
 * normalizes the name, checks it against the current configuration, lets ProcessFor find or build
 * the entry and then asks the entry's process for a connection. Building an entry starts nothing:
 * launches go through EnsureStarted, which ReadyForSession also uses to bring back an agent by
 * replaying its stored initialize request. The table and closed_ share one lock, so the stopping
 * methods copy entries out first and wait for the processes with the lock free.
 */
#include "agents/proxy_agents.h"

#include <thread>

#include "agents/proxy_internal.h"
#include "agents/proxy_records.h"
#include "core/gofmt.h"
#include "core/log.h"

namespace quillmar::agents {

// Goes to the client that created the entry, not to the latest one. Without a creator or a notify
// function the message is dropped, and a failed send is ignored.
void AgentEntry::PlainNotify(const core::Context& ctx, const std::string& method, const Json& params) const {
  if (creator && creator->notify) (void)creator->notify(ctx, "quillmar/jsonrpc/notify", Envelope(name, method, params));
}

// Reads the configuration anew on each call, so a server removed from it is refused even while its
// entry still exists. The name must already be normalized, because the keys it is compared with
// are.
core::Status AgentServers::ValidateServerName(const std::string& name) {
  HandlerConfig cfg = deps_.configFn ? deps_.configFn() : HandlerConfig{};
  AgentServerMap servers = NormalizeAgentServers(cfg.agentServers);
  if (!servers.count(name)) return core::Fail("acpproxy: unknown agent server " + core::GoQuote(name));
  return {};
}

// Neither validates the name nor starts the agent; callers do both. For an existing entry only the
// current client is replaced, and a context without a client leaves the previous one in place.
// Building happens under the lock, so two first requests for one name end up with the same entry.
std::shared_ptr<AgentEntry> AgentServers::ProcessFor(const std::string& name, const core::Context& ctx) {
  auto rc = RequestClientCopy(ctx);
  // Read before the table's lock: the sink is installed before the first
  // request.
  auto events = deps_.updates ? deps_.updates->Events() : nullptr;
  std::lock_guard lk(mu_);
  auto& slot = entries_[name];
  if (slot) {
    if (rc) slot->current.store(rc);
    return slot;
  }
  auto e = std::make_shared<AgentEntry>();
  e->name = name;
  e->creator = rc;
  e->current.store(rc);
  e->queue = std::make_shared<EntryQueue>(
      [observe = deps_.observeUpdate, name](const std::string& sessionId, const Json& update) {
        if (observe) observe(name, sessionId, update);
      });
  // The callbacks below take this raw pointer instead of the shared one: the entry owns the queue
  // and the client that store them, and a shared pointer there would form a cycle that keeps the
  // entry alive.
  AgentEntry* raw = e.get();
  SessionRouting& r = e->queue->routing;
  r.agentServer = name;
  r.events = events;
  r.loadScope = [loadScope = deps_.loadScope, name](const std::string& sessionId) -> std::optional<std::string> {
    return loadScope ? loadScope(name, sessionId) : std::nullopt;
  };
  r.plainNotify = [raw](const core::Context& c, const std::string& m, const Json& p) { raw->PlainNotify(c, m, p); };
  if (auto sink = deps_.liveStatusSink) {
    // Looks up the current client at each call, so a title is stored through the client that last
    // used this agent rather than through its creator.
    r.storeTitle = [raw, sink, name](const core::Context& c, const std::string& sessionId, const std::string& title) {
      auto cur = raw->Current();
      if (auto s = sink->UpdateConversationTitle(c, cur.get(), name, sessionId, title); !s)
        core::log::Debug("acpproxy: failed to persist session title",
                         {{"server", name}, {"session_id", sessionId}, {"error", s.error()}});
    };
  }
  // Made before the client because the activeSession hook needs its address. That pointer holds
  // only until the entry's process is reset.
  e->process = std::make_unique<AgentProcess>(deps_.supervisor);
  AgentProcess* proc = e->process.get();
  ACPClient::Hooks hooks;
  hooks.editorText = deps_.readFile;
  // Bound to the creating request's client for good, unlike liveStatus below, which asks for the
  // current one each time.
  hooks.lspNotify = [rc](const core::Context& c, const std::string& m, const Json& p) {
    if (rc && rc->notify) (void)rc->notify(c, m, p);
  };
  hooks.activeSession = [proc] { return proc->ActiveSession(); };
  if (auto sink = deps_.liveStatusSink) {
    hooks.liveStatus = [raw, sink](const core::Context& c, const std::string& server, const std::string& sessionId,
                                   const nav::ConversationLiveStatusPatch& patch) {
      auto cur = raw->Current();
      return sink->SetConversationLiveStatus(c, cur.get(), server, sessionId, patch);
    };
  }
  hooks.approvals = deps_.approvals;
  // Entry and client share this one queue; its routing is filled in above, before the client can
  // use it.
  hooks.queue = e->queue;
  e->client = std::make_shared<ACPClient>(name, std::move(hooks));
  // Filled last, so an exception above leaves the slot null and the next call builds the entry
  // afresh.
  slot = e;
  return e;
}

std::shared_ptr<AgentEntry> AgentServers::Find(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

// Hands the launch to the entry's process, with the client binding and an exit callback. The
// client of this very request, which may differ from the entry's creator, is kept as the starter
// and is the one told when the agent exits. The request may be empty, as a restart passes on
// whatever the process has stored.
core::Result<std::shared_ptr<AgentEntry>> AgentServers::EnsureStarted(const core::Context& ctx,
                                                                      const std::string& unresolved,
                                                                      const std::optional<Json>& request) {
  std::string name = NormalizeAgentServerName(unresolved);
  if (auto s = ValidateServerName(name); !s) return core::Fail(s.error());
  auto e = ProcessFor(name, ctx);
  auto starter = RequestClientCopy(ctx);
  AgentEntry* raw = e.get();
  AgentClientBinding binding{
      e->client, [raw](const core::Context& c, const std::string& m, const Json& p) { raw->PlainNotify(c, m, p); }};
  auto s = e->process->EnsureStarted(
      ctx, deps_.configFn, name, binding, request,
      [this, starter](const std::string& n, const core::Error& err) { OnAgentExit(starter, n, err); });
  // Install and missing-launcher failures already carry the application
  // error 1502 from the launch.
  if (!s) return core::Fail(s.error());
  return e;
}

// Clears the engagement rows first, then the in-flight status, and only then tells the app, so the
// app hears of the exit after the status was dealt with. The background context is used because
// the request that started the agent may be long over. Failures are logged and do not stop the
// later steps; an exit without an error sends an empty text.
void AgentServers::OnAgentExit(const std::shared_ptr<methods::RequestClient>& starter, const std::string& name,
                               const core::Error& err) {
  if (deps_.engagement) deps_.engagement->ClearServer(name);
  if (auto sink = deps_.liveStatusSink) {
    if (auto s = sink->ClearAgentServerInFlightStatus(core::Context::Background(), starter.get(), name); !s)
      core::log::Debug("acpproxy: failed to clear status after server exit", {{"server", name}, {"error", s.error()}});
  }
  ACPAgentServerDidExitParams p{name, err ? err.text() : std::string{}};
  if (starter && starter->notify) {
    if (auto s = starter->notify(core::Context::Background(), "quillmar/acp/serverDidExit", core::ToJson(p)); !s)
      core::log::Debug("acpproxy: failed to notify agent server exit", {{"server", name}, {"error", s.error()}});
  }
}

// Says nothing about whether the agent runs. Callers learn that when they ask the process for a
// connection.
core::Result<std::shared_ptr<AgentEntry>> AgentServers::ReadyForCall(const core::Context& ctx,
                                                                     const std::string& unresolved) {
  std::string name = NormalizeAgentServerName(unresolved);
  if (auto s = ValidateServerName(name); !s) return core::Fail(s.error());
  return ProcessFor(name, ctx);
}

core::Result<std::shared_ptr<AgentEntry>> AgentServers::ReadyForSession(const core::Context& ctx,
                                                                        const std::string& unresolved) {
  std::string name = NormalizeAgentServerName(unresolved);
  auto e = ReadyForCall(ctx, name);
  if (!e) return e;
  // A restart needs a stored initialize request to replay; without one the entry is returned as it
  // is. The closed test keeps a late session call from bringing back an agent that Close has
  // stopped.
  if (!(*e)->process->IsRunning() && !IsClosed()) {
    if (auto req = (*e)->process->InitializeRequest()) {
      core::log::Info("acpproxy: restarting agent server for session call", {{"server", name}});
      if (auto s = EnsureStarted(ctx, name, *req); !s) return core::Fail(s.error());
    }
  }
  if (auto s = PreflightForSession(ctx, name, *e); !s) return core::Fail(s.error());
  return e;
}

// A stopped agent, or a configuration without a ready function, passes at once. Otherwise true
// passes, an error fails the call and leaves the agent running, and false stops the agent and
// starts it again.
core::Status AgentServers::PreflightForSession(const core::Context& ctx, const std::string& name,
                                               const std::shared_ptr<AgentEntry>& e) {
  if (!e->process->IsRunning()) return {};
  HandlerConfig cfg = deps_.configFn ? deps_.configFn() : HandlerConfig{};
  if (!cfg.ready) return {};
  auto ready = cfg.ready(ctx, name);
  if (!ready)
    return core::Fail(core::Error::WrapWithText(
        ready.error(), "acpproxy: agent server " + core::GoQuote(name) + " readiness: " + ready.error().text()));
  if (*ready) return {};
  core::log::Info("acpproxy: restarting agent server after failed readiness check", {{"server", name}});
  // Taken before the stop, so the restart does not depend on what stopping leaves in the process.
  auto req = e->process->InitializeRequest();
  // A failed stop ends the call here, so no new start is tried while the old agent may still be
  // running.
  if (auto s = e->process->Stop(); !s) return s;
  auto started = EnsureStarted(ctx, name, req);
  if (!started) return core::Fail(started.error());
  return {};
}

// Does not start an agent itself; a missing connection comes back as the process's own error. The
// session is the request's sessionId, else the one the process reports, else the call fails. A
// sessionId that is not a string counts as absent, because TextField reads it as empty.
core::Result<AgentServers::SessionTarget> AgentServers::ForSession(const core::Context& ctx,
                                                                   const std::string& unresolved, const Json& req) {
  auto e = ReadyForCall(ctx, unresolved);
  if (!e) return core::Fail(e.error());
  auto conn = (*e)->process->ConnForSession();
  if (!conn) return core::Fail(conn.error());
  std::string sessionId = TextField(req, "sessionId");
  if (sessionId.empty()) sessionId = conn->second;
  if (sessionId.empty()) return core::Fail(kNoActiveSession);
  return SessionTarget{std::move(*e), std::move(conn->first), std::move(sessionId)};
}

// The selector is removed since it addresses the proxy and not the agent. The answer is the
// response the process has stored, so a start that succeeded can still end in an error when none
// is there.
core::Result<Json> AgentServers::Initialize(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  auto e = EnsureStarted(ctx, agentServer, WithoutSelector(req));
  if (!e) return core::Fail(e.error());
  auto resp = (*e)->process->InitializeResponse();
  if (!resp) return core::Fail("acpproxy: initialize response unavailable");
  return *resp;
}

// Only stops the agent. The next Initialize starts it, or the next ReadyForSession, which finds it
// not running and replays the stored initialize request.
core::Status AgentServers::Restart(const core::Context& ctx, const std::string& agentServer) {
  std::string name = NormalizeAgentServerName(agentServer);
  if (auto s = ValidateServerName(name); !s) return s;
  auto e = ProcessFor(name, ctx);
  return e->process->Stop();
}

// Starts nothing and needs an initialized agent. decode acts as a check alone: its failure turns
// the call into an error, but on success the caller gets the agent's JSON unchanged. A null result
// skips it.
core::Result<Json> AgentServers::Call(const core::Context& ctx, const std::string& agentServer,
                                      const std::string& method, const std::string& contextText, const Json& params,
                                      const std::function<core::Status(const Json&)>& decode) {
  auto e = ReadyForCall(ctx, agentServer);
  if (!e) return core::Fail(e.error());
  auto conn = (*e)->process->InitializedConn();
  if (!conn) return core::Fail(conn.error());
  auto out = (*conn)->Call(ctx, method, params);
  if (!out) return core::Fail(PreserveACPError(contextText, out.error()));
  if (decode && !out->is_null()) {
    if (auto s = decode(*out); !s) return core::Fail(core::Error::Wrap(s.error(), contextText + ": decode response"));
  }
  return out;
}

// ------------------------------------------------------------ stopping

bool AgentServers::IsClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

// Stops the entries side by side, one thread each, so stops of 1, 2 and 5 seconds take about 5
// rather than 8. Of several failures the first to arrive is returned, with its server's name. Call
// it without the table's lock.
core::Status AgentServers::StopEntries(
    const std::vector<std::pair<std::string, std::shared_ptr<AgentEntry>>>& entries) {
  std::mutex errMu;
  core::Error first;
  std::vector<std::thread> stops;
  for (const auto& [name, e] : entries) {
    // errMu and first are captured by reference, which holds because the threads are joined before
    // either goes out of scope.
    stops.emplace_back([&, name = name, e = e] {
      if (auto s = e->process->Stop(); !s) {
        std::lock_guard lk(errMu);
        if (!first) first = core::Error::WrapWithText(s.error(), "stop " + name + ": " + s.error().text());
      }
    });
  }
  for (auto& t : stops) t.join();
  if (first) return core::Fail(first);
  return {};
}

// Marks the servers closed and copies the table in one locked step. The entries stay in the table,
// so Find still returns them afterwards.
core::Status AgentServers::Close() {
  std::vector<std::pair<std::string, std::shared_ptr<AgentEntry>>> snapshot;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [n, e] : entries_) snapshot.emplace_back(n, e);
  }
  return StopEntries(snapshot);
}

// The swap lets the processes be destroyed with the lock free. A caller that still holds an entry
// finds its process pointer null from then on.
void AgentServers::Release() {
  std::map<std::string, std::shared_ptr<AgentEntry>> entries;
  {
    std::lock_guard lk(mu_);
    entries.swap(entries_);
  }
  // Stop agents before their client records go.
  for (auto& [_, e] : entries) e->process.reset();
}

// Takes copies so that it can clear the default options and compare the rest. A change in those
// options alone therefore leaves the agent running.
bool SameAgentServerRuntimeConfig(AgentServerConfig a, AgentServerConfig b) {
  // Empty lists and maps count as absent already (they compare equal);
  // default options never decide.
  a.defaultConfigOptions.clear();
  b.defaultConfigOptions.clear();
  return a == b;
}

// Walks the previous map only: going from {a, b} to {a with changes, c} stops a and b and ignores
// c. Names without an entry are skipped. Stopped entries stay in the table and serve the next
// start.
core::Status AgentServers::StopChanged(const AgentServerMap& previous, const AgentServerMap& next) {
  AgentServerMap prev = NormalizeAgentServers(previous), now = NormalizeAgentServers(next);
  std::vector<std::string> changed;
  for (const auto& [name, cfg] : prev) {
    auto it = now.find(name);
    if (it == now.end() || !SameAgentServerRuntimeConfig(cfg, it->second)) changed.push_back(name);
  }
  if (changed.empty()) return {};
  std::vector<std::pair<std::string, std::shared_ptr<AgentEntry>>> stops;
  {
    std::lock_guard lk(mu_);
    for (const auto& n : changed)
      if (auto it = entries_.find(n); it != entries_.end()) stops.emplace_back(n, it->second);
  }
  if (auto s = StopEntries(stops); !s) return core::Fail(core::Error::Wrap(s.error(), "stop changed agent servers"));
  return {};
}

}  // namespace quillmar::agents
