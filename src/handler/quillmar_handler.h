// QuillmarHandler: the one central request handler. Every message of every
// client passes through it: the shutdown gate, a fresh request context with
// its origin and time limit, the in-flight table that cancellation reaches,
// dispatch to the method table or the lifecycle router, faults turned into
// errors, failure reports and one log record per message.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "core/context.h"
#include "handler/config.h"
#include "handler/lifecycle_router.h"
#include "handler/method.h"
#include "handler/openapi.h"
#include "lsp/lsptypes.h"
#include "lsp/overlay.h"
#include "lsp/protocol.h"
#include "remote/hub.h"
#include "rpc/server.h"

namespace quillmar::engagement {
class Client;
class Telemetry;
}  // namespace quillmar::engagement
namespace quillmar::nav {
class Server;
}  // namespace quillmar::nav

namespace quillmar::handler {

// A workspace folder as the app names it: {uri, name}.
using WorkspaceFolder = protocol::WorkspaceFolder;
using WorkspaceFolders = std::vector<WorkspaceFolder>;

// The word sent as the component of errors reported from the request path.
inline constexpr const char* kHelperComponent = "helper";

// At most this many cancellations of requests never seen are remembered,
// holding at most this many bytes of ids; a cancellation naming a longer id
// than kMaxTombstoneIdBytes leaves nothing behind.
inline constexpr size_t kMaxTombstones = 1024;
inline constexpr size_t kMaxTombstoneBytes = 1 << 20;
inline constexpr size_t kMaxTombstoneIdBytes = 4096;

class QuillmarHandler : public rpc::Handler {
 public:
  QuillmarHandler();
  ~QuillmarHandler() override;

  // Entry for the app's connections.
  rpc::Outcome Handle(rpc::Request& req) override;
  // Entry for phone connections.
  rpc::Outcome HandleRemote(const std::string& origin, rpc::Request& req);

  bool IsConcurrentMethod(const std::string& method);

  // Method table (filled while the handler is built; read-only afterwards).
  bool HasMethod(const std::string& method) const { return extensionHandlers_.count(method) > 0; }
  void SetMethod(const std::string& method, MethodHandler h) { extensionHandlers_[method] = std::move(h); }
  void MarkConcurrent(const std::string& method) { concurrentMethods_.insert(method); }
  void MarkNoDeadline(const std::string& method) { noDeadlineMethods_.insert(method); }

  LifecycleRouter& router() { return router_; }
  OpenAPIDoc& openAPI() { return openAPI_; }

  // The current configuration: a snapshot, replaced whole and atomically.
  std::shared_ptr<const Config> config() const { return std::atomic_load(&config_); }
  void publishConfig(std::shared_ptr<const Config> c) { std::atomic_store(&config_, std::move(c)); }
  // Whether typed requests are validated against their schemas.
  bool shouldValidate() const {
    auto c = config();
    return c && IsDevEnvironment(c->corvelEnvironment);
  }
  remote::Hub& hub() { return hub_; }
  bool ReceivedShutdown() const { return receivedShutdown_.load(); }
  void SetReceivedShutdown() { receivedShutdown_.store(true); }

  // Where failures are reported (the engagement client's CaptureError).
  using ErrorReporter = std::function<void(const std::string& component, const std::string& operation, const core::Error&)>;
  void SetErrorReporter(ErrorReporter r) { reportError_ = std::move(r); }

  // The workspace folders: a list that writers replace, never change.
  std::shared_ptr<const WorkspaceFolders> GetWorkspaceFolders();
  void SetWorkspaceFoldersLocked(std::shared_ptr<const WorkspaceFolders> f) { workspaceFolders_ = std::move(f); }
  // The central lock, for callers that change what it guards.
  std::mutex& centralLock() { return mx_; }

  // Feature servers and services built with the handler.
  nav::Server& navServer() { return *navServer_; }
  std::shared_ptr<engagement::Client> engagementClient() { return engagement_; }
  engagement::Telemetry& telemetry() { return *telemetry_; }

  // Lifecycle (the router's slots).
  rpc::Outcome initialize(rpc::Request& req);
  rpc::Outcome initialized(rpc::Request& req);
  rpc::Outcome workspaceDidChangeConfiguration(rpc::Request& req);
  rpc::Outcome shutdown(rpc::Request& req);
  rpc::Outcome exit(rpc::Request& req);
  // Opens and migrates the navigation database when none is open yet.
  core::Status ensureACPNavStore(const core::Context& ctx);
  // Ends the process (tests replace it).
  std::function<void(int)> exitProcess;
  // Appends a step to the clean-up list that `shutdown` runs.
  void AddCleanup(std::function<core::Status()> fn) { cleanupFns_.push_back(std::move(fn)); }
  bool ClientSupportsWatchedFiles();
  // The profiling server's address once it listens ("" before).
  std::string ProfilingAddress();
  // The first port the profiling server tries.
  int profilingBasePort = 49600;

  // Lifecycle-router slots of this layer.
  core::Status cancelRequest(const core::Json& params);
  void setTrace(const core::Json& params);
  void logTrace(const core::Json& params);
  // Runs and forgets the listeners of one operation.
  void Abort(const std::string& operationId);
  std::string TraceValue();
  // Requests in the in-flight table (tombstones not counted).
  size_t InFlightCount();
  // Tombstones held, and the bytes of their keys.
  std::pair<size_t, size_t> TombstoneUsage();

  // Time limits of request contexts.
  static constexpr std::chrono::seconds kConcurrentTimeout{30};
  static constexpr std::chrono::seconds kSerializedTimeout{5};

 protected:
  rpc::Outcome handleCore(rpc::Request& req, const std::string& origin);
  std::pair<core::Context, core::CancelFunc> newRequestContext(const std::string& method);
  // The table is keyed by connection and id: a cancellation only reaches
  // requests of its own connection.
  std::pair<std::function<void()>, bool> addInFlightRequest(const std::string& connection, const rpc::RequestID& id,
                                                            core::CancelFunc cancel);

  // The central lock.
  std::mutex mx_;

 private:
  struct CancelState {
    core::CancelFunc cancelInFlight;
    bool requested = false;
    uint64_t tombstone = 0;  // the tombstone's number in tombstoneOrder_
  };
  void complete(rpc::Request& req, rpc::Outcome& out, bool faulted, bool canceledByClient,
                std::chrono::steady_clock::time_point start);
  void AddTombstoneLocked(const std::string& key);
  core::Error cancelRequestOutcome(rpc::Request& r);
  core::Status cancelRequestOn(const std::string& connection, const core::Json& params);

  // Guards the in-flight table and its tombstones (apart from the central
  // lock, so that requests finishing never hold up the reader's concurrency
  // test).
  std::mutex inflightMu_;
  LifecycleRouter router_;
  OpenAPIDoc openAPI_{"quillmar helper", "0.1.0"};
  std::shared_ptr<const Config> config_ = std::make_shared<const Config>();
  std::unordered_map<std::string, CancelState> requestCancelByID_;
  std::deque<std::pair<std::string, uint64_t>> tombstoneOrder_;
  size_t tombstoneBytes_ = 0;
  uint64_t nextTombstone_ = 0;
  std::map<std::string, MethodHandler> extensionHandlers_;
  std::set<std::string> concurrentMethods_;
  std::set<std::string> noDeadlineMethods_;
  std::atomic<bool> receivedShutdown_{false};
  std::map<std::string, std::vector<std::function<void()>>> abortListeners_;
  std::string traceValue_;
  remote::Hub hub_;
  ErrorReporter reportError_;
  std::shared_ptr<const WorkspaceFolders> workspaceFolders_ = std::make_shared<const WorkspaceFolders>();
  bool clientSupportsWatchedFiles_ = false;
  std::vector<std::function<core::Status()>> cleanupFns_;
  std::unique_ptr<nav::Server> navServer_;
  std::shared_ptr<engagement::Client> engagement_;
  std::unique_ptr<engagement::Telemetry> telemetry_;
  std::once_flag pprofStarted_;
  std::mutex pprofMu_;
  std::string pprofAddress_;

  core::Status initializeConfiguration(const core::Json& params, const Config& current);
  void updateEngagementConfigLocked(const Config& cfg);
  void startPprofNonBlocking();

  // ---------------------------------------------------------------- open documents and workspace files
  // (defined in documents.cpp)
 public:
  // What the document layer tells file search: a document opened or closed,
  // or the file set changed. Installed while the handler is built, before
  // any message is served; nothing is told while none is installed.
  class FileSearchHooks {
   public:
    virtual ~FileSearchHooks() = default;
    virtual void DidOpen(const protocol::DocumentURI& uri) = 0;
    virtual void DidClose(const protocol::DocumentURI& uri) = 0;
    virtual void Invalidate() = 0;
  };
  void SetFileSearch(std::shared_ptr<FileSearchHooks> fs) { fileSearch_ = std::move(fs); }

  // "textDocument/didOpen", "textDocument/didChange", "textDocument/didClose".
  core::Result<core::Json> TextDocumentDidOpen(const core::Context& ctx, const protocol::DidOpenTextDocumentParams* params,
                                               rpc::Request& req);
  core::Result<core::Json> TextDocumentDidChange(const core::Context& ctx,
                                                 const protocol::DidChangeTextDocumentParams* params, rpc::Request& req);
  core::Result<core::Json> TextDocumentDidClose(const core::Context& ctx,
                                                const protocol::DidCloseTextDocumentParams* params, rpc::Request& req);
  // "workspace/didChangeWorkspaceFolders": removed folders (by "uri") leave
  // the list, added ones are appended; then file search is invalidated.
  core::Result<core::Json> WorkspaceDidChangeWorkspaceFolders(const core::Context& ctx,
                                                              const protocol::DidChangeWorkspaceFoldersParams* params,
                                                              rpc::Request& req);
  // The file notifications only invalidate file search.
  core::Result<core::Json> WorkspaceDidChangeWatchedFiles(const core::Context& ctx,
                                                          const protocol::DidChangeWatchedFilesParams* params,
                                                          rpc::Request& req);
  // Answers null and changes nothing.
  core::Result<core::Json> WorkspaceWillDeleteFiles(const core::Context& ctx, const lsptypes::DeleteFilesParams* params,
                                                    rpc::Request& req);
  core::Result<core::Json> WorkspaceDidDeleteFiles(const core::Context& ctx, const lsptypes::DeleteFilesParams* params,
                                                   rpc::Request& req);
  core::Result<core::Json> WorkspaceDidCreateFiles(const core::Context& ctx, const lsptypes::CreateFilesParams* params,
                                                   rpc::Request& req);
  core::Result<core::Json> WorkspaceDidRenameFiles(const core::Context& ctx, const lsptypes::RenameFilesParams* params,
                                                   rpc::Request& req);

  // The editor's text of an open document (its latest version), else the
  // file on disk; for a file that cannot be read, the failure of reading it.
  core::Result<std::string> ReadFile(const core::Context& ctx, const protocol::DocumentURI& uri);
  // The overlay of open documents over the file cache (one per handler).
  lsp::OverlayFS& cachedFS() { return *cachedFS_; }
  // Takes the lock of one document's URI (made on first use and kept) and
  // gives the function that releases it.
  std::function<void()> lockDoc(const std::string& uri);
  // The path of a "file://" URI; any other text unchanged. Fails for a file
  // URI that names no path.
  static core::Result<std::string> uriToPath(const std::string& uri);

 private:
  std::shared_ptr<lsp::OverlayFS> cachedFS_ = std::make_shared<lsp::OverlayFS>(std::make_shared<lsp::Cache>());
  std::map<std::string, std::mutex> docLocks_;  // guarded by mx_; entries are never removed
  std::shared_ptr<FileSearchHooks> fileSearch_;
  // ---------------------------------------------------------------- end of open documents and workspace files
};

// The text of the data of the JSON-RPC error in err's chain, if any.
std::pair<std::string, bool> jsonrpcErrorData(const core::Error& err);

}  // namespace quillmar::handler
