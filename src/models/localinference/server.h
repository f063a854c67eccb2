// The local inference Server: one per process. It answers the seven
// "quillmar/localInference/" methods, keeps the download jobs and their
// progress records, the user's default model ("local-inference.json"), the
// notify function of the client that called last, and the endpoint of the
// agent server "local".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "models/localinference/localinference.h"
#include "models/util.h"
#include "net/http_client.h"

namespace quillmar::models::localinference {

// A running sidecar process serving the OpenAI-compatible endpoint.
struct ManagedSidecar {
  std::optional<core::Process> process;  // may be absent
  std::string baseURL;                   // no trailing slash
  std::string apiKey;
  int port = 0;
  std::string modelsDirectory;
  std::shared_ptr<Signal> done = std::make_shared<Signal>();  // the process has exited
  std::atomic<bool> expectedExit{false};
  std::shared_ptr<const SidecarResidency> residency;  // guarded by the Server's lock

  // Closes standard input once; every caller gets the first close's result.
  core::Status CloseStdin();

 private:
  std::once_flag stdinOnce_;
  core::Error stdinErr_;
};

// Watches a started process and raises sidecar->done when it exits.
void WatchSidecarExit(const std::shared_ptr<ManagedSidecar>& sidecar);

class Server {
 public:
  using TokenSource = std::function<std::string(const core::Context&)>;
  using TokenInvalidator = std::function<core::Status(const core::Context&)>;
  using ErrorReporter = std::function<void(const std::string& kind, const core::Error&)>;
  using Notifier = std::function<core::Status(const core::Context&, const LocalInferenceDidChangeParams&)>;

  struct Options {
    std::string configPath = {};
    std::shared_ptr<net::HTTPClient> httpClient = {};  // empty: the hub clients of this server
    std::string hfBaseURL = {};
    bool fetchRemoteMetadata = true;
    std::chrono::steady_clock::duration probeTimeout = {};
    std::function<std::chrono::steady_clock::time_point()> clock = {};  // empty: steady_clock::now
    // Model hub requests without a token in the environment use this one
    // ("" or empty: none); a token the hub rejects is handed to the
    // invalidator.
    TokenSource huggingFaceToken = {};
    TokenInvalidator invalidateHuggingFaceToken = {};
    ErrorReporter reportError = {};
  };
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The methods; ctx carries the calling client.
  core::Result<LocalInferenceState> GetState(const core::Context& ctx);
  core::Result<LocalInferenceState> SetDefaultModel(const core::Context& ctx,
                                                    const LocalInferenceSetDefaultModelParams& p);
  core::Result<LocalInferenceSearchModelsState> SearchModels(const core::Context& ctx,
                                                             const LocalInferenceSearchModelsParams& p);
  core::Result<LocalInferenceState> DownloadModel(const core::Context& ctx, const LocalInferenceDownloadModelParams& p);
  core::Result<LocalInferenceState> CancelDownload(const core::Context& ctx,
                                                   const LocalInferenceCancelDownloadParams& p);
  core::Result<LocalInferenceState> DeleteModel(const core::Context& ctx, const LocalInferenceDeleteModelParams& p);
  core::Result<LocalInferenceState> UnloadModel(const core::Context& ctx);

  // Polls the models folder every interval and announces changes made by
  // others; the returned function stops the watcher.
  std::function<void()> WatchModelsDirectory(std::chrono::steady_clock::duration interval);
  // Cancels every running download (without waiting) and stops the sidecar.
  core::Status Close();

  // The agent server proxy's providers for the agent server "local".
  core::Result<std::optional<std::map<std::string, std::string>>> AgentServerEnv(const core::Context& ctx,
                                                                                 const std::string& name);
  core::Result<bool> AgentServerReady(const core::Context& ctx, const std::string& name);

  // Pieces the other operations share (public for tests).
  core::Result<std::string> LoadConfig();
  core::Status SaveConfig(const std::string& modelID);
  // The lock beside the configuration file, held by each read-change-write
  // of it (another helper may share the file).
  core::Result<core::FileLock> LockConfig();
  std::string DefaultModelID(const std::string& configured);
  core::Result<LocalInferenceState> StateWithMetadataFetch(const core::Context& ctx, bool fetch);
  core::Result<LocalInferenceState> NotifyState(const core::Context& ctx, const core::Context* client);
  void NotifyStateBestEffort();
  LocalInferenceRuntimeState RuntimeState(const std::string& defaultID);
  std::vector<LocalInferenceDownloadState> DownloadStateSnapshots();
  bool AnyDownloadRunning();
  std::vector<LocalInferenceModel> DecorateCatalog(const core::Context& ctx, const std::string& modelsDir,
                                                   const std::string& defaultID, bool fetch,
                                                   const std::vector<LocalInferenceDownloadState>& records,
                                                   const MachineProfile& profile);
  void DecorateModelDownloadState(LocalInferenceModel& m, const std::string& modelsDir,
                                  const LocalInferenceDownloadState* record);
  std::vector<LocalInferenceModel> InstalledCustomModels(const std::string& modelsDir);
  std::optional<LocalInferenceModel> InstalledModelByID(const std::string& modelsDir, const std::string& id);
  int64_t CachedDirectorySize(const std::string& dir);
  void InvalidateDirectorySizes();

  // Hub client.
  enum class TokenKind { None = 0, Environment = 1, Connector = 2 };
  TokenKind SetHuggingFaceAuth(const core::Context& ctx, net::HTTPRequest& req);
  core::Result<std::vector<LocalInferenceModel>> SearchHuggingFaceModels(
      const core::Context& ctx, const std::string& query, const std::string& modelsDir, const std::string& defaultID,
      const std::vector<LocalInferenceDownloadState>& records);
  core::Result<LocalInferenceModel> FetchHuggingFaceModel(const core::Context& ctx, const std::string& repoID,
                                                          const std::string& modelsDir, const std::string& defaultID);
  core::Result<std::vector<HubFile>> FetchMatchingFiles(const core::Context& ctx, const std::string& repoID);
  std::pair<int64_t, bool> CachedDownloadBytes(const core::Context& ctx, const std::string& repoID);
  void EnrichModelDownloadBytes(const core::Context& ctx, std::vector<LocalInferenceModel>& models);
  void EnrichModelDownloadBytesFromCache(std::vector<LocalInferenceModel>& models);

  // Endpoint pieces.
  void InstallSidecarForTest(std::shared_ptr<ManagedSidecar> s);
  bool RefreshResidency(const core::Context& ctx, const std::shared_ptr<ManagedSidecar>& s);
  core::Result<std::shared_ptr<ManagedSidecar>> EnsureSidecar(const core::Context& ctx, const std::string& configured);
  core::Status ShutdownSidecar(const std::shared_ptr<ManagedSidecar>& s);
  void StopSidecar(const std::shared_ptr<ManagedSidecar>& s);
  core::Status ProbeSidecar(const core::Context& ctx, const std::string& baseURL, const std::string& apiKey);

 private:
  struct DownloadJob {
    std::string modelID;
    core::CancelFunc cancel;
    std::shared_ptr<Signal> done = std::make_shared<Signal>();
    std::optional<std::chrono::steady_clock::time_point> progressStartedAt;
    int64_t progressStartedBytes = 0;
  };
  struct SizeEntry {
    int64_t bytes = 0;
    bool available = false;
    std::chrono::steady_clock::time_point expiresAt;
  };

  void RememberClient(const core::Context& client);
  core::Status NotifyDidChange(const core::Context& ctx, const LocalInferenceState& state);
  core::Result<LocalInferenceModel> ResolveDownloadModel(const core::Context& ctx, const std::string& id,
                                                         const std::string& modelsDir);
  void RunDownload(const core::Context& ctx, std::shared_ptr<DownloadJob> job, const std::string& modelsDir,
                   const LocalInferenceModel& model);
  core::Status DownloadModelFiles(const core::Context& ctx, const std::shared_ptr<DownloadJob>& job,
                                  const std::string& modelDir, const std::string& marker,
                                  const LocalInferenceModel& model);
  core::Status DownloadFile(const core::Context& ctx, const std::string& repoID, const HubFile& file,
                            int64_t bytesBefore, const std::string& destination, int64_t total,
                            const std::shared_ptr<DownloadJob>& job);
  void UpdateDownloadState(const std::shared_ptr<DownloadJob>& job,
                           const std::function<void(LocalInferenceDownloadState&, DownloadJob&)>& change);
  // Sets the bytes so far and the speed and time left they give against the
  // job's progress baseline.
  static void SetByteProgress(LocalInferenceDownloadState& s, const DownloadJob& j, int64_t downloaded, int64_t total,
                              std::chrono::steady_clock::time_point now);
  void ClearDownloadStateForModel(const LocalInferenceModel& m);
  core::Result<std::string> HuggingFaceURL(const std::string& path, const std::map<std::string, std::string>& query);
  // Sends a hub request with authorisation and the one retry without it.
  core::Result<net::HTTPResponse> HubGet(const core::Context& ctx, net::HTTPRequest req,
                                         const std::vector<int>& retryOn, bool fileClient, bool* retryFailed = nullptr);
  void InvalidateConnectorToken(const core::Context& ctx);
  core::Result<core::Json> HubJSON(const core::Context& ctx, const std::string& url, const std::vector<int>& retryOn,
                                   int& status, const std::string& transportPrefix, const std::string& retryPrefix,
                                   const std::string& decodePrefix);
  std::chrono::steady_clock::duration ProbeDeadline() const;
  std::chrono::steady_clock::time_point Now() const;
  std::shared_ptr<net::HTTPClient> JsonClient() const;
  std::shared_ptr<net::HTTPClient> FileClient() const;

  Options opts_;
  std::shared_ptr<net::HTTPClient> jsonClient_, fileClient_;

  std::mutex mu_;
  std::shared_ptr<ManagedSidecar> sidecar_;
  std::map<std::string, std::shared_ptr<DownloadJob>> downloadJobs_;
  std::map<std::string, LocalInferenceDownloadState> downloadStates_;
  Notifier notify_;
  std::vector<std::chrono::steady_clock::time_point> respawnHistory_;

  std::mutex metadataMu_;
  std::map<std::string, SizeEntry> metadataCache_;
  std::mutex dirSizeMu_;
  std::map<std::string, std::pair<int64_t, std::chrono::steady_clock::time_point>> dirSizeCache_;
};

}  // namespace quillmar::models::localinference
