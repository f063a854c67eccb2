// Voice input: the catalogue of Whisper models, the selected model and its
// settings file, the checked model download, the whisper-server child the
// helper starts, reuses and stops, and transcription through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "models/voice/records.h"
#include "net/http_client.h"

namespace quillmar::models::voice {

// The public model hub and the account under which the whisper.cpp project
// publishes its ggml model files.
inline constexpr const char* kHubBaseURL = "https://huggingface.co";
inline constexpr const char* kHubModelAccount = "ggerganov";
// The pinned revision of that repository the catalogue's digests describe.
inline constexpr const char* kModelRevision = "5359861c739e955e79d9a303bcbc70fb988958b1";
inline constexpr const char* kDefaultModelID = "base";

inline constexpr int64_t kMaxAudioBytes = 50331648;          // 48 MiB decoded
inline constexpr size_t kMaxReplyBytes = 4194304;            // 4 MiB of a reply are read
inline constexpr size_t kMaxOutputLineBytes = 65536;         // of a whisper-server output line
inline constexpr int64_t kMirrorDownloadLimit = 4294967296;  // 4 GiB from a mirror
inline constexpr size_t kDownloadBufferBytes = 131072;       // 128 KiB

inline constexpr const char* kNotFoundReason =
    "whisper-server (whisper.cpp) was not found; install it with `brew install whisper-cpp` or set "
    "QUILLMAR_WHISPER_SERVER to the binary";

struct CatalogEntry {
  std::string id;
  std::string name;
  bool multilingual = false;
  bool recommended = false;
  int64_t downloadBytes = 0;
  std::string sha256;
};

// The four published models, in catalogue order.
const std::vector<CatalogEntry>& DefaultCatalog();

// The decoded audio of a transcription request: base64, bare or after the
// first "," of a text starting with "data:".
core::Result<std::string> DecodeAudio(std::string_view text);
// Drops bracketed and parenthesised annotations and music notes, and joins
// the words with single spaces.
std::string NormalizeTranscript(std::string_view text);

// Speed and remaining time of a download. total 0 means unknown.
struct ProgressFigures {
  int64_t bytesPerSecond = 0;
  int64_t etaSeconds = 0;
};
ProgressFigures DownloadProgressFigures(int64_t bytes, int64_t total, double elapsedSeconds);

// QUILLMAR_VOICE_INPUT_HF_BASE_URL, trimmed, trailing "/" removed; "" when
// no mirror is set.
std::string UsingModelMirror();
// Where the model file id is fetched from: the mirror when set, else hubBase.
std::string ModelDownloadURL(const std::string& id, const std::string& hubBase = kHubBaseURL);

// Where whisper-server is looked for, first hit wins: the explicit path
// (QUILLMAR_WHISPER_SERVER), the candidates in the helper's own folder, then
// "whisper-server" on the search path. The working directory and its parents
// are never searched: a repository the helper runs in must not be able to
// plant a program that transcription would then run.
struct ProgramSearch {
  std::string explicitPath;
  std::string executableDir;  // "" when unknown
  std::string pathList;
};
ProgramSearch ProgramSearchFromEnvironment();
std::optional<std::string> FindWhisperServer(const ProgramSearch& search);

// The models folder: QUILLMAR_VOICE_INPUT_MODELS_DIR, else "models/whisper"
// in the helper's configuration folder; absolute and cleaned.
std::string DefaultModelsDirectory();

struct ManagedWhisperServer;
struct DownloadJob;

using ErrorReporter = std::function<void(const std::string& operation, const core::Error& err)>;

struct ServerOptions {
  std::string configPath;
  // Transcription requests; null: a client without time or body limit.
  std::shared_ptr<net::HTTPClient> httpClient;
  // Tests shorten or replace these.
  std::string hubBaseURL = kHubBaseURL;
  std::vector<CatalogEntry> catalog = DefaultCatalog();
  std::chrono::milliseconds readinessLimit{60000};
  std::chrono::milliseconds readinessInterval{200};
  // Where failures of downloads and of the speech server are reported.
  ErrorReporter reportError;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Cancels a running download and waits for its task; stops whisper-server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  core::Result<VoiceInputState> GetState(const core::Context& ctx, const VoiceInputGetStateParams* in);
  core::Result<VoiceInputState> SetModel(const core::Context& ctx, const VoiceInputSetModelParams* in);
  core::Result<VoiceInputState> DownloadModel(const core::Context& ctx, const VoiceInputDownloadModelParams* in);
  core::Result<VoiceInputState> CancelDownload(const core::Context& ctx, const VoiceInputCancelDownloadParams* in);
  core::Result<VoiceInputState> DeleteModel(const core::Context& ctx, const VoiceInputDeleteModelParams* in);
  core::Result<VoiceInputTranscribeResult> Transcribe(const core::Context& ctx, const VoiceInputTranscribeParams* in);

  // Cancels a running download (without waiting for it) and stops the
  // running whisper-server; returns the stop error.
  core::Status Close();

  // Waits until the current download, if any, has finished (tests).
  core::Status WaitForDownload(const core::Context& ctx);
  // The pid of the current whisper-server, 0 when none (tests).
  pid_t SidecarPid();

 private:
  core::Result<VoiceInputState> State();
  std::vector<VoiceInputModel> Models(const std::string& folder, const std::string& selected);
  core::Result<std::string> LoadConfig();
  core::Status SaveConfig(const std::string& id);
  core::Result<std::string> SelectedModelID();
  const CatalogEntry* Find(const std::string& id) const;
  void ReportError(const std::string& operation, const core::Error& err);

  void RunDownload(std::shared_ptr<DownloadJob> job, std::string folder, CatalogEntry entry);
  core::Status DownloadModelFile(const core::Context& ctx, const std::string& folder, const CatalogEntry& entry);
  void UpdateDownloadState(const std::string& id, const std::function<void(VoiceInputDownloadState&)>& change);

  core::Result<std::shared_ptr<ManagedWhisperServer>> EnsureSidecar(const core::Context& ctx,
                                                                    const std::string& modelPath);
  core::Status WaitForSidecarReady(const core::Context& ctx, const std::shared_ptr<ManagedWhisperServer>& s);
  void WaitSidecar(std::shared_ptr<ManagedWhisperServer> s);
  void StopSidecar(const std::shared_ptr<ManagedWhisperServer>& s);
  // Posts req (its multipart form and Content-Type) to whisper-server.
  core::Result<std::string> TranscribeRequest(const core::Context& ctx, const std::string& baseURL,
                                              net::HTTPRequest req);

  ServerOptions opts_;
  std::mutex mu_;
  std::shared_ptr<ManagedWhisperServer> sidecar_;
  std::shared_ptr<DownloadJob> downloadJob_;
  std::optional<VoiceInputDownloadState> downloadState_;
  // Exit watchers still running; the destructor waits for them.
  int watchers_ = 0;
  std::condition_variable watchersDone_;
};

// Stops a whisper-server: interrupt, up to 2 s for it to end, then kill.
core::Status ShutdownSidecar(const std::shared_ptr<ManagedWhisperServer>& s);

}  // namespace quillmar::models::voice
