// Records of the central handler's own small methods.
#pragma once

#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::handler {

struct HelloIn {
  static constexpr const char* kTypeName = "methods.HelloIn";
  std::string ping;
  static auto Fields() { return std::make_tuple(core::Field("ping", &HelloIn::ping).MaxLength(128)); }
};

struct HelloOut {
  static constexpr const char* kTypeName = "methods.HelloOut";
  std::string pong;
  static auto Fields() { return std::make_tuple(core::Field("pong", &HelloOut::pong)); }
};

struct AbortParams {
  static constexpr const char* kTypeName = "methods.AbortParams";
  std::string operationId;
  static auto Fields() {
    return std::make_tuple(core::Field("operationId", &AbortParams::operationId)
                               .Doc("an identifier that can be used to halt an operation"));
  }
};

// An empty tuple from Fields() still gives the method a record type to use as its Out.
struct AbortOutput {
  static constexpr const char* kTypeName = "methods.AbortOutput";
  static auto Fields() { return std::tuple<>(); }
};

// Having no fields doesn't make the params optional: ParseParams in registry.cpp fails a request
// that has none. JSON null does pass, and the handler then gets a null pointer instead of an empty
// record.
struct RuntimeFilesParams {
  static constexpr const char* kTypeName = "methods.RuntimeFilesParams";
  static auto Fields() { return std::tuple<>(); }
};

// Describes one file; RuntimeFilesOutput holds the list. The key's Enum names a single value, so a
// second kind of file must be added there too. Only placeholder is marked OmitEmpty, so a false
// fileExists isn't dropped as empty.
struct RuntimeFiles {
  static constexpr const char* kTypeName = "methods.RuntimeFiles";
  std::string key;
  std::string path;
  bool fileExists = false;
  std::string placeholder;
  static auto Fields() {
    return std::make_tuple(core::Field("key", &RuntimeFiles::key).Enum("user_settings_yaml"),
                           core::Field("path", &RuntimeFiles::path),
                           core::Field("fileExists", &RuntimeFiles::fileExists),
                           core::Field("placeholder", &RuntimeFiles::placeholder).OmitEmpty());
  }
};

struct RuntimeFilesOutput {
  static constexpr const char* kTypeName = "methods.RuntimeFilesOutput";
  std::vector<RuntimeFiles> files;
  static auto Fields() { return std::make_tuple(core::Field("files", &RuntimeFilesOutput::files)); }
};

struct GetUserConfigParams {
  static constexpr const char* kTypeName = "methods.GetUserConfigParams";
  static auto Fields() { return std::tuple<>(); }
};

// sandboxConfig is raw JSON, so its inner shape isn't described by this record.
struct GetUserConfigOutput {
  static constexpr const char* kTypeName = "methods.GetUserConfigOutput";
  std::vector<std::string> settingsFilePaths;
  core::Json sandboxConfig;
  static auto Fields() {
    return std::make_tuple(core::Field("settingsFilePaths", &GetUserConfigOutput::settingsFilePaths)
                               .Doc("location of all user settings files"),
                           core::Field("sandboxConfig", &GetUserConfigOutput::sandboxConfig)
                               .OmitEmpty()
                               .Doc("the current sandbox configuration"));
  }
};

}  // namespace quillmar::handler

// These lines stand outside the namespace, hence the full names; each record above has one.
QUILLMAR_EXTERN_RECORD(quillmar::handler::HelloIn);
QUILLMAR_EXTERN_RECORD(quillmar::handler::HelloOut);
QUILLMAR_EXTERN_RECORD(quillmar::handler::AbortParams);
QUILLMAR_EXTERN_RECORD(quillmar::handler::AbortOutput);
QUILLMAR_EXTERN_RECORD(quillmar::handler::RuntimeFilesParams);
QUILLMAR_EXTERN_RECORD(quillmar::handler::RuntimeFiles);
QUILLMAR_EXTERN_RECORD(quillmar::handler::RuntimeFilesOutput);
QUILLMAR_EXTERN_RECORD(quillmar::handler::GetUserConfigParams);
QUILLMAR_EXTERN_RECORD(quillmar::handler::GetUserConfigOutput);
