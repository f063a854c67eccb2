// The lifecycle of the helper as the app drives it: `initialize`,
// `initialized`, configuration changes, `shutdown` and `exit`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agents/catalogue.h"
#include "core/log.h"
#include "core/record_impl.h"
#include "core/tasks.h"
#include "core/version.h"
#include "engagement/client.h"
#include "handler/profiling.h"
#include "handler/quillmar_handler.h"
#include "lsp/protocol.h"
#include "methods/request_client.h"

namespace quillmar::handler {

using core::Error;
using core::Json;

namespace {

rpc::Outcome Ok(Json result = nullptr) { return rpc::Outcome{std::move(result), true, true, {}}; }
rpc::Outcome Failed(Error err) { return rpc::Outcome{nullptr, true, true, std::move(err)}; }
// Unlike Failed, this clears the second flag, which tells params that could not be decoded apart
// from a call that failed.
rpc::Outcome BadParams(Error err) { return rpc::Outcome{nullptr, true, false, std::move(err)}; }

// The settings a configuration change may alter.
struct ConfigChange {
  // Both settings are optional so that an absent one can be told from a given one. With a plain
  // bool, a change that names only agentServers would read as switching the metrics off.
  std::optional<agents::AgentServerMap> agentServers;
  std::optional<bool> engagementMetricsEnabled;
  static auto Fields() {
    return std::make_tuple(core::Field("agentServers", &ConfigChange::agentServers),
                           core::Field("engagementMetricsEnabled", &ConfigChange::engagementMetricsEnabled));
  }
};

// The parts of the initialize params this layer reads.
struct InitializeParams {
  // Kept as raw JSON, so that fromInitializationOptions can check the type and report it in its
  // own words.
  Json initializationOptions;
  std::optional<WorkspaceFolders> workspaceFolders;
  Json capabilities;
  static auto Fields() {
    return std::make_tuple(core::Field("initializationOptions", &InitializeParams::initializationOptions),
                           core::Field("workspaceFolders", &InitializeParams::workspaceFolders),
                           core::Field("capabilities", &InitializeParams::capabilities));
  }
};

// The reply to `initialize`: the same for the life of the process.
const Json& InitializeReply() {
  static const Json reply = lsp::HelperInitializeReply(core::Human());
  return reply;
}

}  // namespace

// Decodes the options into a Config (absent or null options: an empty one).
core::Result<Config> fromInitializationOptions(const Json& options) {
  Config cfg;
  if (options.is_null()) return cfg;
  if (!options.is_object())
    return core::Fail("Initialize.initializationOptions was not a map: " + core::GenericValueTypeName(options));
  if (auto s = core::FromJson(options, cfg); !s) return core::Fail(s.error());
  return cfg;
}

// Call with mx_ held and after the configuration has been published, as both callers do.
void QuillmarHandler::updateEngagementConfigLocked(const Config& cfg) {
  engagement::RuntimeConfig rc;
  rc.Enabled = cfg.engagementMetricsEnabled;
  rc.CorvelEnvironment = cfg.corvelEnvironment;
  rc.CorvelHost = cfg.corvelHost;
  rc.CorvelVersion = cfg.corvelVersion;
  rc.CorvelHostVersion = cfg.corvelHostVersion;
  rc.SessionID = cfg.sessionId;
  engagement_->Update(rc);
  // The state is read back from the engagement client after the update, not copied from the
  // configuration flag. The message goes out on each call, even when nothing changed.
  hub_.NotifyRemotes("quillmar/engagementMetricsDidChange", Json{{"enabled", engagement_->Enabled()}});
}

rpc::Outcome QuillmarHandler::initialize(rpc::Request& req) {
  if (router_.Initialized()) return Failed(Error::New("server cannot be re-initialized"));
  // A request without params keeps these defaults: an empty configuration, no folders and no file
  // watching.
  InitializeParams params;
  if (req.hasParams) {
    if (auto s = core::FromJson(req.params, params); !s) return BadParams(s.error());
  }
  {
    // One lock covers the configuration, the folders and the watch flag, so a configuration change
    // cannot slip in between them.
    std::lock_guard lk(mx_);
    auto cfg = fromInitializationOptions(params.initializationOptions);
    // Options that fail to decode return before anything is published, so the earlier state stays.
    if (!cfg) return Failed(cfg.error());
    auto published = std::make_shared<const Config>(std::move(*cfg));
    publishConfig(published);
    updateEngagementConfigLocked(*published);
    folders_->Set(params.workspaceFolders.value_or(WorkspaceFolders{}));
    bool dyn = false;
    // Each level is checked before the next is entered, since the client may omit or mistype any
    // of them. Only a boolean true at workspace.didChangeWatchedFiles.dynamicRegistration switches
    // the flag on; the string "true" leaves it off.
    if (params.capabilities.is_object()) {
      auto ws = params.capabilities.find("workspace");
      if (ws != params.capabilities.end() && ws->is_object()) {
        auto w = ws->find("didChangeWatchedFiles");
        if (w != ws->end() && w->is_object()) {
          auto d = w->find("dynamicRegistration");
          dyn = d != w->end() && d->is_boolean() && d->get<bool>();
        }
      }
    }
    clientSupportsWatchedFiles_ = dyn;
    if (IsDevEnvironment(published->corvelEnvironment)) {
      core::log::SetLevel(core::log::Level::Debug);
      core::log::Info("log level set to DEBUG", {{"environment", published->corvelEnvironment}});
    } else {
      core::log::SetLevel(core::log::Level::Info);
    }
  }
  if (auto s = catalogue_->EnsureStore(req.context); !s) return Failed(s.error());
  std::string folders;
  for (const auto& f : *GetWorkspaceFolders()) folders += (folders.empty() ? "" : " ") + f.uri;
  core::log::Info("initialized", {{"workspace_folders", "[" + folders + "]"}});
  StartProfilingNonBlocking();
  // Set last. Until then the router turns away the other lifecycle methods, and a failure in an
  // earlier step leaves the flag clear, so the client may send `initialize` again.
  router_.SetInitialized();
  return Ok(InitializeReply());
}

rpc::Outcome QuillmarHandler::initialized(rpc::Request& req) {
  if (!ClientSupportsWatchedFiles()) return Ok();
  // The pattern "**" matches every path. That is enough because the handler of the resulting
  // notifications drops the whole search index without looking at which file changed.
  Json params = {
      {"registrations", Json::array({{{"id", "workspace/didChangeWatchedFiles"},
                                      {"method", "workspace/didChangeWatchedFiles"},
                                      {"registerOptions", {{"watchers", Json::array({{{"globPattern", "**"}}})}}}}})}};
  // Waited for without a deadline; the answer and any error are ignored.
  const methods::RequestClient* client = methods::RequestClientOf(req.context);
  if (client && client->call) (void)client->call(core::WithoutCancel(req.context), "client/registerCapability", params);
  return Ok();
}

rpc::Outcome QuillmarHandler::workspaceDidChangeConfiguration(rpc::Request& req) {
  std::lock_guard lk(mx_);
  Json settings;
  if (req.params.is_object()) {
    auto it = req.params.find("settings");
    if (it != req.params.end()) settings = *it;
  }
  ConfigChange change;
  // Settings that are missing reach the decoder as null. A decoding failure returns before the
  // copy is made, so the published configuration is untouched.
  if (auto s = core::FromJson(settings, change); !s) return Failed(Error::Wrap(s.error(), "failed to decode Config"));
  // Starts from a copy of the current configuration, so the host, versions and session id given at
  // `initialize` survive. This relies on one having been published, which the router ensures by
  // refusing this method before `initialize` has succeeded.
  auto next = std::make_shared<Config>(*config());
  // The map is replaced, not merged: {"agentServers": {}} removes all entries, while leaving the
  // key out keeps them.
  if (change.agentServers) next->agentServers = *change.agentServers;
  if (change.engagementMetricsEnabled) next->engagementMetricsEnabled = *change.engagementMetricsEnabled;
  publishConfig(next);
  updateEngagementConfigLocked(*next);
  // Unlike in `initialize`, mx_ is still held here, so EnsureStore must be able to run under it.
  if (auto s = catalogue_->EnsureStore(req.context); !s) return Failed(s.error());
  return Ok();
}

rpc::Outcome QuillmarHandler::shutdown(rpc::Request&) {
  // Recorded before the cleanups run, so `exit` still reports success when one of them fails.
  receivedShutdown_.store(true);
  // A cleanup that returns an error or throws is logged and the next one still runs; the client
  // gets a plain success either way.
  for (auto& fn : cleanupFns_) {
    core::Status s;
    try {
      s = fn();
    } catch (...) {
      s = core::Fail(core::ErrFromPanicValue(std::current_exception()));
    }
    if (!s) core::log::Error("cleanup function errored", {{"err", s.error()}});
  }
  return Ok();
}

rpc::Outcome QuillmarHandler::exit(rpc::Request&) {
  // The protocol asks for exit code 0 when `shutdown` came first and 1 otherwise.
  exitProcess(receivedShutdown_.load() ? 0 : 1);
  return Ok();
}

std::string QuillmarHandler::ProfilingAddress() {
  std::lock_guard lk(profilingMu_);
  return profilingAddress_;
}

void QuillmarHandler::StartProfilingNonBlocking() {
  // A start that fails is logged and returns normally, so it counts as done and later calls do not
  // try again.
  std::call_once(profilingStarted_, [this] {
    core::WithRecover([this] {
      auto server = StartProfilingServer(profilingBasePort, *this);
      if (!server) {
        core::log::Error("failed to start pprof", {{"err", server.error()}});
        return;
      }
      {
        // Held only for the assignment and released before serving begins, so ProfilingAddress
        // never waits on the running server.
        std::lock_guard lk(profilingMu_);
        profilingAddress_ = (*server)->Address();
      }
      core::log::Info("pprof listening on", {{"addr", (*server)->Address()}});
      (*server)->Serve();
    });
  });
}

}  // namespace quillmar::handler
