// Local inference: the models the app can run on this machine, the hub they
// come from, their downloads, and the endpoint the agent server "local"
// talks to. The pure pieces (names, estimates, addresses, paths) are free
// functions here so that they can be tested alone; the Server in server.h
// holds the state.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "models/localinference/records.h"

namespace quillmar::models::localinference {

// The first catalogue row: the default model when none is chosen.
inline constexpr const char* kFallbackModelID = "quillmar/Tarsel-XS-2.1-NVFP4-mlx";
inline constexpr const char* kPublicHubURL = "https://huggingface.co";
inline constexpr const char* kMarkerName = ".quillmar-download-in-progress";
inline constexpr const char* kManifestName = ".quillmar-local-model.json";
inline constexpr const char* kUnsupportedReason = "local MLX inference requires an Apple Silicon Mac";

// The hub refuses a model's metadata or files until its terms are accepted.
const core::Error& ErrGatedModel();

// ---------------------------------------------------------------- file system
// Every call below refuses a path holding a NUL byte with EINVAL, as the
// system would never see the whole path.

// stat (follow) or lstat; 0 or the errno.
int StatPath(const std::string& path, struct stat* st, bool follow);
bool FileExists(const std::string& path);           // exists (links followed) and is not a directory
bool DirectoryExists(const std::string& path);      // a directory (links followed)
int64_t ExistingFileSize(const std::string& path);  // -1 when missing or a directory
// Names in dir (not "." and ".."), sorted; empty when it cannot be listed.
std::vector<std::string> ListNames(const std::string& dir);
// dir's entries, then its subfolders' entries, whose names match the glob
// patterns (fnmatch, dot names included): "a/b" pairs for two levels.
std::vector<std::string> Glob1(const std::string& dir, const std::string& pattern);
std::vector<std::string> Glob2(const std::string& dir, const std::string& pattern1, const std::string& pattern2);
// Sum of the sizes of everything below dir that is not a directory; links
// are counted as themselves and never followed.
int64_t DirectorySize(const std::string& dir);
// Removes dir and everything below it without following links.
core::Status RemoveAll(const std::string& dir);
std::string AbsPath(const std::string& p);  // against the working directory, cleaned
// The relative path from base to target (both cleaned absolute); nullopt
// when none exists.
std::optional<std::string> RelPath(const std::string& base, const std::string& target);
bool PathContained(const std::string& path, const std::string& base);
core::Status ExistingParentChainIsSafe(const std::string& base, const std::string& dir);
core::Result<std::string> DestinationPath(const std::string& modelDir, const std::string& repoPath);

// ---------------------------------------------------------------- hub names

std::optional<std::string> NormalizeHuggingFaceRepoID(std::string_view text);
std::optional<std::string> NormalizeRemoteFilePath(std::string_view path);
bool MatchesDownloadFilePattern(const std::string& baseName);
std::string HuggingFaceModelURL(const std::string& repoID);
std::string HuggingFaceAvatarURL(const std::string& repoID);
std::string HumanModelName(std::string_view name);
std::vector<std::string> CompactSearchTags(const std::vector<std::string>& tags);
std::string InferModelFamily(const core::Json& config, const std::vector<std::string>& tags, const std::string& name);
std::string InferQuantization(const std::string& repoID, const std::vector<std::string>& tags);
std::string InferParameterSizeFromText(const std::string& text);
std::string FormatParameterCount(int64_t count);
std::optional<int64_t> IntFromJSONValue(const core::Json& v);
int64_t InferContextWindow(const core::Json& config);
bool HuggingFaceGated(const core::Json& gated);
// Go's url.PathEscape (a path segment) and URL path escaping (whole path).
std::string EscapePathSegment(std::string_view s);
std::string EscapePath(std::string_view s);
// Go's url.QueryEscape.
std::string QueryEscape(std::string_view s);
// The base address with path appended to its path and query merged into
// its own (keys sorted); "invalid Hugging Face base URL: %w" on failure.
core::Result<std::string> HubURL(const std::string& base, const std::string& path,
                                 const std::map<std::string, std::string>& query);

// One model record as the hub sends it.
struct HubSibling {
  std::string rfilename;
  int64_t size = 0;
  int64_t lfsSize = 0;
};
struct HubModel {
  std::string id, modelId, author;
  std::vector<std::string> tags;
  bool isPrivate = false, disabled = false;
  core::Json gated;  // null when absent
  std::vector<HubSibling> siblings;
  core::Json config = core::Json::object();
  int64_t safetensorsTotal = 0;
  std::map<std::string, int64_t> safetensorsParameters;
};
core::Result<HubModel> DecodeHubModel(const core::Json& j);
std::optional<LocalInferenceModel> ModelFromHuggingFaceResult(const HubModel& r);
// A model known only by its repository id.
LocalInferenceModel InferredHuggingFaceModel(const std::string& repoID);

// One hub file a download needs.
struct HubFile {
  std::string path;
  int64_t size = 0;
};
// The download files of a file tree answer, in its order.
core::Result<std::vector<HubFile>> MatchingFilesFromTree(const core::Json& tree);

// ---------------------------------------------------------------- estimate

struct MachineProfile {
  bool supported = false;
  std::string os;
  std::string arch;
  int64_t memoryBytes = 0;
};
// This machine, described once per process.
const MachineProfile& CurrentMachineProfile();
LocalInferenceRunEstimate EstimateRunFit(const MachineProfile& profile, const LocalInferenceDownloadState* record,
                                         const LocalInferenceModel& model);
double EstimateParameterCount(const std::string& text);
double BytesPerParameter(const std::string& quantization);
int64_t EstimateWeightBytesFromParameters(const std::string& parameterSize, const std::string& quantization);
int64_t EstimateKVCacheBytes(int64_t contextWindow, double parameters);
std::string FormatBytesIEC(int64_t n);

// ---------------------------------------------------------------- catalogue and layout

std::vector<LocalInferenceModel> Catalog();
std::optional<LocalInferenceModel> CatalogModel(const std::string& id);
std::string ModelDirectory(const std::string& modelsDir, const std::string& repoID);
std::vector<std::string> CandidateModelPaths(const std::string& modelsDir, const std::string& repoID);
bool HasTokenizer(const std::string& dir);
bool HasSafetensors(const std::string& dir);
bool IsDownloadedModel(const std::string& dir);
core::Status WriteInstalledModelManifest(const std::string& modelDir, const LocalInferenceModel& model);
std::optional<LocalInferenceModel> ReadInstalledModelManifest(const std::string& path);
std::vector<std::string> InstalledManifestPaths(const std::string& modelsDir);
std::vector<std::string> PartialModelRepoIDs(const std::string& modelsDir);
std::optional<std::string> DirectoryRepoID(const std::string& modelsDir, const std::string& dir);
// The models folder: the environment's choice, else "models" in the
// program's folder; absolute and clean.
std::string DefaultModelsDirectory();
// Whether id names the model by its id, repository id or the repository
// id's last element.
bool MatchesModelID(const LocalInferenceModel& m, const std::string& id);

// ---------------------------------------------------------------- downloads

struct ProgressFigures {
  int64_t bytesPerSecond = 0;
  int64_t etaSeconds = 0;
};
ProgressFigures DownloadProgressMetrics(std::optional<std::chrono::steady_clock::time_point> startedAt,
                                        int64_t startedBytes, int64_t downloaded, int64_t total,
                                        std::chrono::steady_clock::time_point now);
// The resumable part of an earlier copy: (offset, validator), or (0, "").
std::pair<int64_t, std::string> ResumableDownloadOffset(const std::string& destination, int64_t expectedSize);
// The first byte of a "Content-Range: bytes a-b/n" value; nullopt when it
// does not read.
std::optional<int64_t> ContentRangeStart(const std::string& value);

// ---------------------------------------------------------------- endpoint

std::string NormalizeStandaloneBaseURL(std::string_view text);
struct SidecarResidency {
  std::string loadedModelID;
  int64_t memoryBytes = 0;
  std::chrono::system_clock::time_point lastActivity{};
  int64_t idleUnloadSeconds = 0;
};
bool ResidencyChanged(const SidecarResidency* before, const SidecarResidency& after);
bool ExecutableFileExists(const std::string& path);
struct SidecarProgram {
  std::string path;
  std::string launcherDir;  // always empty: launcher scripts are not searched
  bool isProgram = false;
  bool found = false;
};
// The sidecar program: QUILLMAR_MLX_SIDECAR, beside the helper's own
// executable, then PATH. Nothing under the working directory is searched.
SidecarProgram SidecarExecutablePath(const std::string& executablePath);
std::string SidecarInstallHint();

}  // namespace quillmar::models::localinference
