#include "handler/quillmar_handler.h"

#include <cerrno>
#include <cstdlib>

#include "agents/approvals.h"
#include "agents/catalogue.h"
#include "agents/proxy.h"
#include "agents/registry.h"
#include "agents/shellenv.h"
#include "core/child_groups.h"
#include "core/dirs.h"
#include "core/log.h"
#include "core/record_impl.h"
#include "core/tasks.h"
#include "engagement/client.h"
#include "engagement/telemetry.h"
#include "handler/hooks.h"
#include "handler/methods.h"
#include "handler/session_event_sink.h"
#include "lsp/documents.h"
#include "lsp/uri.h"
#include "mcp/connector_records.h"
#include "mcp/connectors.h"
#include "mcp/oauth_guard.h"
#include "mcp/resolve.h"
#include "mcp/secrets_server.h"
#include "methods/acp_params.h"
#include "methods/errors.h"
#include "methods/origin.h"
#include "methods/request_client.h"
#include "models/localinference/server.h"
#include "models/voice/server.h"
#include "nav/server.h"
#include "net/http_client.h"
#include "remote/access_server.h"
#include "remote/session_log.h"
#include "remote/terminal.h"
#include "remote/uuid.h"
#include "rpc/message.h"
#include "workspace/git/server.h"
#include "workspace/github/server.h"
#include "workspace/server.h"

// The leak check run before the process ends (sanitizer builds only).
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::LogTraceParams);

namespace quillmar::handler {

using core::Error;
using core::Json;

namespace {

// The GitHub server's view of a user-secret store.
class GitHubTokenStore : public workspace::github::SecretStore {
 public:
  explicit GitHubTokenStore(std::shared_ptr<mcp::QuillmarSecretStore> store) : store_(std::move(store)) {}
  core::Result<std::optional<std::string>> Get(const core::Context& ctx, const std::string& name) override {
    auto got = store_->Get(ctx, name);
    if (!got) return core::Fail(got.error());
    if (!*got) return std::optional<std::string>();
    return std::optional<std::string>((*got)->value.Reveal());
  }
  core::Status Upsert(const core::Context& ctx, const std::string& name, const std::string& value,
                      const std::string& description) override {
    return store_->Upsert(ctx, mcp::UpsertSecretRequest{name, value, description, ""});
  }
  core::Status Delete(const core::Context& ctx, const std::string& name) override { return store_->Delete(ctx, name); }

 private:
  std::shared_ptr<mcp::QuillmarSecretStore> store_;
};

std::string DetailedErrorText(const Error& err) {
  if (!err) return "<nil>";
  if (err.HasStack()) return err.text() + "\n" + err.stack();
  if (const auto& w = err.wire(); w && !w->application) return rpc::WireErrorText(*w);
  return err.text();
}

// How often the connector file and the models directory are checked for
// changes: every 2 s. QUILLMAR_TEST_WATCH_INTERVAL_MS, read once, shortens it
// for tests that wait on a change; anything but a positive number is ignored.
std::chrono::milliseconds WatchInterval() {
  static const std::chrono::milliseconds interval = [] {
    std::chrono::milliseconds fallback(2000);
    const char* v = std::getenv("QUILLMAR_TEST_WATCH_INTERVAL_MS");
    if (!v || !*v) return fallback;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n <= 0 || n > 3600000) return fallback;
    return std::chrono::milliseconds(n);
  }();
  return interval;
}
}  // namespace

QuillmarHandler::QuillmarHandler() {
  exitProcess = [this](int code) {
    telemetry_->Shutdown();
    core::KillChildGroups();
    core::log::Flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the sanitizer's exit-time leak check: run it here.
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
  };
  // The areas, each built once, in this order; a hook that connects two
  // areas is given to the later one when it is built.
  //
  //   hub              a member, built with the handler
  //   engagement       the failure reporter of every later area is its
  //                    CaptureError (reportError_, replaceable by tests)
  //   file search      default folders: the workspace folders, else the
  //                    navigation projects (reached when searched)
  //   documents        tell file search what changed
  //   navigation       its listings pass the host filter (configuration)
  //   catalogue        the navigation store; stops changed agents through
  //                    the proxy (reached when a set is replaced, after
  //                    the proxy is built)
  //   voice input      reports to engagement as "whisper"
  //   secrets, GitHub  two user-secret stores over the same index and items
  //   git
  //   MCP connectors   announce changes through the hub; the deep-link
  //                    capability from the configuration
  //   local inference  Hugging Face tokens from the MCP connectors;
  //                    reports to engagement as "mlx"
  //   telemetry        the configuration's session id
  //   approvals        announce the pending set through the hub
  //   session log      over the hub, with the sink of sessions' events
  //   proxy            agent servers from the catalogue, documents' open
  //                    text, live status to navigation, approvals, local
  //                    inference's agent environment, MCP connectors, the
  //                    session events' sink, engagement (this handler)
  //   terminals        notify through the hub
  //   remote access    built when the method table is filled
  //
  // The clean-up list that `shutdown` runs, in order: stop the connector
  // watcher, stop the models watcher, close the terminals, the agent
  // proxy, the engagement client, the navigation database, local
  // inference, voice input and, when there is one, remote access.
  engagement_ = engagement::Client::NewDefault(net::DefaultHTTPClient());
  reportError_ = [eng = engagement_](const std::string& component, const std::string& operation, const Error& err) {
    eng->CaptureError(component, operation, err);
  };
  // Failures go to whichever reporter is installed when they happen.
  auto reportAs = [this](std::string component) {
    return [this, component = std::move(component)](const std::string& operation, const Error& err) {
      if (reportError_) reportError_(component, operation, err);
    };
  };
  aborts_ = std::make_shared<AbortRegistry>();
  table_.SetValidation([this] { return shouldValidate(); });

  fileSearch_ = std::make_shared<workspace::Server>(
      [this](const core::Context& ctx) { return SearchFileWorkspaceFolders(*this, ctx); });
  documents_ = std::make_unique<lsp::DocumentServer>(folders_, fileSearch_);
  navServer_ = std::make_unique<nav::Server>(
      [this](nav::ACPNavState state) { return ACPNavStateForHost(*this, std::move(state)); });
  catalogue_ = std::make_unique<agents::Catalogue>(
      *navServer_,
      agents::Catalogue::Hooks{.settings =
                                   [this] {
                                     auto cfg = config();
                                     return agents::Catalogue::AppSettings{cfg->corvelHost, cfg->agentServers};
                                   },
                               .stopChanged =
                                   [this](const agents::AgentServerMap& previous, const agents::AgentServerMap& next) {
                                     return proxy_->StopChangedAgentServers(previous, next);
                                   }});
  // Voice input: its own settings file and an HTTP client without time or
  // body limit for transcriptions.
  models::voice::ServerOptions voiceOptions;
  voiceOptions.configPath = core::QuillmarConfigFile("voice-input.json");
  voiceOptions.reportError = reportAs("whisper");
  voiceInput_ = std::make_unique<models::voice::Server>(std::move(voiceOptions));
  // Two independent user-secret stores over the same index and items: the
  // secrets methods' and the GitHub status client's.
  secrets_ = mcp::NewServerWithStore(mcp::NewQuillmarSecretStore());
  githubSecretStore_ = mcp::NewQuillmarSecretStore();
  githubServer_ = std::make_unique<workspace::github::Server>(
      workspace::github::ServerOptions{.store = std::make_shared<GitHubTokenStore>(githubSecretStore_)});
  gitServer_ = std::make_unique<workspace::git::Server>();
  mcpServers_ =
      mcp::NewServer({.resolveAccessToken = mcp::ResolveAccessToken,
                      .deepLinkOAuthCapable = [this] { return config()->clientCapabilities.mcpOAuthDeepLink; },
                      .changed = [this] { hub_.NotifyAll("quillmar/mcpServers/didChange", Json::object()); }});
  // Model hub requests without a token in the environment use the signed-in
  // Hugging Face connector's; a token the hub rejects is forgotten there.
  localInference_ = std::make_unique<models::localinference::Server>(models::localinference::Server::Options{
      .configPath = core::QuillmarConfigFile("local-inference.json"),
      .huggingFaceToken = [mcp = mcpServers_](const core::Context& ctx) { return mcp->HuggingFaceTokenSource(ctx); },
      .invalidateHuggingFaceToken =
          [mcp = mcpServers_](const core::Context& ctx) { return mcp->InvalidateHuggingFaceToken(ctx); },
      .reportError = reportAs("mlx")});
  telemetry_ = std::make_unique<engagement::Telemetry>([this] { return config()->sessionId; });
  // Each announcement carries the whole set: a phone that has not taken one
  // yet gets only the latest.
  hub_.ReplaceQueued("quillmar/acp/approvals/didChange");
  approvals_ = std::make_shared<agents::ApprovalStore>([this](const std::vector<agents::ACPApproval>& pending) {
    hub_.NotifyAll("quillmar/acp/approvals/didChange", core::ToJson(agents::ACPApprovalsDidChangeParams{pending}));
  });
  // The agent server proxy: agents are configured by the navigation
  // store's agent-server file (the app's "agentServers" option until it can
  // be read) and work in the first workspace folder.
  agents::Handler::Deps proxyDeps;
  proxyDeps.configFn = [this, inject = mcp::MakeMCPServerInjector(*mcpServers_)] {
    agents::HandlerConfig hc;
    auto folders = GetWorkspaceFolders();
    if (folders && !folders->empty()) {
      const std::string& uri = folders->front().uri;
      hc.workingDir = uri;
      if (uri.rfind("file://", 0) == 0) {
        auto parsed = lsp::ParseDocumentURI(uri);
        if (parsed) {
          auto p = parsed->TryPath();
          hc.workingDir = p ? *p : std::string{};
        }
      }
    }
    // Read afresh at every agent start and session call, without deadline.
    hc.agentServers = catalogue_->Active(core::Context());
    // Local models: their agent's environment and readiness.
    hc.envProvider = [li = localInference_.get()](
                         const core::Context& ctx,
                         const std::string& name) -> core::Result<std::map<std::string, std::string>> {
      auto env = li->AgentServerEnv(ctx, name);
      if (!env) return core::Fail(env.error());
      return env->value_or(std::map<std::string, std::string>{});
    };
    hc.ready = [li = localInference_.get()](const core::Context& ctx, const std::string& name) {
      return li->AgentServerReady(ctx, name);
    };
    // The user's MCP connectors, offered to every new session.
    hc.mcpInjector = [inject](const core::Context& ctx, const std::string& name,
                              const Json& capabilities) -> core::Result<agents::MCPInjection> {
      methods::McpCapabilities caps;
      if (!capabilities.is_null()) {
        if (auto s = core::FromJson(capabilities, caps); !s) return core::Fail(s.error());
      }
      auto [servers, unavailable] = inject(ctx, name, caps);
      agents::MCPInjection out;
      for (const auto& server : servers) {
        Json j;
        server.ToJson(j);
        out.servers.push_back(std::move(j));
      }
      for (const auto& status : unavailable) out.unavailable.push_back(core::ToJson(status));
      return out;
    };
    return hc;
  };
  // Only an open document's text: the disk side of an agent's read is the
  // client's own reader, which refuses FIFOs and devices and bounds the read.
  proxyDeps.readFile = [this](const core::Context&, const std::string& path) -> std::optional<std::string> {
    if (auto open = documents_->cachedFS().Get(lsp::URIFromPath(path))) return open->content;
    return std::nullopt;
  };
  proxyDeps.liveStatusSink = std::shared_ptr<nav::LiveStatusSink>(std::shared_ptr<void>(), navServer_.get());
  proxyDeps.approvals = approvals_;
  // Built-in agents without a command come from the agent registry; agents
  // with binary builds are installed into the agents folder.
  proxyDeps.supervisor.registryConfig = agents::RegistryAgentServerConfig;
  proxyDeps.supervisor.prepareBinary = agents::PrepareRegistryBinary;
  // The session log over the hub, and the sink over both that the proxy
  // hands its sessions' events to; engagement events go to this handler.
  sessionLog_ = std::make_unique<remote::SessionLog>(hub_, remote::NewUUIDv4());
  sessionEvents_ = std::make_unique<sessionEventSink>(*sessionLog_, hub_);
  proxyDeps.events = std::shared_ptr<agents::SessionEventSink>(std::shared_ptr<void>(), sessionEvents_.get());
  proxyDeps.engagement = this;
  proxy_ = std::make_unique<agents::Handler>(std::move(proxyDeps));

  // The two watchers, the connector file's first; each one's stop heads the
  // clean-up list.
  stopConnectorWatch_ = mcpServers_->watchStore(WatchInterval());
  addCleanupStep("stop connector watcher", [this] { return stopConnectorWatch_(); });
  stopModelsWatcher_ = localInference_->WatchModelsDirectory(WatchInterval());
  addCleanupStep("stop models watcher", [stop = stopModelsWatcher_]() -> core::Status {
    stop();
    return {};
  });
  terminals_ = std::make_unique<remote::Manager>(
      remote::Manager::Options{.notify = [this](const std::string& id, const std::string& method,
                                                const Json& params) { hub_.NotifyClient(id, method, params); },
                               .shell = [] { return agents::shellenv::LoginShell(); },
                               .environment = nullptr});
  // The rest of the clean-up list (see the top): the remote access
  // server's Close, when there is one, goes last.
  addCleanupStep("close terminals", [this] { return terminals_->Close(); });
  addCleanupStep("close agent proxy", [this] { return proxy_->Close(); });
  addCleanupStep("close engagement client", [eng = engagement_] { return eng->Close(); });
  addCleanupStep("close navigation database", [this] { return navServer_->Close(); });
  addCleanupStep("close local inference", [this] { return localInference_->Close(); });
  addCleanupStep("close voice input", [this] { return voiceInput_->Close(); });

  router_.initialize = [this](rpc::Request& r) { return initialize(r); };
  router_.initialized = [this](rpc::Request& r) { return initialized(r); };
  router_.shutdown = [this](rpc::Request& r) { return shutdown(r); };
  router_.exit = [this](rpc::Request& r) { return exit(r); };
  router_.didChangeConfiguration = [this](rpc::Request& r) { return workspaceDidChangeConfiguration(r); };
  router_.cancelRequest = [this](rpc::Request& r) {
    Error err = cancelRequestOutcome(r);
    return rpc::Outcome{nullptr, true, !err.Is(api::ErrInvalidRequestParams()), err};
  };
  router_.setTrace = [this](rpc::Request& r) {
    setTrace(r.params);
    return rpc::Outcome{nullptr, true, true, {}};
  };
  router_.logTrace = [this](rpc::Request& r) {
    // A message of the wrong type is the client's mistake: a params failure
    // with the decoder's text.
    LogTraceParams decoded;
    if (auto s = core::FromJson(r.params, decoded); !s) return rpc::Outcome{nullptr, true, false, s.error()};
    logTrace(r.params, decoded);
    return rpc::Outcome{nullptr, true, true, {}};
  };
}

void QuillmarHandler::addCleanupStep(std::string name, std::function<core::Status()> fn) {
  cleanupNames_.push_back(std::move(name));
  cleanupFns_.push_back(std::move(fn));
}

QuillmarHandler::~QuillmarHandler() {
  if (telemetry_) telemetry_->Shutdown();
  if (stopConnectorWatch_) (void)stopConnectorWatch_();
  if (stopModelsWatcher_) stopModelsWatcher_();
}

// The remote access server over the state file (QUILLMAR_REMOTE_ACCESS_STATE,
// else "remote-access.json" in the cache folder). Without one the helper
// runs on and the remote access methods answer -32011. Its Close goes last
// on the clean-up list; a stored auto-start enables it in the background.
void QuillmarHandler::SetupRemoteAccess() {
  if (remoteAccessSetUp_) return;
  remoteAccessSetUp_ = true;
  std::string statePath;
  if (const char* v = std::getenv("QUILLMAR_REMOTE_ACCESS_STATE"); v && *v) {
    statePath = v;
  } else {
    auto dir = core::QuillmarCacheDir();
    if (!dir) {
      core::log::Error("remoteaccess: no cache dir, remote access unavailable", {{"error", dir.error()}});
      return;
    }
    statePath = core::JoinPath(*dir, "remote-access.json");
  }
  remote::AccessOptions opts;
  opts.statePath = statePath;
  opts.dispatch = [this](const std::string& clientId, rpc::Request& req) { return HandleRemote(clientId, req); };
  opts.isConcurrentMethod = [this](const std::string& method) { return IsConcurrentMethod(method); };
  opts.hub = &hub_;
  opts.onDisconnect = [this](const std::string& clientId) { navServer_->ClearClientViewState(clientId); };
  opts.engagementMetricsEnabled = [eng = engagement_] { return eng && eng->Enabled(); };
  if (const char* ms = std::getenv("QUILLMAR_REMOTE_PONG_TIMEOUT_MS"); ms && *ms) {
    // Shortened keep-alive for tests of dead phones.
    long n = std::strtol(ms, nullptr, 10);
    if (n > 0) {
      opts.pongTimeout = std::chrono::milliseconds(n);
      opts.pingInterval = std::chrono::milliseconds(std::max(1L, n / 3));
    }
  }
  auto srv = remote::AccessServer::New(std::move(opts));
  if (!srv) {
    core::log::Error("remoteaccess: initialization failed, remote access unavailable", {{"error", srv.error()}});
    return;
  }
  remoteAccess_ = std::move(*srv);
  addCleanupStep("close remote access", [this] { return remoteAccess_->Close(); });
  auto [autoStart, bind] = remoteAccess_->AutoStartConfig();
  if (autoStart) {
    core::Go([weak = std::weak_ptr<remote::AccessServer>(remoteAccess_), bind = bind] {
      auto srv = weak.lock();
      if (!srv) return;
      if (auto st = srv->Enable(bind, 0, "", ""); !st)
        core::log::Error("remoteaccess: auto-start failed", {{"bind", bind}, {"error", st.error()}});
    });
  }
}

void QuillmarHandler::RecordEngagement(const core::Context& ctx, const engagement::EngagementEvent& event) {
  engagement::RecordEngagement(engagement_.get(), ctx, event);
}

namespace {
// The app's connection as its connection context holds it: its number and
// the function that notifies it, the hub's primary while its requests come.
struct AppConnection {
  uint64_t number;
  rpc::NotifyFunc notify;
};

const void* AppConnectionKey() {
  static const char key = 0;
  return &key;
}

// The values of a request's context that depend only on where it came
// from; its cancellation and time limit go on a child of this.
core::Context ClientContext(const std::string& origin, rpc::NotifyFunc notify, rpc::CallFunc call) {
  return methods::WithRequestClient(methods::WithClientOrigin(core::Context(), origin),
                                    {std::move(notify), std::move(call)});
}
}  // namespace

std::optional<core::Context> QuillmarHandler::ConnectionContext(const rpc::NotifyFunc& notify,
                                                                const rpc::CallFunc& call) {
  core::Context c = ClientContext(methods::kPrimaryOrigin, hub_.WrapNotify(methods::kPrimaryOrigin, notify), call);
  return core::WithValue(c, AppConnectionKey(), AppConnection{nextConnection_.fetch_add(1), notify});
}

rpc::Outcome QuillmarHandler::Handle(rpc::Request& req) {
  // Made once for the connection: nothing to copy or wrap per request.
  if (const auto* conn = core::ValueAs<AppConnection>(req.context, AppConnectionKey())) {
    hub_.SetPrimaryConnection(conn->number, conn->notify);
    core::Context base = req.context;
    return handleCore(req, base);
  }
  hub_.SetPrimary(req.notify);
  return handleCore(
      req, ClientContext(methods::kPrimaryOrigin, hub_.WrapNotify(methods::kPrimaryOrigin, req.notify), req.call));
}

rpc::Outcome QuillmarHandler::HandleRemote(const std::string& origin, rpc::Request& req) {
  // A phone connection is known by its origin.
  if (req.connection.empty()) req.connection = origin;
  return handleCore(req, ClientContext(origin, hub_.WrapNotify(origin, req.notify), req.call));
}

bool QuillmarHandler::ClientSupportsWatchedFiles() {
  std::lock_guard lk(mx_);
  return clientSupportsWatchedFiles_;
}

// Takes the central lock although the table never changes after
// construction: a configuration change holds that lock through its whole
// work, and no connection reads its next message until the change is done.
bool QuillmarHandler::IsConcurrentMethod(const std::string& method) {
  std::lock_guard lk(mx_);
  return table_.IsConcurrent(method);
}

std::pair<core::Context, core::CancelFunc> QuillmarHandler::newRequestContext(const std::string& method,
                                                                              const core::Context& base) {
  const api::MethodTable::Entry* e = table_.Find(method);
  if (e && e->options.noDeadline) return core::WithCancel(base);
  if (e && e->options.concurrent) return core::WithTimeout(base, kConcurrentTimeout);
  return core::WithTimeout(base, kSerializedTimeout);
}

namespace {
// The in-flight key of a request: its connection and its request key, told
// apart by the connection's length.
std::string InFlightKey(const std::string& connection, const std::string& idKey) {
  return std::to_string(connection.size()) + ":" + connection + idKey;
}
}  // namespace

void QuillmarHandler::AddTombstoneLocked(const std::string& key) {
  uint64_t n = ++nextTombstone_;
  requestCancelByID_[key] = CancelState{nullptr, true, n};
  tombstoneOrder_.emplace_back(key, n);
  tombstoneBytes_ += key.size();
  // Bounded in count and bytes: the oldest tombstones go first. An entry
  // whose tombstone was used or replaced meanwhile is only dropped.
  while (tombstoneOrder_.size() > kMaxTombstones || tombstoneBytes_ > kMaxTombstoneBytes) {
    auto [old, num] = std::move(tombstoneOrder_.front());
    tombstoneOrder_.pop_front();
    tombstoneBytes_ -= old.size();
    auto it = requestCancelByID_.find(old);
    if (it != requestCancelByID_.end() && it->second.requested && it->second.tombstone == num)
      requestCancelByID_.erase(it);
  }
}

std::pair<size_t, size_t> QuillmarHandler::TombstoneUsage() {
  std::lock_guard lk(inflightMu_);
  size_t n = 0, bytes = 0;
  for (const auto& [key, st] : requestCancelByID_) {
    if (st.requested) {
      ++n;
      bytes += key.size();
    }
  }
  return {n, bytes};
}

std::pair<std::string, bool> QuillmarHandler::addInFlightRequest(const std::string& connection,
                                                                 const rpc::RequestID& id,
                                                                 const core::CancelFunc& cancel) {
  std::string key = InFlightKey(connection, id.Key());
  bool canceledFirst = false;
  {
    std::lock_guard lk(inflightMu_);
    auto it = requestCancelByID_.find(key);
    if (it != requestCancelByID_.end() && it->second.requested) {
      canceledFirst = true;
    } else {
      requestCancelByID_[key] = CancelState{cancel, false};
    }
  }
  // Cancel functions run outside the lock: ending a context runs its
  // callbacks, which may take locks of their own.
  if (canceledFirst) cancel();
  return {std::move(key), canceledFirst};
}

void QuillmarHandler::removeInFlightRequest(const std::string& key) {
  std::lock_guard lk(inflightMu_);
  requestCancelByID_.erase(key);
}

rpc::Outcome QuillmarHandler::handleCore(rpc::Request& req, const core::Context& base) {
  // The shutdown gate.
  if (receivedShutdown_.load() && req.method != "exit") {
    return rpc::Outcome{
        nullptr, true, true,
        Error::Wire(core::WireError{-32602, "shutdown has been received, no message but exit should be sent",
                                    std::nullopt, false})};
  }
  // A fresh context under base (the origin and the client), and the start
  // time.
  auto [ctx, cancel] = newRequestContext(req.method, base);
  req.context = std::move(ctx);
  auto start = std::chrono::steady_clock::now();

  // The in-flight table. Notifications never enter it: a cancellation can
  // only name a request, and the zero id of a notification would otherwise
  // meet request 0's entry or tombstone.
  std::string inFlightKey;
  bool canceledFirst = false;
  if (req.method != "$/cancelRequest" && !req.isNotification) {
    std::tie(inFlightKey, canceledFirst) = addInFlightRequest(req.connection, req.id, cancel);
  }

  rpc::Outcome out;
  bool faulted = false;
  const api::MethodTable::Entry* entry = table_.Find(req.method);
  if (canceledFirst) {
    out = rpc::Outcome{nullptr, true, true, {}};
  } else {
    // Dispatch: the method table first, then the lifecycle router.
    try {
      if (entry) {
        api::MethodResult r = entry->handler(req.context, req.hasParams ? &req.params : nullptr);
        out.found = true;
        out.result = std::move(r.result);
        out.text = std::move(r.text);
        out.err = std::move(r.err);
        out.accepted = !out.err.Is(api::ErrInvalidRequestParams());
      } else {
        out = router_.Handle(req);
      }
    } catch (...) {
      faulted = true;
      out = rpc::Outcome{nullptr, true, false, core::ErrFromPanicValue(std::current_exception())};
    }
  }
  // Completion: the in-flight entry goes, the record is written, the
  // context ends.
  if (!inFlightKey.empty()) removeInFlightRequest(inFlightKey);
  complete(req, out, faulted, canceledFirst, start, entry && entry->options.quietLog);
  cancel();
  return out;
}

void QuillmarHandler::complete(rpc::Request& req, rpc::Outcome& out, bool faulted, bool canceledByClient,
                               std::chrono::steady_clock::time_point start, bool quietLog) {
  auto durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (out.err && !canceledByClient && !out.err.Is(core::ErrCanceled()) && !out.err.Is(core::ErrDeadlineExceeded()) &&
      reportError_) {
    reportError_(kHelperComponent, faulted ? "rpc_panic" : "rpc_error",
                 Error::WrapWithText(out.err, req.method + ": " + out.err.text()));
  }
  if (!out.err && quietLog) return;
  // Built in place: a list would copy every key and value once more.
  core::log::Attrs attrs;
  attrs.reserve(8);
  attrs.emplace_back("method", req.method);
  attrs.emplace_back("error", DetailedErrorText(out.err));
  attrs.emplace_back("method_valid", out.found);
  attrs.emplace_back("params_valid", out.accepted);
  attrs.emplace_back("duration_ms", static_cast<int64_t>(durationMs));
  attrs.emplace_back("jsonrpc_request_id", req.id.Key());
  if (auto [data, ok] = jsonrpcErrorData(out.err); ok) attrs.emplace_back("error_data", data);
  if (canceledByClient) attrs.emplace_back("canceled_by_client", true);
  core::log::Write(out.err ? core::log::Level::Error : core::log::Level::Info, "jsonrpc handled", attrs);
}

Error QuillmarHandler::cancelRequestOutcome(rpc::Request& r) {
  auto s = cancelRequestOn(r.connection, r.params);
  return s ? Error() : s.error();
}

core::Status QuillmarHandler::cancelRequest(const Json& params) { return cancelRequestOn("", params); }

core::Status QuillmarHandler::cancelRequestOn(const std::string& connection, const Json& params) {
  // The id is an integer that fits 32 bits, or a text.
  const Json* id = nullptr;
  if (params.is_object()) {
    auto it = params.find("id");
    if (it != params.end() && !it->is_null()) id = &*it;
  }
  if (!id) return core::Fail("invalid id type");
  std::string key;
  if (id->is_number_integer() || id->is_number_unsigned()) {
    if (id->is_number_unsigned() ? id->get<uint64_t>() > 2147483647ULL
                                 : (id->get<int64_t>() < -2147483648LL || id->get<int64_t>() > 2147483647LL))
      return core::Fail(
          Error::WrapWithText(api::ErrInvalidRequestParams(),
                              "json: cannot unmarshal number " + core::DumpJson(*id) + " into Go value of type int32"));
    key = std::to_string(id->get<int64_t>());
  } else if (id->is_string()) {
    key = rpc::RequestID::String(id->get<std::string>()).Key();
  } else {
    return core::Fail("invalid id type");
  }
  core::CancelFunc cancelInFlight;
  {
    std::string tableKey = InFlightKey(connection, key);
    std::lock_guard lk(inflightMu_);
    auto it = requestCancelByID_.find(tableKey);
    if (it != requestCancelByID_.end()) {
      cancelInFlight = std::move(it->second.cancelInFlight);
      requestCancelByID_.erase(it);
    } else if (key.size() <= kMaxTombstoneIdBytes) {
      AddTombstoneLocked(tableKey);
    }
  }
  const bool cancelledInFlight = static_cast<bool>(cancelInFlight);
  if (cancelInFlight) cancelInFlight();
  core::log::Info("$/cancelRequest received",
                  {{"jsonrpc_request_id", key}, {"cancelled_in_flight", cancelledInFlight}});
  return {};
}

void QuillmarHandler::setTrace(const Json& params) {
  std::string v;
  if (params.is_object() && params.contains("value") && params["value"].is_string()) v = params["value"];
  if (v == "messages") v = "message";
  std::lock_guard lk(mx_);
  traceValue_ = v;
}

size_t QuillmarHandler::InFlightCount() {
  std::lock_guard lk(inflightMu_);
  size_t n = 0;
  for (const auto& [key, st] : requestCancelByID_)
    if (!st.requested) ++n;
  return n;
}

std::string QuillmarHandler::TraceValue() {
  std::lock_guard lk(mx_);
  return traceValue_;
}

void QuillmarHandler::logTrace(const Json& params, const LogTraceParams& decoded) {
  Json rec = Json::object();
  if (params.is_object()) {
    rec["message"] = decoded.message;
    if (decoded.verbose) rec["verbose"] = *decoded.verbose;
  }
  core::log::Debug("$/logTrace", {{"params", core::DumpJson(rec)}});
}

std::pair<std::string, bool> jsonrpcErrorData(const Error& err) {
  auto w = err.AsWire();
  if (!w || !w->data) return {"", false};
  return {core::DumpJson(*w->data), true};
}

}  // namespace quillmar::handler
