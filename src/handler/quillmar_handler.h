// QuillmarHandler: the composition root and the one request dispatcher.
// It builds every feature server once, giving each what it uses when it is
// built, lets each area register its rows of the method table, and runs the
// clean-up list at `shutdown`. Every message of every client passes through
// it: the shutdown gate, a fresh request context with its origin, client and
// time limit, the in-flight table that cancellation reaches, dispatch to the
// method table or the lifecycle router, faults turned into errors, failure
// reports and one log record per message.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "api/method.h"
#include "api/openapi.h"
#include "api/registry.h"
#include "core/context.h"
#include "engagement/event.h"
#include "handler/config.h"
#include "handler/lifecycle_router.h"
#include "lsp/protocol.h"
#include "lsp/workspace_folders.h"
#include "remote/hub.h"
#include "rpc/server.h"

namespace quillmar::engagement {
class Client;
class Telemetry;
}  // namespace quillmar::engagement
namespace quillmar::nav {
class Server;
}  // namespace quillmar::nav
namespace quillmar::lsp {
class DocumentServer;
}  // namespace quillmar::lsp
namespace quillmar::agents {
class ApprovalStore;
class Catalogue;
class Handler;
}  // namespace quillmar::agents

namespace quillmar::mcp {
class SecretsServer;
class QuillmarSecretStore;
class Server;
}  // namespace quillmar::mcp
namespace quillmar::workspace {
class Server;
}  // namespace quillmar::workspace
namespace quillmar::workspace::git {
class Server;
}  // namespace quillmar::workspace::git
namespace quillmar::remote {
class SessionLog;
class Manager;
class AccessServer;
}  // namespace quillmar::remote
namespace quillmar::agents {
class SessionEventSink;
}  // namespace quillmar::agents
namespace quillmar::models::localinference {
class Server;
}  // namespace quillmar::models::localinference
namespace quillmar::workspace::github {
class Server;
}  // namespace quillmar::workspace::github
namespace quillmar::models::voice {
class Server;
}  // namespace quillmar::models::voice

namespace quillmar::handler {

class AbortRegistry;

// Where failures are reported (the engagement client's CaptureError).
using ErrorReporter =
    std::function<void(const std::string& component, const std::string& operation, const core::Error&)>;

// A workspace folder as the app names it: {uri, name}.
using WorkspaceFolder = lsp::WorkspaceFolder;
using WorkspaceFolders = lsp::WorkspaceFolders;

// The word sent as the component of errors reported from the request path.
inline constexpr const char* kHelperComponent = "helper";

// At most this many cancellations of requests never seen are remembered,
// holding at most this many bytes of ids; a cancellation naming a longer id
// than kMaxTombstoneIdBytes leaves nothing behind.
inline constexpr size_t kMaxTombstones = 1024;
inline constexpr size_t kMaxTombstoneBytes = 1 << 20;
inline constexpr size_t kMaxTombstoneIdBytes = 4096;

// The params of "$/logTrace".
struct LogTraceParams {
  static constexpr const char* kTypeName = "protocol.LogTraceParams";
  std::string message;
  std::optional<std::string> verbose;
  static auto Fields() {
    return std::make_tuple(core::Field("message", &LogTraceParams::message),
                           core::Field("verbose", &LogTraceParams::verbose).OmitEmpty());
  }
};

class QuillmarHandler : public rpc::Handler, public engagement::EngagementRecorder {
 public:
  QuillmarHandler();
  ~QuillmarHandler() override;

  // Entry for the app's connections.
  rpc::Outcome Handle(rpc::Request& req) override;
  // What every request of one of the app's connections shares, built when
  // the connection starts: its origin, its client (notifications also fan
  // out through the hub) and its number as the hub's primary.
  std::optional<core::Context> ConnectionContext(const rpc::NotifyFunc& notify, const rpc::CallFunc& call) override;
  // Entry for phone connections.
  rpc::Outcome HandleRemote(const std::string& origin, rpc::Request& req);

  bool IsConcurrentMethod(const std::string& method);

  // The method table (filled while the handler is built; read-only afterwards).
  api::MethodTable& table() { return table_; }
  api::OpenAPIDoc& openAPI() { return table_.openAPI(); }
  LifecycleRouter& router() { return router_; }

  // The current configuration: a snapshot, replaced whole and atomically.
  std::shared_ptr<const Config> config() const { return config_.load(); }
  void publishConfig(std::shared_ptr<const Config> c) {
    validate_.store(c && IsDevEnvironment(c->corvelEnvironment), std::memory_order_relaxed);
    config_.store(std::move(c));
  }
  // Whether typed requests are validated against their schemas (asked by
  // every request: a flag kept with the configuration, not a load of it).
  bool shouldValidate() const { return validate_.load(std::memory_order_relaxed); }
  remote::Hub& hub() { return hub_; }
  bool ReceivedShutdown() const { return receivedShutdown_.load(); }
  void SetReceivedShutdown() { receivedShutdown_.store(true); }

  // Where failures are reported (the engagement client's CaptureError).
  void SetErrorReporter(ErrorReporter r) { reportError_ = std::move(r); }

  // The workspace folders: a list that writers replace, never change.
  std::shared_ptr<const WorkspaceFolders> GetWorkspaceFolders() const { return folders_->Get(); }
  lsp::WorkspaceFolderList& workspaceFolders() { return *folders_; }

  // The servers tests reach; the method table reaches the others.
  lsp::DocumentServer& documents() { return *documents_; }
  nav::Server& navServer() { return *navServer_; }
  agents::Catalogue& agentCatalogue() { return *catalogue_; }
  // The one approvals store: agents' requests that wait for the user. Every
  // change is announced to the app and every phone.
  const std::shared_ptr<agents::ApprovalStore>& approvals() { return approvals_; }
  // The proxy's engagement events, handed unchanged to engagement reporting.
  void RecordEngagement(const core::Context& ctx, const engagement::EngagementEvent& event) override;
  // The remote access server; null until the method table is filled, and
  // after it when its state folder or file could not be had (its methods
  // then answer -32011).
  remote::AccessServer* remoteAccess() { return remoteAccess_.get(); }

  // Lifecycle (the router's slots).
  rpc::Outcome initialize(rpc::Request& req);
  rpc::Outcome initialized(rpc::Request& req);
  rpc::Outcome workspaceDidChangeConfiguration(rpc::Request& req);
  rpc::Outcome shutdown(rpc::Request& req);
  rpc::Outcome exit(rpc::Request& req);
  // Ends the process (tests replace it).
  std::function<void(int)> exitProcess;
  // Appends a step to the clean-up list that `shutdown` runs.
  void AddCleanup(std::function<core::Status()> fn) { addCleanupStep("added", std::move(fn)); }
  // The names of the clean-up steps, in the order `shutdown` runs them.
  const std::vector<std::string>& CleanupSteps() const { return cleanupNames_; }
  bool ClientSupportsWatchedFiles();
  // The profiling server's address once it listens ("" before).
  std::string ProfilingAddress();
  // The first port the profiling server tries.
  int profilingBasePort = 49600;

  // Lifecycle-router slots of this layer.
  core::Status cancelRequest(const core::Json& params);
  void setTrace(const core::Json& params);
  void logTrace(const core::Json& params, const LogTraceParams& decoded);
  std::string TraceValue();
  // Requests in the in-flight table (tombstones not counted).
  size_t InFlightCount();
  // Tombstones held, and the bytes of their keys.
  std::pair<size_t, size_t> TombstoneUsage();

  // Time limits of request contexts.
  static constexpr std::chrono::seconds kConcurrentTimeout{30};
  static constexpr std::chrono::seconds kSerializedTimeout{5};

 protected:
  // base carries the request's origin and client.
  rpc::Outcome handleCore(rpc::Request& req, const core::Context& base);
  // The request's context: a child of base (whose values it keeps) with the
  // method's time limit.
  std::pair<core::Context, core::CancelFunc> newRequestContext(const std::string& method,
                                                               const core::Context& base = core::Context());
  // The table is keyed by connection and id: a cancellation only reaches
  // requests of its own connection. Returns the entry's key (removed when
  // the request is done) and whether the request had been canceled first
  // (cancel has then run, and the key holds the tombstone).
  std::pair<std::string, bool> addInFlightRequest(const std::string& connection, const rpc::RequestID& id,
                                                  const core::CancelFunc& cancel);
  void removeInFlightRequest(const std::string& key);

  // The central lock.
  std::mutex mx_;

 private:
  // Fills the table in its global order (method_table.cpp).
  friend core::Status RegisterMethods(QuillmarHandler& h);

  struct CancelState {
    core::CancelFunc cancelInFlight;
    bool requested = false;
    uint64_t tombstone = 0;  // the tombstone's number in tombstoneOrder_
  };
  void complete(rpc::Request& req, rpc::Outcome& out, bool faulted, bool canceledByClient,
                std::chrono::steady_clock::time_point start, bool quietLog);
  void AddTombstoneLocked(const std::string& key);
  core::Error cancelRequestOutcome(rpc::Request& r);
  core::Status cancelRequestOn(const std::string& connection, const core::Json& params);

  // Guards the in-flight table and its tombstones (apart from the central
  // lock, so that requests finishing never hold up the reader's concurrency
  // test).
  std::mutex inflightMu_;
  LifecycleRouter router_;
  api::MethodTable table_;
  std::atomic<std::shared_ptr<const Config>> config_{std::make_shared<const Config>()};
  std::atomic<bool> validate_{false};  // shouldValidate() of config_
  std::unordered_map<std::string, CancelState> requestCancelByID_;
  std::deque<std::pair<std::string, uint64_t>> tombstoneOrder_;
  size_t tombstoneBytes_ = 0;
  uint64_t nextTombstone_ = 0;
  std::atomic<bool> receivedShutdown_{false};
  // The number of the next of the app's connections (from 1).
  std::atomic<uint64_t> nextConnection_{1};
  std::string traceValue_;
  remote::Hub hub_;
  ErrorReporter reportError_;
  std::shared_ptr<lsp::WorkspaceFolderList> folders_ = std::make_shared<lsp::WorkspaceFolderList>();
  std::shared_ptr<AbortRegistry> aborts_;
  bool clientSupportsWatchedFiles_ = false;
  std::vector<std::function<core::Status()>> cleanupFns_;
  std::vector<std::string> cleanupNames_;  // one per entry of cleanupFns_
  std::unique_ptr<lsp::DocumentServer> documents_;
  std::unique_ptr<nav::Server> navServer_;
  // After the navigation server, whose store it uses.
  std::unique_ptr<agents::Catalogue> catalogue_;
  std::shared_ptr<workspace::Server> fileSearch_;
  // Not on the clean-up list: open diff sessions outlive shut-down.
  std::unique_ptr<workspace::git::Server> gitServer_;
  std::unique_ptr<models::localinference::Server> localInference_;
  std::function<void()> stopModelsWatcher_;
  std::shared_ptr<engagement::Client> engagement_;
  std::unique_ptr<engagement::Telemetry> telemetry_;
  std::shared_ptr<agents::ApprovalStore> approvals_;
  std::unique_ptr<mcp::SecretsServer> secrets_;
  std::shared_ptr<mcp::QuillmarSecretStore> githubSecretStore_;
  std::unique_ptr<workspace::github::Server> githubServer_;
  // Shared with local inference's Hugging Face token hooks.
  std::shared_ptr<mcp::Server> mcpServers_;
  std::unique_ptr<remote::SessionLog> sessionLog_;
  std::unique_ptr<agents::SessionEventSink> sessionEvents_;
  std::unique_ptr<remote::Manager> terminals_;
  std::function<core::Status()> stopConnectorWatch_;
  std::unique_ptr<models::voice::Server> voiceInput_;
  std::shared_ptr<remote::AccessServer> remoteAccess_;
  // After the servers it reaches, so it is destroyed (its agents stopped)
  // first.
  std::unique_ptr<agents::Handler> proxy_;
  std::once_flag profilingStarted_;
  std::mutex profilingMu_;
  std::string profilingAddress_;

  void updateEngagementConfigLocked(const Config& cfg);
  void StartProfilingNonBlocking();
  bool remoteAccessSetUp_ = false;
  // Creates the remote access server (once) and starts it in the background
  // when its stored auto-start flag is set. The method table calls it after
  // the other methods are registered, just before the remote access rows.
  void SetupRemoteAccess();
  void addCleanupStep(std::string name, std::function<core::Status()> fn);
};

// The text of the data of the JSON-RPC error in err's chain, if any.
std::pair<std::string, bool> jsonrpcErrorData(const core::Error& err);

}  // namespace quillmar::handler

QUILLMAR_EXTERN_RECORD(quillmar::handler::LogTraceParams);
