// Records of voice input that travel on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::models::voice {

// One model of the catalogue as the app sees it.
struct VoiceInputModel {
  std::string id;
  std::string name;
  bool multilingual = false;
  bool recommended = false;
  // Named isDefault because default is a C++ keyword; on the wire the field is "default".
  bool isDefault = false;
  // At most one model of the stock catalogue has this set, and none when the selected id is not in
  // the catalogue.
  bool selected = false;
  // Written even when false, whereas the flags marked OmitEmpty are left out, so a reader takes a
  // missing flag as false.
  bool downloaded = false;
  // The catalogue's size until the model is on disk, then the size of the file found there.
  int64_t downloadBytes = 0;
  // Set only together with downloaded.
  std::string localPath;
  static auto Fields() {
    return std::make_tuple(core::Field("id", &VoiceInputModel::id), core::Field("name", &VoiceInputModel::name),
                           core::Field("multilingual", &VoiceInputModel::multilingual).OmitEmpty(),
                           core::Field("recommended", &VoiceInputModel::recommended).OmitEmpty(),
                           core::Field("default", &VoiceInputModel::isDefault).OmitEmpty(),
                           core::Field("selected", &VoiceInputModel::selected).OmitEmpty(),
                           core::Field("downloaded", &VoiceInputModel::downloaded),
                           core::Field("downloadBytes", &VoiceInputModel::downloadBytes).OmitEmpty(),
                           core::Field("localPath", &VoiceInputModel::localPath).OmitEmpty());
  }
};

// Progress and outcome of the current or last model download. "status" is
// "downloading", "completed", "failed" or "cancelled".
struct VoiceInputDownloadState {
  // The model these figures belong to; the server compares it before each update.
  std::string modelId;
  std::string status;
  // Refreshed at intervals during the transfer and set to the exact count on success. After a
  // failure or cancel it keeps the last reported value.
  int64_t bytesDownloaded = 0;
  // Starts as the catalogue's size and is replaced by the length the server declares, if it
  // declares one above 0.
  int64_t bytesTotal = 0;
  // Average since the answer began, not the current speed; back to 0 when the download ends.
  int64_t bytesPerSecond = 0;
  // Whole seconds, rounded down; 0 can also mean that no estimate exists.
  int64_t etaSeconds = 0;
  // Filled only when status is "failed"; a cancel leaves it empty.
  std::string error;
  static auto Fields() {
    return std::make_tuple(core::Field("modelId", &VoiceInputDownloadState::modelId),
                           core::Field("status", &VoiceInputDownloadState::status),
                           core::Field("bytesDownloaded", &VoiceInputDownloadState::bytesDownloaded).OmitEmpty(),
                           core::Field("bytesTotal", &VoiceInputDownloadState::bytesTotal).OmitEmpty(),
                           core::Field("bytesPerSecond", &VoiceInputDownloadState::bytesPerSecond).OmitEmpty(),
                           core::Field("etaSeconds", &VoiceInputDownloadState::etaSeconds).OmitEmpty(),
                           core::Field("error", &VoiceInputDownloadState::error).OmitEmpty());
  }
};

// What every voice input method answers. "runtime" is "stopped", "running"
// or "unavailable".
struct VoiceInputState {
  // True when the whisper server program was found at the time of the request. It says nothing
  // about models.
  bool supported = false;
  std::string unavailableReason;
  // Needs both the program and a non-empty file for the selected model. With another model
  // downloaded it stays false.
  bool ready = false;
  std::string modelsDirectory;
  // Taken from the environment, else the settings file, else the built-in default. The first two
  // are not checked against the catalogue when the state is built.
  std::string selectedModelId;
  // One entry for each catalogue model, in catalogue order, downloaded or not.
  std::vector<VoiceInputModel> models;
  std::string runtime;
  // Empty until this server starts its first download. It then stays after the end, so a client
  // that asks late still learns the outcome.
  std::optional<VoiceInputDownloadState> download;
  static auto Fields() {
    return std::make_tuple(core::Field("supported", &VoiceInputState::supported),
                           core::Field("unavailableReason", &VoiceInputState::unavailableReason).OmitEmpty(),
                           core::Field("ready", &VoiceInputState::ready),
                           core::Field("modelsDirectory", &VoiceInputState::modelsDirectory),
                           core::Field("selectedModelId", &VoiceInputState::selectedModelId),
                           core::Field("models", &VoiceInputState::models),
                           core::Field("runtime", &VoiceInputState::runtime),
                           core::Field("download", &VoiceInputState::download).OmitEmpty());
  }
};

struct VoiceInputGetStateParams {
  static auto Fields() { return std::tuple<>(); }
};

struct VoiceInputSetModelParams {
  // Trimmed by the server, then refused unless the catalogue has it; an empty id is refused too.
  std::string modelId;
  static auto Fields() { return std::make_tuple(core::Field("modelId", &VoiceInputSetModelParams::modelId)); }
};

struct VoiceInputDownloadModelParams {
  // May be empty, which means the model currently selected.
  std::string modelId;
  static auto Fields() {
    return std::make_tuple(core::Field("modelId", &VoiceInputDownloadModelParams::modelId).OmitEmpty());
  }
};

// Its "modelId" is accepted and not used: the running download is cancelled.
struct VoiceInputCancelDownloadParams {
  std::string modelId;
  static auto Fields() {
    return std::make_tuple(core::Field("modelId", &VoiceInputCancelDownloadParams::modelId).OmitEmpty());
  }
};

struct VoiceInputDeleteModelParams {
  // Must be in the catalogue after trimming, because it becomes part of the path of the file to
  // remove. Unlike a download, an empty id does not fall back to the selected model.
  std::string modelId;
  static auto Fields() { return std::make_tuple(core::Field("modelId", &VoiceInputDeleteModelParams::modelId)); }
};

// "audio" is base64, bare or as a data URI; "mimeType" is accepted and not
// used.
struct VoiceInputTranscribeParams {
  core::TextRef audio;
  std::string mimeType;
  std::string language;
  static auto Fields() {
    return std::make_tuple(core::Field("audio", &VoiceInputTranscribeParams::audio),
                           core::Field("mimeType", &VoiceInputTranscribeParams::mimeType).OmitEmpty(),
                           core::Field("language", &VoiceInputTranscribeParams::language).OmitEmpty());
  }
};

struct VoiceInputTranscribeResult {
  std::string text;
  static auto Fields() { return std::make_tuple(core::Field("text", &VoiceInputTranscribeResult::text)); }
};

}  // namespace quillmar::models::voice

// Each line here has its counterpart in methods.cpp, where the record is instantiated.
QUILLMAR_EXTERN_RECORD(quillmar::models::voice::VoiceInputModel);
QUILLMAR_EXTERN_RECORD(quillmar::models::voice::VoiceInputDownloadState);
QUILLMAR_EXTERN_RECORD(quillmar::models::voice::VoiceInputState);
QUILLMAR_EXTERN_RECORD(quillmar::models::voice::VoiceInputGetStateParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::voice::VoiceInputSetModelParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::voice::VoiceInputDownloadModelParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::voice::VoiceInputCancelDownloadParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::voice::VoiceInputDeleteModelParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::voice::VoiceInputTranscribeParams);
QUILLMAR_EXTERN_RECORD(quillmar::models::voice::VoiceInputTranscribeResult);
