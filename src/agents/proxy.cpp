#include "agents/proxy.h"

#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <set>
#include <thread>

#include "agents/launch.h"
#include "agents/proxy_records.h"
#include "core/gofmt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "core/tasks.h"
#include "methods/origin.h"

namespace quillmar::agents {

namespace {

const char* const kNoActiveSession = "acpproxy: no active session; call session/new first";

std::string OriginOf(const core::Context& ctx) {
  std::string o = methods::ClientOriginFromContext(ctx);
  return o.empty() ? methods::kPrimaryOrigin : o;
}

std::shared_ptr<methods::RequestClient> RequestClientCopy(const core::Context& ctx) {
  const methods::RequestClient* rc = methods::RequestClientOf(ctx);
  return rc ? std::make_shared<methods::RequestClient>(*rc) : nullptr;
}

Json Envelope(const std::string& agentServer, const std::string& method, const Json& params) {
  return Json{{"agentServer", agentServer},
              {"message", Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}}};
}

const Json* MetaOf(const Json& req) {
  auto it = req.find("_meta");
  return it != req.end() && it->is_object() ? &*it : nullptr;
}

bool MetaFlag(const Json& req, const char* key) {
  const Json* m = MetaOf(req);
  if (!m) return false;
  auto it = m->find(key);
  return it != m->end() && it->is_boolean() && it->get<bool>();
}

std::string MetaText(const Json& req, const char* key) {
  const Json* m = MetaOf(req);
  if (!m) return {};
  auto it = m->find(key);
  return it != m->end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string TextField(const Json& req, const char* key) {
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// The request without the selector.
Json WithoutSelector(Json req) {
  if (req.is_object()) req.erase("agentServer");
  return req;
}

// The response's "configOptions", or null when it has none.
const Json* ConfigOptionsOf(const Json& resp) {
  if (!resp.is_object()) return nullptr;
  auto co = resp.find("configOptions");
  return co != resp.end() ? &*co : nullptr;
}

// One session call on the agent, made while holding the process lock.
core::Result<Json> CallUnderProcessLock(AgentProcess& p,
                                        core::Result<Json> (AgentProcess::*call)(const core::Context&, const Json&),
                                        const core::Context& ctx, const Json& req) {
  auto lk = p.Lock();
  return (p.*call)(ctx, req);
}

engagement::EngagementEvent Event(std::string name, std::chrono::system_clock::time_point at,
                                  engagement::EngagementContext ctx, std::string kind = {}) {
  engagement::EngagementEvent e;
  e.Name = std::move(name);
  e.OccurredAt = at;
  e.Context = std::move(ctx);
  e.MessageKind = std::move(kind);
  return e;
}

bool IsClaudeAgent(AgentProcess& p) {
  auto init = p.InitializeResponse();
  if (!init || !init->is_object()) return false;
  auto info = init->find("agentInfo");
  return info != init->end() && info->is_object() && info->contains("name") && (*info)["name"] == kClaudeAgentName;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ------------------------------------------------------------ signals

void CompletionSignal::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool CompletionSignal::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

core::Status CompletionSignal::Wait(const core::Context& ctx) {
  std::unique_lock lk(mu_);
  if (!core::WaitUntil(ctx, cv_, lk, [this] { return closed_; })) return core::Fail(ctx.Err());
  return {};
}

// ------------------------------------------------------------ client record

// Routes the queued events of one agent server: the client side hands its
// events here; session updates are first shown to the steering observation.
class EntryQueue : public NotificationQueue {
 public:
  EntryQueue(Handler* h, std::string name) : h_(h), name_(std::move(name)) {}
  void WaitForRoom(const core::Context& ctx) override { queue.WaitForRoom(ctx); }
  void Enqueue(const std::string& method, Json params, QueueRoute route, size_t lineBytes) override {
    switch (route) {
      case QueueRoute::SessionUpdate: {
        if (params.is_object()) {
          auto u = params.find("update");
          h_->ObserveSessionUpdate(name_, TextField(params, "sessionId"), u != params.end() ? *u : Json());
        }
        queue.Enqueue([this](const core::Context& c, const std::string& m,
                             const Json& p) { routing.RouteSessionUpdate(c, m, p); },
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
  void EnqueueTurnEnded(const std::string& sessionId) {
    queue.Enqueue(
        [this](const core::Context& c, const std::string& m, const Json& p) { routing.RouteTurnEnded(c, m, p); },
        "quillmar/acp/turn_ended", Json{{"sessionId", sessionId}});
  }

  SessionRouting routing;
  AsyncNotificationQueue queue;

 private:
  Handler* h_;
  std::string name_;
};

struct Handler::Entry {
  std::string name;
  // The creating request's client: the notify functions go through it for
  // the life of the helper.
  std::shared_ptr<methods::RequestClient> creator;
  // The most recent request that looked this client up.
  std::atomic<std::shared_ptr<methods::RequestClient>> current;
  std::shared_ptr<EntryQueue> queue;
  std::shared_ptr<ACPClient> client;
  // Declared last: destroyed first, so the agent stops before the client
  // side it reaches goes away.
  std::unique_ptr<AgentProcess> process;

  std::shared_ptr<methods::RequestClient> Current() const { return current.load(); }
  void PlainNotify(const core::Context& ctx, const std::string& method, const Json& params) const {
    if (creator && creator->notify)
      (void)creator->notify(ctx, "quillmar/jsonrpc/notify", Envelope(name, method, params));
  }
};

Handler::Handler(Deps deps) : deps_(std::move(deps)) {}

Handler::~Handler() {
  std::map<std::string, std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lk(mu_);
    entries.swap(entries_);
  }
  // Stop agents before their client records go.
  for (auto& [_, e] : entries) e->process.reset();
}

void Handler::SetEngagementRecorder(engagement::EngagementRecorder* recorder) {
  std::lock_guard lk(mu_);
  engagement_ = recorder;
}

void Handler::SetSessionEventSink(std::shared_ptr<SessionEventSink> events) {
  std::lock_guard lk(mu_);
  deps_.events = std::move(events);
}

std::shared_ptr<SessionEventSink> Handler::Events() {
  std::lock_guard lk(mu_);
  return deps_.events;
}

core::Status Handler::ValidateServerName(const std::string& name) {
  HandlerConfig cfg = deps_.configFn ? deps_.configFn() : HandlerConfig{};
  AgentServerMap servers = NormalizeAgentServers(cfg.agentServers);
  if (!servers.count(name)) return core::Fail("acpproxy: unknown agent server " + core::GoQuote(name));
  return {};
}

std::shared_ptr<Handler::Entry> Handler::ProcessFor(const std::string& name, const core::Context& ctx) {
  auto rc = RequestClientCopy(ctx);
  std::lock_guard lk(mu_);
  auto& slot = entries_[name];
  if (slot) {
    if (rc) slot->current.store(rc);
    return slot;
  }
  auto e = std::make_shared<Entry>();
  e->name = name;
  e->creator = rc;
  e->current.store(rc);
  e->queue = std::make_shared<EntryQueue>(this, name);
  Entry* raw = e.get();
  SessionRouting& r = e->queue->routing;
  r.agentServer = name;
  r.events = deps_.events;
  r.loadScope = [this, name](const std::string& sessionId) { return LoadScopeFor(name, sessionId); };
  r.plainNotify = [raw](const core::Context& c, const std::string& m, const Json& p) { raw->PlainNotify(c, m, p); };
  if (auto sink = deps_.liveStatusSink) {
    r.storeTitle = [raw, sink, name](const core::Context& c, const std::string& sessionId, const std::string& title) {
      auto cur = raw->Current();
      if (auto s = sink->UpdateConversationTitle(c, cur.get(), name, sessionId, title); !s)
        core::log::Debug("acpproxy: failed to persist session title",
                         {{"server", name}, {"session_id", sessionId}, {"error", s.error()}});
    };
  }
  e->process = std::make_unique<AgentProcess>(deps_.supervisor);
  AgentProcess* proc = e->process.get();
  ACPClient::Hooks hooks;
  hooks.editorText = deps_.readFile;
  hooks.lspNotify = [rc](const core::Context& c, const std::string& m, const Json& p) {
    if (rc && rc->notify) (void)rc->notify(c, m, p);
  };
  hooks.activeSession = [proc] { return proc->ActiveSession(); };
  if (auto sink = deps_.liveStatusSink) {
    hooks.liveStatus = [raw, sink](const core::Context& c, const std::string& server, const std::string& sessionId,
                                   const ConversationLiveStatusPatch& patch) {
      auto cur = raw->Current();
      return sink->SetConversationLiveStatus(c, cur.get(), server, sessionId, patch);
    };
  }
  hooks.approvals = deps_.approvals;
  hooks.queue = e->queue;
  e->client = std::make_shared<ACPClient>(name, std::move(hooks));
  slot = e;
  return e;
}

core::Result<std::shared_ptr<Handler::Entry>> Handler::EnsureStarted(const core::Context& ctx,
                                                                     const std::string& unresolved,
                                                                     const std::optional<Json>& request) {
  std::string name = NormalizeAgentServerName(unresolved);
  if (auto s = ValidateServerName(name); !s) return core::Fail(s.error());
  auto e = ProcessFor(name, ctx);
  auto starter = RequestClientCopy(ctx);
  Entry* raw = e.get();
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

void Handler::OnAgentExit(const std::shared_ptr<methods::RequestClient>& starter, const std::string& name,
                          const core::Error& err) {
  ClearServerEngagement(name);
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

core::Result<std::shared_ptr<Handler::Entry>> Handler::ProcessReadyForCall(const core::Context& ctx,
                                                                           const std::string& unresolved) {
  std::string name = NormalizeAgentServerName(unresolved);
  if (auto s = ValidateServerName(name); !s) return core::Fail(s.error());
  return ProcessFor(name, ctx);
}

core::Result<std::shared_ptr<Handler::Entry>> Handler::ProcessReadyForSession(const core::Context& ctx,
                                                                              const std::string& unresolved) {
  std::string name = NormalizeAgentServerName(unresolved);
  auto e = ProcessReadyForCall(ctx, name);
  if (!e) return e;
  if (!(*e)->process->IsRunning() && !IsClosed()) {
    if (auto req = (*e)->process->InitializeRequest()) {
      core::log::Info("acpproxy: restarting agent server for session call", {{"server", name}});
      if (auto s = EnsureStarted(ctx, name, *req); !s) return core::Fail(s.error());
    }
  }
  if (auto s = PreflightAgentServerForSession(ctx, name, *e); !s) return core::Fail(s.error());
  return e;
}

core::Status Handler::PreflightAgentServerForSession(const core::Context& ctx, const std::string& name,
                                                     const std::shared_ptr<Entry>& e) {
  if (!e->process->IsRunning()) return {};
  HandlerConfig cfg = deps_.configFn ? deps_.configFn() : HandlerConfig{};
  if (!cfg.ready) return {};
  auto ready = cfg.ready(ctx, name);
  if (!ready)
    return core::Fail(core::Error::WrapWithText(
        ready.error(), "acpproxy: agent server " + core::GoQuote(name) + " readiness: " + ready.error().text()));
  if (*ready) return {};
  core::log::Info("acpproxy: restarting agent server after failed readiness check", {{"server", name}});
  auto req = e->process->InitializeRequest();
  if (auto s = e->process->Stop(); !s) return s;
  auto started = EnsureStarted(ctx, name, req);
  if (!started) return core::Fail(started.error());
  return {};
}

bool Handler::IsClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

core::Status Handler::StopEntries(const std::vector<std::pair<std::string, std::shared_ptr<Entry>>>& entries) {
  std::mutex errMu;
  core::Error first;
  std::vector<std::thread> stops;
  for (const auto& [name, e] : entries) {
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

core::Status Handler::Close() {
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> snapshot;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [n, e] : entries_) snapshot.emplace_back(n, e);
  }
  return StopEntries(snapshot);
}

bool SameAgentServerRuntimeConfig(AgentServerConfig a, AgentServerConfig b) {
  // Empty lists and maps count as absent already (they compare equal);
  // default options never decide.
  a.defaultConfigOptions.clear();
  b.defaultConfigOptions.clear();
  return a == b;
}

core::Status Handler::StopChangedAgentServers(const AgentServerMap& previous, const AgentServerMap& next) {
  AgentServerMap prev = NormalizeAgentServers(previous), now = NormalizeAgentServers(next);
  std::vector<std::string> changed;
  for (const auto& [name, cfg] : prev) {
    auto it = now.find(name);
    if (it == now.end() || !SameAgentServerRuntimeConfig(cfg, it->second)) changed.push_back(name);
  }
  if (changed.empty()) return {};
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> stops;
  {
    std::lock_guard lk(mu_);
    for (const auto& n : changed)
      if (auto it = entries_.find(n); it != entries_.end()) stops.emplace_back(n, it->second);
  }
  if (auto s = StopEntries(stops); !s) return core::Fail(core::Error::Wrap(s.error(), "stop changed agent servers"));
  return {};
}

// ------------------------------------------------------------ load scopes

core::Result<std::function<void()>> Handler::BeginSessionLoad(const core::Context& ctx, const std::string& name,
                                                              const std::string& sessionId, const std::string& origin) {
  PromptSessionKey key{name, sessionId};
  for (;;) {
    std::shared_ptr<CompletionSignal> wait;
    {
      std::lock_guard lk(mu_);
      auto it = loadDone_.find(key);
      if (it == loadDone_.end()) {
        auto sig = std::make_shared<CompletionSignal>();
        loadScopes_[key] = origin;
        loadDone_[key] = sig;
        return std::function<void()>([this, key, sig] {
          {
            std::lock_guard lk2(mu_);
            loadScopes_.erase(key);
            loadDone_.erase(key);
          }
          sig->Close();
        });
      }
      wait = it->second;
    }
    if (auto s = wait->Wait(ctx); !s)
      return core::Fail(core::Error::Wrap(s.error(), "acpproxy: waiting for concurrent session load"));
  }
}

std::optional<std::string> Handler::LoadScopeFor(const std::string& name, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  auto it = loadScopes_.find({name, sessionId});
  if (it == loadScopes_.end()) return std::nullopt;
  return it->second;
}

core::Status Handler::WaitForLoadScopeClear(const core::Context& ctx, const std::string& name,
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

// ------------------------------------------------------------ routing

void SessionRouting::RouteSessionEvent(const core::Context& ctx, const std::string& method,
                                       const std::string& sessionId, const Json& params) const {
  if (!events) {
    if (plainNotify) plainNotify(ctx, method, params);
    return;
  }
  Json message{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  if (auto origin = loadScope ? loadScope(sessionId) : std::nullopt) {
    events->NotifyClient(*origin, "quillmar/jsonrpc/notify", Json{{"agentServer", agentServer}, {"message", message}});
    return;
  }
  events->PublishSessionUpdate(agentServer, sessionId, "", false, message);
}

void SessionRouting::RouteSessionUpdate(const core::Context& ctx, const std::string& method, const Json& params) const {
  if (!params.is_object() || !params.contains("sessionId") || !params["sessionId"].is_string()) {
    if (plainNotify) plainNotify(ctx, method, params);
    return;
  }
  std::string sessionId = params["sessionId"].get<std::string>();
  auto u = params.find("update");
  if (storeTitle && u != params.end() && u->is_object() && TextField(*u, "sessionUpdate") == "session_info_update") {
    auto t = u->find("title");
    if (t != u->end() && t->is_string()) {
      std::string clean = SanitizeSessionTitle(t->get<std::string>());
      if (!clean.empty()) storeTitle(ctx, sessionId, clean);
    }
  }
  RouteSessionEvent(ctx, "session/update", sessionId, params);
}

void SessionRouting::RouteClaudeSessionEvent(const core::Context& ctx, const std::string& method,
                                             const Json& params) const {
  if (!params.is_object() || !params.contains("sessionId") || !params["sessionId"].is_string()) {
    if (plainNotify) plainNotify(ctx, method, params);
    return;
  }
  RouteSessionEvent(ctx, method, params["sessionId"].get<std::string>(), params);
}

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
  struct EndTurnOnExit {
    const SessionRouting* r;
    const std::string& id;
    ~EndTurnOnExit() { r->events->EndTurn(r->agentServer, id); }
  } end{this, sessionId};
  events->PublishSessionUpdate(
      agentServer, sessionId, "", false,
      Json{{"jsonrpc", "2.0"}, {"method", "quillmar/acp/turn_ended"}, {"params", Json{{"sessionId", sessionId}}}});
}

// ------------------------------------------------------------ engagement

std::string ProcessAgentName(const std::optional<Json>& resp) {
  if (!resp || !resp->is_object()) return {};
  auto info = resp->find("agentInfo");
  if (info == resp->end() || !info->is_object()) return {};
  auto trim = [](std::string s) {
    size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return std::string{};
    size_t e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
  };
  std::string title = trim(TextField(*info, "title"));
  return title.empty() ? trim(TextField(*info, "name")) : title;
}

namespace {
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::set<std::string> SemanticTokens(std::initializer_list<std::string> texts) {
  std::set<std::string> out;
  for (const auto& t : texts) {
    std::string l = Lower(t);
    std::string cur;
    for (char c : l) {
      if (c >= 'a' && c <= 'z') cur += c;
      else if (!cur.empty()) out.insert(std::exchange(cur, {}));
    }
    if (!cur.empty()) out.insert(cur);
    for (const char* w : {"model", "thinking", "thought", "reasoning", "effort"})
      if (l.find(w) != std::string::npos) out.insert(w);
  }
  return out;
}

std::string CategoryValue(const Json& option) { return Lower(Trim(TextField(option, "category"))); }

bool IsSelect(const Json& o) { return o.is_object() && TextField(o, "type") == "select"; }
bool IsBoolean(const Json& o) { return o.is_object() && TextField(o, "type") == "boolean"; }

bool IsModelOption(const Json& o) {
  if (!IsSelect(o)) return false;
  if (CategoryValue(o) == "model") return true;
  return SemanticTokens({TextField(o, "id"), TextField(o, "name")}).count("model") > 0;
}
}  // namespace

bool IsThinkingOption(const std::string& id, const std::string& name, const std::string& category) {
  if (Lower(Trim(category)) == "thought_level") return true;
  auto t = SemanticTokens({id, name});
  return t.count("thinking") || t.count("thought") || t.count("reasoning") || t.count("effort");
}

std::string ModelNameFromConfigOptions(const Json& options) {
  if (!options.is_array()) return {};
  for (const auto& o : options)
    if (IsModelOption(o)) return Trim(TextField(o, "currentValue"));
  return {};
}

std::string ThinkingLevelFromConfigOptions(const Json& options) {
  if (!options.is_array()) return {};
  for (const auto& o : options) {
    if (!o.is_object() || !IsThinkingOption(TextField(o, "id"), TextField(o, "name"), TextField(o, "category")))
      continue;
    if (IsSelect(o)) return Trim(TextField(o, "currentValue"));
    if (IsBoolean(o)) {
      auto v = o.find("currentValue");
      return v != o.end() && v->is_boolean() && v->get<bool>() ? "enabled" : "disabled";
    }
    return {};
  }
  return {};
}

engagement::EngagementContext Handler::UpdateSessionEngagement(const std::shared_ptr<Entry>& e,
                                                               const std::string& unresolved,
                                                               const std::string& sessionId,
                                                               const Json* configOptions) {
  std::string name = NormalizeAgentServerName(unresolved);
  std::string agentName;
  if (e && e->process) {
    auto resp = e->process->InitializeResponse();
    if (resp) agentName = ProcessAgentName(*resp);
  }
  std::string model, thinking;
  if (configOptions) {
    model = ModelNameFromConfigOptions(*configOptions);
    thinking = ThinkingLevelFromConfigOptions(*configOptions);
  }
  std::lock_guard lk(mu_);
  auto& m = sessionEngagement_[{name, sessionId}];
  if (!agentName.empty()) m.agentName = agentName;
  if (configOptions) {
    m.modelName = model;
    m.thinkingLevel = thinking;
  }
  return engagement::EngagementContext{"", name, sessionId, m.agentName, m.modelName, m.thinkingLevel};
}

void Handler::EmitEngagement(const core::Context& ctx, const engagement::EngagementEvent& event) {
  engagement::EngagementRecorder* r;
  {
    std::lock_guard lk(mu_);
    r = engagement_;
  }
  if (r) r->RecordEngagement(ctx, event);
}

void Handler::DeleteSessionEngagement(const std::string& name, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  sessionEngagement_.erase({NormalizeAgentServerName(name), sessionId});
}

void Handler::ClearServerEngagement(const std::string& name) {
  std::lock_guard lk(mu_);
  for (auto it = sessionEngagement_.begin(); it != sessionEngagement_.end();)
    it = it->first.agentServer == name ? sessionEngagement_.erase(it) : std::next(it);
}

// ------------------------------------------------------------ errors

bool IsSessionGoneError(const core::Error& err) {
  auto w = FindACPRequestError(err);
  if (!w) return false;
  if (Lower(w->message).find("session not found") != std::string::npos) return true;
  if (w->data) {
    std::string text;
    try {
      text = w->data->dump();
    } catch (...) {
      return false;
    }
    return Lower(text).find("session not found") != std::string::npos;
  }
  return false;
}

bool IsSteeringTurnBoundaryError(const core::Error& err) {
  return err && err.text().find("[ede_diagnostic] result_type=user last_content_type=n/a stop_reason=null") !=
                    std::string::npos;
}

// ------------------------------------------------------------ session methods

core::Result<Json> Handler::Initialize(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  auto e = EnsureStarted(ctx, agentServer, WithoutSelector(req));
  if (!e) return core::Fail(e.error());
  auto resp = (*e)->process->InitializeResponse();
  if (!resp) return core::Fail("acpproxy: initialize response unavailable");
  return *resp;
}

core::Status Handler::RestartServer(const core::Context& ctx, const std::string& agentServer) {
  std::string name = NormalizeAgentServerName(agentServer);
  if (auto s = ValidateServerName(name); !s) return s;
  auto e = ProcessFor(name, ctx);
  return e->process->Stop();
}

core::Result<Json> Handler::ForwardCall(const core::Context& ctx, const std::string& agentServer, const char* method,
                                        const char* contextText, const Json& params) {
  auto e = ProcessReadyForCall(ctx, agentServer);
  if (!e) return core::Fail(e.error());
  auto conn = (*e)->process->InitializedConn();
  if (!conn) return core::Fail(conn.error());
  auto out = (*conn)->Call(ctx, method, params);
  if (!out) return core::Fail(PreserveACPError(contextText, out.error()));
  return out;
}

core::Result<Json> Handler::Authenticate(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return ForwardCall(ctx, agentServer, "authenticate", "acpproxy: authenticate", WithoutSelector(req));
}

core::Result<Json> Handler::Logout(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return ForwardCall(ctx, agentServer, "logout", "acpproxy: logout", WithoutSelector(req));
}

core::Result<Json> Handler::ListSessions(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  return ForwardCall(ctx, agentServer, "session/list", "acpproxy: list sessions", WithoutSelector(req));
}

core::Result<Json> Handler::DeleteSession(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  auto out = ForwardCall(ctx, agentServer, "session/delete", "acpproxy: delete session", WithoutSelector(req));
  if (out) DeleteSessionEngagement(agentServer, TextField(req, "sessionId"));
  return out;
}

core::Result<Json> Handler::CloseSession(const core::Context& ctx, const std::string& agentServer, const Json& req) {
  std::string name = NormalizeAgentServerName(agentServer);
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(name); it != entries_.end()) e = it->second;
  }
  if (!e || !e->process->IsRunning() || !e->process->SupportsSessionClose()) return Json::object();
  auto conn = e->process->InitializedConn();
  if (!conn) return Json::object();
  auto out = (*conn)->Call(ctx, "session/close", WithoutSelector(req));
  if (!out) {
    if (IsSessionGoneError(out.error())) return Json::object();
    return core::Fail(PreserveACPError("acpproxy: close session", out.error()));
  }
  return out->is_object() ? *out : Json::object();
}

Handler::Injection Handler::InjectUserMCPServers(const core::Context& ctx, const std::string& name, const Json& req,
                                                 const std::shared_ptr<Entry>& e) {
  Injection in;
  if (auto it = req.find("mcpServers"); it != req.end() && it->is_array())
    for (const auto& s : *it) in.servers.push_back(s);
  HandlerConfig cfg = deps_.configFn ? deps_.configFn() : HandlerConfig{};
  if (!cfg.mcpInjector || MetaFlag(req, "quillmar/configProbe")) return in;
  Json caps = Json{{"acp", false}, {"http", false}, {"sse", false}};
  if (auto resp = e->process->InitializeResponse()) {
    auto ac = resp->find("agentCapabilities");
    if (ac != resp->end() && ac->is_object()) {
      auto mc = ac->find("mcpCapabilities");
      if (mc != ac->end() && mc->is_object()) caps = *mc;
    }
  }
  auto got = cfg.mcpInjector(ctx, name, caps);
  if (!got) {
    core::log::Debug("acpproxy: mcp injection failed", {{"server", name}, {"error", got.error()}});
    return in;
  }
  for (auto& s : got->servers) in.servers.push_back(s);
  in.unavailable = got->unavailable;
  return in;
}

void Handler::NotifySessionResolved(const core::Context& ctx, const std::string& name, const std::string& sessionId,
                                    const Injection& inj) {
  MCPServersSessionResolvedParams p;
  p.agentServer = name;
  p.sessionId = sessionId;
  for (const auto& s : inj.servers) {
    if (!s.is_object()) continue;
    std::string type = TextField(s, "type");
    // stdio servers carry no type; HTTP ones "http".
    if (!(type.empty() || type == "http" || type == "stdio")) continue;
    std::string n = TextField(s, "name");
    if (!n.empty()) p.injected.push_back(MCPServerStatus{n, "", ""});
  }
  if (inj.unavailable && !inj.unavailable->empty()) p.unavailable = inj.unavailable;
  if (auto s = methods::NotifyClient(ctx, "quillmar/mcpServers/sessionResolved", core::ToJson(p)); !s)
    core::log::Debug("acpproxy: sessionResolved notify", {{"server", name}, {"error", s.error()}});
}

std::optional<std::shared_future<core::Error>> Handler::MaybeProbeClaudeAuthStatus(const core::Context& ctx,
                                                                                   const std::shared_ptr<Entry>& e,
                                                                                   const std::string& name,
                                                                                   const Json& req) {
  if (!MetaFlag(req, "quillmar/configProbe")) return std::nullopt;
  if (!e->process->NeedsClaudeAuthStatusCheck()) return std::nullopt;
  auto snap = e->process->Snapshot();
  if (!snap) return std::nullopt;
  auto verdict = std::make_shared<std::promise<core::Error>>();
  std::shared_future<core::Error> result = verdict->get_future().share();
  AgentProcess* proc = e->process.get();
  // The process entry lives as long as the proxy; the probe only reads the
  // snapshot and marks the entry through its own lock.
  core::Go([ctx, verdict, proc, name, snap = *snap] {
    auto [pctx, cancel] = core::WithTimeout(ctx, kClaudeAuthStatusTimeout);
    core::Command cmd{.path = snap.program, .args = snap.args, .env = snap.env, .dir = snap.dir};
    for (const char* a : {"--cli", "auth", "status"}) cmd.args.push_back(a);
    cmd.stdout_ = core::Stdio::Pipe();
    cmd.stderr_ = core::Stdio::Null();
    core::RunResult run = core::Run(pctx, std::move(cmd));
    cancel();
    core::JsonDecoded decoded = core::DecodeJsonText(run.out);
    Json status = std::move(decoded.value);
    std::string parseErr = decoded.error;
    if (decoded.ok && !status.is_object() && !status.is_null())
      parseErr =
          "json: cannot unmarshal " + core::JsonKindName(status) + " into Go value of type acpproxy.claudeAuthStatus";
    if (!parseErr.empty()) {
      core::log::Warn(
          "acpproxy: claude auth status check inconclusive",
          {{"server", name}, {"runErr", run.err ? run.err.text() : std::string("<nil>")}, {"parseErr", parseErr}});
      verdict->set_value(core::Error{});
      return;
    }
    bool loggedIn =
        status.is_object() && status.value("loggedIn", Json(false)).is_boolean() && status.value("loggedIn", false);
    std::string provider = status.is_object() ? TextField(status, "apiProvider") : std::string{};
    if (!loggedIn && (provider.empty() || provider == "firstParty")) {
      core::log::Info("acpproxy: claude reports logged out; converting config probe to auth_required",
                      {{"server", name}});
      core::Error required = core::Error::Wire(core::WireError{
          -32000, "Authentication required", Json{{"message", "Log in to Claude to start a session."}}});
      verdict->set_value(PreserveACPError("acpproxy: claude auth status", required));
      return;
    }
    proc->MarkClaudeAuthStatusVerified(snap.identity);
    verdict->set_value(core::Error{});
  });
  return result;
}

core::Result<Handler::SessionCall> Handler::BeginSessionCall(const core::Context& ctx, const std::string& agentServer,
                                                             const Json& raw) {
  std::string name = NormalizeAgentServerName(agentServer);
  auto e = ProcessReadyForSession(ctx, name);
  if (!e) return core::Fail(e.error());
  return SessionCall{std::move(name), std::move(*e), WithoutSelector(raw)};
}

core::Result<Json> Handler::NewSession(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  auto call = BeginSessionCall(ctx, agentServer, raw);
  if (!call) return core::Fail(call.error());
  auto& [name, e, req] = *call;
  std::string cwd = TextField(req, "cwd");
  if (cwd.empty() || cwd == "/") {
    HandlerConfig cfg = deps_.configFn ? deps_.configFn() : HandlerConfig{};
    std::string to = cfg.workingDir;
    if (to.empty() || to == "/") to = ResolveRealHomeDir();
    if (!to.empty() && to != "/") {
      core::log::Info("acpproxy: substituting session cwd", {{"from", cwd}, {"to", to}});
      cwd = to;
    }
  }
  req["cwd"] = cwd;
  Injection inj = InjectUserMCPServers(ctx, name, req, e);
  req["mcpServers"] = inj.servers;
  auto probe = MaybeProbeClaudeAuthStatus(ctx, e, name, req);
  core::Result<Json> out = CallUnderProcessLock(*e->process, &AgentProcess::NewSessionLocked, ctx, req);
  if (!out) return core::Fail(out.error());
  if (probe) {
    if (core::Error verdict = probe->get(); verdict) return core::Fail(verdict);
  }
  std::string sessionId = TextField(*out, "sessionId");
  std::string conversation = MetaText(req, "quillmar/conversation_id");
  if (!conversation.empty() && deps_.liveStatusSink) {
    auto rc = methods::RequestClientOf(ctx);
    std::string handoff = MetaText(req, "quillmar/handoff_id");
    if (!handoff.empty()) {
      auto* hs = dynamic_cast<conversationHandoffSink*>(deps_.liveStatusSink.get());
      if (!hs) return core::Fail("acpproxy: conversation history store does not support handoffs");
      if (auto s = hs->BindConversationSessionHandoff(ctx, rc, conversation, name, sessionId, cwd, handoff); !s)
        return core::Fail(core::Error::Wrap(s.error(), "acpproxy: commit conversation handoff"));
    } else if (auto s = deps_.liveStatusSink->BindConversationSession(ctx, rc, conversation, name, sessionId, cwd);
               !s) {
      core::log::Warn("acpproxy: failed to bind conversation session",
                      {{"conversation", conversation}, {"session", sessionId}, {"error", s.error()}});
    }
  }
  auto ec = UpdateSessionEngagement(e, name, sessionId, ConfigOptionsOf(*out));
  if (!MetaFlag(req, "quillmar/configProbe")) {
    ec.Origin = OriginOf(ctx);
    EmitEngagement(ctx, Event("corvel_conversation_created", std::chrono::system_clock::now(), ec));
  }
  NotifySessionResolved(ctx, name, sessionId, inj);
  return out;
}

core::Result<Json> Handler::LoadSession(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  auto call = BeginSessionCall(ctx, agentServer, raw);
  if (!call) return core::Fail(call.error());
  auto& [name, e, req] = *call;
  std::string sessionId = TextField(req, "sessionId");
  Injection inj = InjectUserMCPServers(ctx, name, req, e);
  req["mcpServers"] = inj.servers;
  auto events = Events();
  std::function<void()> endScope = [] {};
  if (events) {
    auto end = BeginSessionLoad(ctx, name, sessionId, OriginOf(ctx));
    if (!end) return core::Fail(end.error());
    endScope = *end;
  }
  struct EndOnExit {
    std::function<void()>& f;
    ~EndOnExit() { f(); }
  } ender{endScope};
  core::Result<Json> out = CallUnderProcessLock(*e->process, &AgentProcess::LoadSessionLocked, ctx, req);
  if (!out) return core::Fail(out.error());
  if (auto s = e->queue->queue.Wait(ctx); !s)
    return core::Fail(PreserveACPError("acpproxy: load session notifications", s.error()));
  Json resp = *out;
  if (resp.is_object()) {
    UpdateSessionEngagement(e, name, sessionId, ConfigOptionsOf(resp));
    if (events) {
      SessionCursor c = events->Cursor(name, sessionId);
      if (!resp.contains("_meta") || !resp["_meta"].is_object()) resp["_meta"] = Json::object();
      resp["_meta"]["quillmar/sessionCursor"] = Json{{"epoch", c.Epoch}, {"seq", c.Seq}, {"turnActive", c.TurnActive}};
    }
  }
  NotifySessionResolved(ctx, name, sessionId, inj);
  return resp;
}

core::Result<Json> Handler::ResumeSession(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  auto call = BeginSessionCall(ctx, agentServer, raw);
  if (!call) return core::Fail(call.error());
  auto& [name, e, req] = *call;
  std::string sessionId = TextField(req, "sessionId");
  Injection inj = InjectUserMCPServers(ctx, name, req, e);
  if (!inj.servers.empty() || req.contains("mcpServers")) req["mcpServers"] = inj.servers;
  core::Result<Json> out = CallUnderProcessLock(*e->process, &AgentProcess::ResumeSessionLocked, ctx, req);
  if (!out) return core::Fail(out.error());
  if (out->is_object()) {
    UpdateSessionEngagement(e, name, sessionId, ConfigOptionsOf(*out));
  }
  NotifySessionResolved(ctx, name, sessionId, inj);
  return out;
}

// ------------------------------------------------------------ prompt turns

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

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

std::pair<std::string, bool> EchoOrigin(const std::string& origin) {
  std::string o = origin.empty() ? methods::kPrimaryOrigin : origin;
  return {methods::ClientOriginDevice(o), o == methods::kPrimaryOrigin};
}

void Handler::EchoUserMessage(const core::Context& ctx, const std::string& name, const std::string& sessionId,
                              const std::shared_ptr<Entry>& e, const Json& prompt, bool steer) {
  auto messages = UserMessageEcho(sessionId, prompt, NewUUID(), steer);
  if (messages.empty()) return;
  if (auto events = Events()) {
    auto echoOrigin = EchoOrigin(methods::ClientOriginFromContext(ctx));
    std::string device = echoOrigin.first;
    bool fromPrimary = echoOrigin.second;
    for (auto& m : messages) {
      e->queue->queue.Enqueue(
          [events, name, sessionId, device, fromPrimary](const core::Context&, const std::string&, const Json& p) {
            events->PublishSessionUpdate(name, sessionId, device, fromPrimary, p);
          },
          "quillmar/jsonrpc/notify", std::move(m));
    }
    return;
  }
  auto rc = RequestClientCopy(ctx);
  for (auto& m : messages) {
    Json wrapped{{"method", "quillmar/jsonrpc/notify"}, {"params", Json{{"agentServer", name}, {"message", m}}}};
    e->queue->queue.Enqueue(
        [rc, name](const core::Context& c, const std::string& method, const Json& p) {
          if (!rc || !rc->notify) return;
          if (auto s = rc->notify(c, method, p); !s)
            core::log::Debug("acpproxy: relay user message to other clients", {{"server", name}, {"error", s.error()}});
        },
        "quillmar/hub/notifyOthers", std::move(wrapped));
  }
}

void Handler::SignalLocked(ActiveTurn& t) {
  t.steerStateChanged->Close();
  t.steerStateChanged = std::make_shared<CompletionSignal>();
}

std::shared_ptr<ActiveTurn> Handler::FinishedTurn(const std::string& turnId) {
  std::lock_guard lk(mu_);
  auto it = finishedTurns_.find(turnId);
  return it == finishedTurns_.end() ? nullptr : it->second;
}

Handler::Admission Handler::BeginPromptInFlight(const std::string& agentServer, const std::string& sessionId,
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

void Handler::CompleteTurn(const std::string& agentServer, const std::string& sessionId,
                           const std::shared_ptr<ActiveTurn>& turn, std::optional<Json> resp, core::Error err) {
  turn->resp = std::move(resp);
  turn->err = std::move(err);
  {
    std::lock_guard lk(mu_);
    PromptSessionKey key{agentServer, sessionId};
    if (auto it = promptsInFlight_.find(key); it != promptsInFlight_.end() && it->second == turn)
      promptsInFlight_.erase(it);
    if (!turn->turnID.empty()) {
      if (!finishedTurns_.count(turn->turnID)) finishedTurnOrder_.push_back(turn->turnID);
      finishedTurns_[turn->turnID] = turn;
      while (finishedTurnOrder_.size() > kFinishedTurnCacheSize) {
        finishedTurns_.erase(finishedTurnOrder_.front());
        finishedTurnOrder_.pop_front();
      }
    }
  }
  turn->done->Close();
}

std::shared_ptr<ActiveTurn> Handler::TurnInFlight(const std::string& agentServer, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  auto it = promptsInFlight_.find({NormalizeAgentServerName(agentServer), sessionId});
  return it == promptsInFlight_.end() ? nullptr : it->second;
}

void Handler::MarkPromptReturned(const std::shared_ptr<ActiveTurn>& turn) {
  std::lock_guard lk(mu_);
  turn->promptReturnUsageBaseline = turn->terminalUserUsageUpdates;
  SignalLocked(*turn);
}

std::shared_ptr<ActiveTurn> Handler::BeginPromptSteer(const std::string& agentServer, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  auto it = promptsInFlight_.find({NormalizeAgentServerName(agentServer), sessionId});
  if (it == promptsInFlight_.end()) return nullptr;
  ++it->second->steerPending;
  SignalLocked(*it->second);
  return it->second;
}

void Handler::FinishPromptSteer(const std::string& agentServer, const std::string& sessionId,
                                const std::shared_ptr<ActiveTurn>& counted, bool injected) {
  if (!counted) return;
  std::lock_guard lk(mu_);
  auto it = promptsInFlight_.find({NormalizeAgentServerName(agentServer), sessionId});
  // A steer answered after its turn ended leaves the next turn alone.
  if (it == promptsInFlight_.end() || it->second != counted) return;
  if (counted->steerPending > 0) --counted->steerPending;
  if (injected) ++counted->steerAccepted;
  SignalLocked(*counted);
}

void Handler::ObserveSessionUpdate(const std::string& agentServer, const std::string& sessionId, const Json& update) {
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

void Handler::CancelPromptWait(const std::string& agentServer, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  auto it = promptsInFlight_.find({NormalizeAgentServerName(agentServer), sessionId});
  if (it == promptsInFlight_.end()) return;
  it->second->cancelled = true;
  SignalLocked(*it->second);
}

core::Result<Handler::SteeredCompletion> Handler::WaitForClaudeSteeredCompletion(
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
      changed = turn->steerStateChanged;
    }
    if (cancelled) return SteeredCompletion{accepted > 0, true};
    if (pending == 0 && accepted == 0) return SteeredCompletion{false, false};
    if (pending == 0 && usage >= accepted + baseline) return SteeredCompletion{true, false};
    if (auto s = changed->Wait(ctx); !s) {
      core::Error cause = ctx.Cause();
      return core::Fail(cause ? cause : s.error());
    }
  }
}

std::string TurnOutcome(const std::optional<Json>& resp, const core::Error& err) {
  if (err || !resp) return "error";
  std::string r = resp->is_object() ? TextField(*resp, "stopReason") : std::string{};
  if (r == "end_turn") return "success";
  if (r == "cancelled") return "cancelled";
  if (r == "refusal") return "refused";
  if (r == "max_tokens" || r == "max_turn_requests") return "limit";
  return "other";
}

core::Result<Json> Handler::Prompt(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  std::string name = NormalizeAgentServerName(agentServer);
  Json req = WithoutSelector(raw);
  std::string turnId = MetaText(req, "quillmar/turnId");
  auto answer = [](const std::shared_ptr<ActiveTurn>& t) -> core::Result<Json> {
    if (t->err) return core::Fail(t->err);
    return t->resp ? *t->resp : Json();
  };
  if (!turnId.empty()) {
    if (auto t = FinishedTurn(turnId)) return answer(t);
  }
  auto e = ProcessReadyForCall(ctx, name);
  if (!e) return core::Fail(e.error());
  auto conn = (*e)->process->ConnForSession();
  if (!conn) return core::Fail(conn.error());
  std::string sessionId = TextField(req, "sessionId");
  if (sessionId.empty()) sessionId = conn->second;
  if (sessionId.empty()) return core::Fail(kNoActiveSession);
  Admission adm = BeginPromptInFlight(name, sessionId, turnId);
  if (adm.finished) return answer(adm.turn);
  if (!adm.started) {
    if (!adm.turn) return core::Fail(kBusyTurnText);
    if (auto s = adm.turn->done->Wait(ctx); !s) return core::Fail(s.error());
    return answer(adm.turn);
  }
  auto turn = adm.turn;
  turn->startedAt = std::chrono::system_clock::now();
  auto ec = UpdateSessionEngagement(*e, name, sessionId, nullptr);
  ec.Origin = OriginOf(ctx);
  turn->engagementContext = ec;
  EmitEngagement(ctx, Event("corvel_message_submitted", turn->startedAt, ec, "prompt"));
  auto finish = [&](const std::optional<Json>& resp, const core::Error& err) {
    std::string outcome = TurnOutcome(resp, err);
    std::string stop = !err && resp && resp->is_object() ? TextField(*resp, "stopReason") : std::string{};
    auto now = std::chrono::system_clock::now();
    auto event = Event("corvel_turn_finished", now, ec);
    event.Outcome = outcome;
    event.StopReason = stop;
    event.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(now - turn->startedAt);
    EmitEngagement(core::WithoutCancel(ctx), event);
    CompleteTurn(name, sessionId, turn, resp, err);
  };
  core::Result<Json> out;
  try {
    out = RunTurn(ctx, name, sessionId, *e, turn, req);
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

core::Result<Json> Handler::RunTurn(const core::Context& ctx, const std::string& name, const std::string& sessionId,
                                    const std::shared_ptr<Entry>& e, const std::shared_ptr<ActiveTurn>& turn,
                                    const Json& req) {
  if (auto s = WaitForLoadScopeClear(ctx, name, sessionId); !s) return core::Fail(s.error());
  // Steps armed along the way run in reverse order on every way out.
  std::vector<std::function<void()>> armed;
  struct RunArmed {
    std::vector<std::function<void()>>& steps;
    ~RunArmed() {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
    }
  } runArmed{armed};
  auto events = Events();
  if (events) {
    events->BeginTurn(name, sessionId);
    auto q = e->queue;
    armed.push_back([q, sessionId] { q->EnqueueTurnEnded(sessionId); });
  }
  auto rc = RequestClientCopy(ctx);
  if (auto sink = deps_.liveStatusSink) {
    if (auto s = sink->SetConversationLiveStatus(ctx, rc.get(), name, sessionId,
                                                 ConversationLiveStatusPatch{.Working = true, .Unread = false});
        !s)
      core::log::Debug("acpproxy: failed to mark prompt working",
                       {{"server", name}, {"session_id", sessionId}, {"error", s.error()}});
    armed.push_back([sink, rc, name, sessionId] {
      if (auto s = sink->CompletePrompt(core::Context::Background(), rc.get(), name, sessionId); !s)
        core::log::Debug("acpproxy: failed to complete prompt status",
                         {{"server", name}, {"session_id", sessionId}, {"error", s.error()}});
    });
  }
  Json agentReq = req;
  agentReq["sessionId"] = sessionId;
  if (!MetaFlag(req, "quillmar/steer_fallback")) {
    auto p = req.find("prompt");
    if (p != req.end()) EchoUserMessage(ctx, name, sessionId, e, *p, false);
  }
  auto conn = e->process->ConnForSession();
  if (!conn) return core::Fail(conn.error());
  auto pc = e->process->ContextForPrompt(ctx, conn->first);
  if (!pc) return core::Fail(pc.error());
  core::Context promptCtx = pc->first;
  armed.push_back(pc->second);
  auto answer = conn->first->Call(promptCtx, "session/prompt", agentReq);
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
      MarkPromptReturned(turn);
      auto w = WaitForClaudeSteeredCompletion(promptCtx, turn);
      if (!w) {
        if (auto c = credentialCause()) return core::Fail(c);
        return core::Fail(w.error());
      }
      if (w->cancelled) return Json{{"stopReason", "cancelled"}};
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

core::Result<Json> Handler::Steer(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  std::string name = NormalizeAgentServerName(agentServer);
  auto e = ProcessReadyForCall(ctx, name);
  if (!e) return core::Fail(e.error());
  auto conn = (*e)->process->InitializedConn();
  if (!conn) return core::Fail(conn.error());
  Json req = WithoutSelector(raw);
  std::string sessionId = TextField(req, "sessionId");
  auto counted = BeginPromptSteer(name, sessionId);
  bool injected = false;
  struct Finish {
    Handler* h;
    const std::string& name;
    const std::string& sessionId;
    const std::shared_ptr<ActiveTurn>& counted;
    bool& injected;
    ~Finish() { h->FinishPromptSteer(name, sessionId, counted, injected); }
  } finish{this, name, sessionId, counted, injected};
  auto p = req.find("prompt");
  if (p != req.end()) EchoUserMessage(ctx, name, sessionId, *e, *p, true);
  Json agentReq{{"sessionId", sessionId}, {"prompt", p != req.end() ? *p : Json::array()}};
  if (const Json* m = MetaOf(req); m && !m->empty()) agentReq["_meta"] = *m;
  auto out = (*conn)->Call(ctx, "_session/steering", agentReq);
  if (!out) return core::Fail(PreserveACPError("acpproxy: steer session", out.error()));
  if (!out->is_object() || !out->contains("outcome") || !(*out)["outcome"].is_string())
    return core::Fail("acpproxy: steer session: decode response: json: cannot unmarshal " +
                      core::JsonKindName(out->is_object() ? (*out)["outcome"] : *out) +
                      " into Go value of type acp.SteerResponse");
  std::string outcome = (*out)["outcome"].get<std::string>();
  injected = outcome == "injected";
  if (outcome == "injected" || outcome == "startedNewTurn") {
    auto ec = UpdateSessionEngagement(*e, name, sessionId, nullptr);
    ec.Origin = OriginOf(ctx);
    EmitEngagement(ctx, Event("corvel_message_submitted", std::chrono::system_clock::now(), ec, "steer"));
  }
  return Json{{"outcome", outcome}};
}

core::Result<Json> Handler::Cancel(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  std::string name = NormalizeAgentServerName(agentServer);
  auto e = ProcessReadyForCall(ctx, name);
  if (!e) return core::Fail(e.error());
  auto conn = (*e)->process->ConnForSession();
  if (!conn) return core::Fail(conn.error());
  std::string sessionId = TextField(raw, "sessionId");
  if (sessionId.empty()) sessionId = conn->second;
  if (sessionId.empty()) return core::Fail(kNoActiveSession);
  auto rc = RequestClientCopy(ctx);
  struct Closing {
    std::shared_ptr<LiveStatusSink> sink;
    std::shared_ptr<methods::RequestClient> rc;
    std::string name, sessionId;
    ~Closing() {
      if (!sink) return;
      if (auto s = sink->CompletePrompt(core::Context::Background(), rc.get(), name, sessionId); !s)
        core::log::Debug("acpproxy: failed to complete prompt status after cancel",
                         {{"server", name}, {"session_id", sessionId}, {"error", s.error()}});
      if (auto s = sink->SetConversationLiveStatus(core::Context::Background(), rc.get(), name, sessionId,
                                                   ConversationLiveStatusPatch{.WaitingForUser = false});
          !s)
        core::log::Debug("acpproxy: failed to clear pending status after cancel",
                         {{"server", name}, {"session_id", sessionId}, {"error", s.error()}});
    }
  } closing{deps_.liveStatusSink, rc, name, sessionId};
  if (deps_.approvals) deps_.approvals->CancelSession(name, sessionId);
  if (auto s = conn->first->Notify("session/cancel", Json{{"sessionId", sessionId}}); !s)
    return core::Fail(PreserveACPError("acpproxy: cancel", s.error()));
  CancelPromptWait(name, sessionId);
  return Json::object();
}

core::Result<Json> Handler::SetMode(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  auto e = ProcessReadyForCall(ctx, agentServer);
  if (!e) return core::Fail(e.error());
  auto conn = (*e)->process->ConnForSession();
  if (!conn) return core::Fail(conn.error());
  std::string sessionId = TextField(raw, "sessionId");
  if (sessionId.empty()) sessionId = conn->second;
  if (sessionId.empty()) return core::Fail(kNoActiveSession);
  auto modeIt = raw.find("modeId");
  Json agentReq{{"sessionId", sessionId}, {"modeId", modeIt != raw.end() ? *modeIt : Json("")}};
  auto out = conn->first->Call(ctx, "session/set_mode", agentReq);
  if (!out) return core::Fail(PreserveACPError("acpproxy: set mode", out.error()));
  return out->is_object() ? *out : Json::object();
}

core::Result<std::pair<Json, std::string>> SetConfigOptionRequestSessionID(const Json& request,
                                                                           const std::string& currentSession) {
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
  Json out = request;
  std::string sessionId = TextField(request, "sessionId");
  if (sessionId.empty()) sessionId = currentSession;
  if (sessionId.empty()) return core::Fail(kNoActiveSession);
  out["sessionId"] = sessionId;
  return std::make_pair(out, sessionId);
}

core::Result<Json> Handler::SetConfigOption(const core::Context& ctx, const std::string& agentServer, const Json& raw) {
  std::string name = NormalizeAgentServerName(agentServer);
  auto e = ProcessReadyForCall(ctx, name);
  if (!e) return core::Fail(e.error());
  auto conn = (*e)->process->ConnForSession();
  if (!conn) return core::Fail(conn.error());
  auto req = SetConfigOptionRequestSessionID(WithoutSelector(raw), conn->second);
  if (!req) return core::Fail(req.error());
  auto out = conn->first->Call(ctx, "session/set_config_option", req->first);
  if (!out) return core::Fail(PreserveACPError("acpproxy: set config option", out.error()));
  if (out->is_object()) {
    UpdateSessionEngagement(*e, name, req->second, ConfigOptionsOf(*out));
  }
  return out;
}

// ------------------------------------------------------------ extensions

core::Result<Json> Handler::CallExtension(const core::Context& ctx, const std::string& agentServer,
                                          const std::string& method, const std::string& contextText, const Json& params,
                                          const std::function<core::Status(const Json&)>& decode) {
  auto e = ProcessReadyForCall(ctx, agentServer);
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

core::Result<Json> Handler::CodexGoalControl(const core::Context& ctx, const std::string& agentServer,
                                             const Json& raw) {
  std::string sessionId = TextField(raw, "sessionId");
  if (sessionId.empty()) return core::Fail("acpproxy: codex goal control: sessionId is required");
  std::string action = TextField(raw, "action");
  if (action != "pause" && action != "clear")
    return core::Fail("acpproxy: codex goal control: unsupported action " + core::GoQuote(action));
  std::string name = NormalizeAgentServerName(agentServer);
  auto out = CallExtension(ctx, name, "_codex/session/goal_control", "acpproxy: codex goal control",
                           Json{{"sessionId", sessionId}, {"action", action}}, nullptr);
  if (!out) return out;
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(name); it != entries_.end()) e = it->second;
  }
  if (e) {
    if (auto s = e->queue->queue.Wait(ctx); !s)
      return core::Fail(PreserveACPError("acpproxy: codex goal control notifications", s.error()));
  }
  return Json::object();
}

std::string Handler::RespondApproval(ACPApprovalsRespondParams params) {
  if (!deps_.approvals) return "already_resolved";
  params.agentServer = NormalizeAgentServerName(params.agentServer);
  return deps_.approvals->Respond(params);
}

std::vector<ACPApproval> Handler::ListApprovals() {
  if (!deps_.approvals) return {};
  return deps_.approvals->Pending();
}

}  // namespace quillmar::agents
