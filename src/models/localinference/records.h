// Records of local inference that travel on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::models::localinference {

// Progress of one model download.
struct LocalInferenceDownloadState {
  // The wire type name is spelled out as a literal, "methods." plus the struct's name, and does
  // not follow the C++ namespace. Renaming the struct leaves this string as it was, so the two
  // have to be changed separately.
  static constexpr const char* kTypeName = "methods.LocalInferenceDownloadState";
  std::string modelId;
  std::string status;  // "resolving", "downloading", "completed", "failed", "cancelled"
  std::string currentFile;
  // Counts start at zero, and zero is also what they hold while nothing is known yet. A fraction
  // computed from completed and total has to check the total first, or it divides by zero.
  int64_t filesCompleted = 0;
  int64_t filesTotal = 0;
  // Byte figures are 64-bit because model files outgrow 32 bits: a 5 GiB download is 5368709120
  // bytes, while a signed 32-bit integer ends at 2147483647.
  int64_t bytesDownloaded = 0;
  int64_t bytesTotal = 0;
  int64_t bytesPerSecond = 0;
  int64_t etaSeconds = 0;
  std::string error;
  std::string errorCode;
  // The field table is what ties members to wire names. A member added to the struct without an
  // entry here still compiles but is absent from the table. The modelId and status entries carry
  // no OmitEmpty mark, unlike the progress figures and error texts.
  static auto Fields() {
    using S = LocalInferenceDownloadState;
    // Each entry pairs a name with a member pointer, so the table holds no record's data and one
    // table serves every instance. It is a static function with a deduced return type, so its body
    // must be visible wherever it is called.
    return std::make_tuple(core::Field("modelId", &S::modelId), core::Field("status", &S::status),
                           core::Field("currentFile", &S::currentFile).OmitEmpty(),
                           core::Field("filesCompleted", &S::filesCompleted).OmitEmpty(),
                           core::Field("filesTotal", &S::filesTotal).OmitEmpty(),
                           core::Field("bytesDownloaded", &S::bytesDownloaded).OmitEmpty(),
                           core::Field("bytesTotal", &S::bytesTotal).OmitEmpty(),
                           core::Field("bytesPerSecond", &S::bytesPerSecond).OmitEmpty(),
                           core::Field("etaSeconds", &S::etaSeconds).OmitEmpty(),
                           core::Field("error", &S::error).OmitEmpty(),
                           core::Field("errorCode", &S::errorCode).OmitEmpty());
  }
};

// Whether a model is likely to fit this machine's memory.
struct LocalInferenceRunEstimate {
  static constexpr const char* kTypeName = "methods.LocalInferenceRunEstimate";
  std::string confidence;  // "high", "medium", "low"
  std::string summary;
  // All figures here are plain bytes, not GiB: a machine with 16 GiB is written as 17179869184.
  // Text for people belongs in summary and details.
  int64_t estimatedMemoryBytes = 0;
  int64_t machineMemoryBytes = 0;
  int64_t weightBytes = 0;
  int64_t kvCacheBytes = 0;
  int64_t overheadBytes = 0;
  std::vector<std::string> details;
  static auto Fields() {
    using S = LocalInferenceRunEstimate;
    return std::make_tuple(core::Field("confidence", &S::confidence), core::Field("summary", &S::summary),
                           core::Field("estimatedMemoryBytes", &S::estimatedMemoryBytes).OmitEmpty(),
                           core::Field("machineMemoryBytes", &S::machineMemoryBytes).OmitEmpty(),
                           core::Field("weightBytes", &S::weightBytes).OmitEmpty(),
                           core::Field("kvCacheBytes", &S::kvCacheBytes).OmitEmpty(),
                           core::Field("overheadBytes", &S::overheadBytes).OmitEmpty(),
                           core::Field("details", &S::details).OmitEmpty());
  }
};

// One model of the catalogue, of the models folder or of a hub search.
struct LocalInferenceModel {
  static constexpr const char* kTypeName = "methods.LocalInferenceModel";
  // The id and the repository id are separate strings, and MatchesModelID accepts either, or the
  // last element of the repository id. For "quillmar/Tarsel-XS-2.1-NVFP4-mlx" that last element is
  // "Tarsel-XS-2.1-NVFP4-mlx".
  std::string id;
  std::string repoId;
  std::string name;
  std::string provider;
  std::string source;
  std::string sourceUrl;
  std::string avatarUrl;
  std::string family;
  std::string quantization;
  std::string parameterSize;
  std::string description;
  int64_t contextWindow = 0;
  bool recommended = false;
  // The wire name is "default", which is a C++ keyword and cannot name a member. The same holds
  // for isPrivate, sent as "private".
  bool isDefault = false;
  bool downloaded = false;
  bool gated = false;
  bool isPrivate = false;
  bool disabled = false;
  std::string localPath;
  int64_t installedBytes = 0;
  int64_t downloadBytes = 0;
  std::vector<std::string> tags;
  // Empty means there is no download record to show, which differs from a record of zeros: a
  // default-constructed one would have a blank status, outside the listed values. std::optional
  // needs a complete type, so both nested records must stay defined above this struct.
  std::optional<LocalInferenceDownloadState> download;
  std::optional<LocalInferenceRunEstimate> runEstimate;
  static auto Fields() {
    using S = LocalInferenceModel;
    // Among the booleans only downloaded goes without OmitEmpty; the other flags have it. Among
    // the strings, id, repoId, name and provider go without it.
    return std::make_tuple(
        core::Field("id", &S::id), core::Field("repoId", &S::repoId), core::Field("name", &S::name),
        core::Field("provider", &S::provider), core::Field("source", &S::source).OmitEmpty(),
        core::Field("sourceUrl", &S::sourceUrl).OmitEmpty(), core::Field("avatarUrl", &S::avatarUrl).OmitEmpty(),
        core::Field("family", &S::family).OmitEmpty(), core::Field("quantization", &S::quantization).OmitEmpty(),
        core::Field("parameterSize", &S::parameterSize).OmitEmpty(),
        core::Field("description", &S::description).OmitEmpty(),
        core::Field("contextWindow", &S::contextWindow).OmitEmpty(),
        core::Field("recommended", &S::recommended).OmitEmpty(), core::Field("default", &S::isDefault).OmitEmpty(),
        core::Field("downloaded", &S::downloaded), core::Field("gated", &S::gated).OmitEmpty(),
        core::Field("private", &S::isPrivate).OmitEmpty(), core::Field("disabled", &S::disabled).OmitEmpty(),
        core::Field("localPath", &S::localPath).OmitEmpty(),
        core::Field("installedBytes", &S::installedBytes).OmitEmpty(),
        core::Field("downloadBytes", &S::downloadBytes).OmitEmpty(), core::Field("tags", &S::tags).OmitEmpty(),
        core::Field("download", &S::download).OmitEmpty(), core::Field("runEstimate", &S::runEstimate).OmitEmpty());
  }
};

// The inference endpoint as the app shows it.
struct LocalInferenceRuntimeState {
  static constexpr const char* kTypeName = "methods.LocalInferenceRuntimeState";
  bool supported = false;
  // These words differ from the download statuses above, so the two status fields cannot share one
  // set of checks.
  std::string status;  // "stopped", "running", "external", "unavailable"
  std::string agentServer;
  std::string baseUrl;
  std::string defaultModelId;
  std::string unavailableReason;
  std::string loadedModelId;
  int64_t loadedMemoryBytes = 0;
  // Milliseconds here, but seconds in idleUnloadSeconds below. Convert before combining them: an
  // idle limit of 300 seconds is 300000 on this field's scale.
  int64_t lastActivityUnixMs = 0;
  int64_t idleUnloadSeconds = 0;
  static auto Fields() {
    using S = LocalInferenceRuntimeState;
    return std::make_tuple(core::Field("supported", &S::supported), core::Field("status", &S::status),
                           core::Field("agentServer", &S::agentServer), core::Field("baseUrl", &S::baseUrl).OmitEmpty(),
                           core::Field("defaultModelId", &S::defaultModelId).OmitEmpty(),
                           core::Field("unavailableReason", &S::unavailableReason).OmitEmpty(),
                           core::Field("loadedModelId", &S::loadedModelId).OmitEmpty(),
                           core::Field("loadedMemoryBytes", &S::loadedMemoryBytes).OmitEmpty(),
                           core::Field("lastActivityUnixMs", &S::lastActivityUnixMs).OmitEmpty(),
                           core::Field("idleUnloadSeconds", &S::idleUnloadSeconds).OmitEmpty());
  }
};

// The whole local inference state: the answer of every method but the search.
struct LocalInferenceState {
  static constexpr const char* kTypeName = "methods.LocalInferenceState";
  std::string modelsDirectory;
  std::vector<LocalInferenceModel> catalog;
  // The runtime state is held by value, so a state record always has one. Before it is filled in,
  // supported is false and status is blank.
  LocalInferenceRuntimeState runtime;
  std::vector<LocalInferenceDownloadState> downloads;
  static auto Fields() {
    using S = LocalInferenceState;
    // The catalog entry has no OmitEmpty mark while downloads has one.
    return std::make_tuple(core::Field("modelsDirectory", &S::modelsDirectory), core::Field("catalog", &S::catalog),
                           core::Field("runtime", &S::runtime), core::Field("downloads", &S::downloads).OmitEmpty());
  }
};

// No parameters, so the field table is an empty tuple. The struct still exists as its own type,
// distinct from the equally empty unload params, so each can carry its own type name.
struct LocalInferenceGetStateParams {
  static constexpr const char* kTypeName = "methods.LocalInferenceGetStateParams";
  static auto Fields() { return std::make_tuple(); }
};

struct LocalInferenceUnloadModelParams {
  static constexpr const char* kTypeName = "methods.LocalInferenceUnloadModelParams";
  static auto Fields() { return std::make_tuple(); }
};

// The params of the methods that name one model.
#define QUILLMAR_MODEL_ID_PARAMS(Name)                                                       \
  struct Name {                                                                              \
    static constexpr const char* kTypeName = "methods." #Name;                               \
    std::string modelId;                                                                     \
    static auto Fields() { return std::make_tuple(core::Field("modelId", &Name::modelId)); } \
  };
// The macro turns its argument into both the struct name and, by stringizing, the wire name: this
// line yields "methods.LocalInferenceSetDefaultModelParams" from two joined literals. The
// semicolon is inside the macro, so these lines end without one.
QUILLMAR_MODEL_ID_PARAMS(LocalInferenceSetDefaultModelParams)
QUILLMAR_MODEL_ID_PARAMS(LocalInferenceDownloadModelParams)
QUILLMAR_MODEL_ID_PARAMS(LocalInferenceCancelDownloadParams)
QUILLMAR_MODEL_ID_PARAMS(LocalInferenceDeleteModelParams)
#undef QUILLMAR_MODEL_ID_PARAMS

struct LocalInferenceSearchModelsParams {
  static constexpr const char* kTypeName = "methods.LocalInferenceSearchModelsParams";
  std::string query;
  static auto Fields() { return std::make_tuple(core::Field("query", &LocalInferenceSearchModelsParams::query)); }
};

// The answer of the search; "models" is null when there is no list.
struct LocalInferenceSearchModelsState {
  static constexpr const char* kTypeName = "methods.LocalInferenceSearchModelsState";
  // Three cases stay distinct: no value for no list, an empty vector for a list without models,
  // and a filled vector. Setting an empty vector where there is no list would change the answer.
  std::optional<std::vector<LocalInferenceModel>> models;
  static auto Fields() { return std::make_tuple(core::Field("models", &LocalInferenceSearchModelsState::models)); }
};

// "quillmar/localInference/didChange": the local inference state.
struct LocalInferenceDidChangeParams {
  static constexpr const char* kTypeName = "methods.LocalInferenceDidChangeParams";
  // This is a full copy of the state rather than a difference, so a receiver can replace what it
  // holds without merging.
  LocalInferenceState state;
  static auto Fields() { return std::make_tuple(core::Field("state", &LocalInferenceDidChangeParams::state)); }
};

}  // namespace quillmar::models::localinference

// These lines stand outside the namespace, hence the fully qualified names. There is one for each
// of the fourteen records above, including the four the params macro generates.
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceDownloadState);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceRunEstimate);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceModel);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceRuntimeState);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceState);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceGetStateParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceUnloadModelParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceSetDefaultModelParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceDownloadModelParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceCancelDownloadParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceDeleteModelParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceSearchModelsParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceSearchModelsState);
QUILLMAR_EXTERN_RECORD(quillmar::models::localinference::LocalInferenceDidChangeParams);
