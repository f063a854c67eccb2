// Records of the central handler's own small methods.
#pragma once

#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::methods {

struct HelloIn {
  std::string ping;
  // The limit of 128 is attached to the request field only; pong in the answer carries none.
  static auto Fields() { return std::make_tuple(core::Field("ping", &HelloIn::ping).MaxLength(128)); }
};

struct HelloOut {
  std::string pong;
  static auto Fields() { return std::make_tuple(core::Field("pong", &HelloOut::pong)); }
};

struct AbortParams {
  std::string operationId;
  static auto Fields() {
    return std::make_tuple(core::Field("operationId", &AbortParams::operationId)
                               .Doc("an identifier that can be used to halt an operation"));
  }
};

struct AbortOutput {
  // There is nothing to report, so a successful answer is an object without fields.
  static auto Fields() { return std::tuple<>(); }
};

struct RuntimeFilesParams {
  static auto Fields() { return std::tuple<>(); }
};

struct RuntimeFiles {
  std::string key;
  std::string path;
  bool fileExists = false;
  std::string placeholder;
  static auto Fields() {
    // One key is listed. A further kind of runtime file needs its key added to this Enum as well
    // as an entry in the result.
    return std::make_tuple(core::Field("key", &RuntimeFiles::key).Enum("user_settings_yaml"),
                           core::Field("path", &RuntimeFiles::path),
                           core::Field("fileExists", &RuntimeFiles::fileExists),
                           core::Field("placeholder", &RuntimeFiles::placeholder).OmitEmpty());
  }
};

struct RuntimeFilesOutput {
  std::vector<RuntimeFiles> files;
  static auto Fields() { return std::make_tuple(core::Field("files", &RuntimeFilesOutput::files)); }
};

struct GetUserConfigParams {
  static auto Fields() { return std::tuple<>(); }
};

struct GetUserConfigOutput {
  std::vector<std::string> settingsFilePaths;
  core::Json sandboxConfig;
  // The paths key is written even for an empty list, while sandboxConfig is left out when empty,
  // so clients must treat its absence as normal.
  static auto Fields() {
    return std::make_tuple(
        core::Field("settingsFilePaths", &GetUserConfigOutput::settingsFilePaths)
            .Doc("location of all user settings files"),
        core::Field("sandboxConfig", &GetUserConfigOutput::sandboxConfig)
            .OmitEmpty()
            .Doc("the current sandbox configuration"));
  }
};

}  // namespace quillmar::methods
