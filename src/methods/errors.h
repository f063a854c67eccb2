// Application errors shared by every method: `QuillmarErrorCode`,
// `ErrorEntityType`, `JSONRPCError` and its structured data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace quillmar::methods {

using core::Json;

// Application error codes. Any other integer may be held too (for instance
// -32011); it is then not valid by the table.
struct QuillmarErrorCode {
  int64_t value = 0;

  static constexpr int64_t EntityNotFound = 1404;
  static constexpr int64_t Conflict = 1409;
  static constexpr int64_t EntityInvalid = 1422;
  static constexpr int64_t UserConfigInvalid = 1423;
  static constexpr int64_t InternalError = 1500;
  static constexpr int64_t AgentInstallFailed = 1502;

  // The name from the table, else "QuillmarErrorCode(%d)".
  std::string String() const;
  bool IsValid() const;
  static const std::map<std::string, int64_t>& NameTable();
  // The enumeration schema of the codes.
  static Json Schema();

  // JSON: the number itself.
  void ToJson(Json& out) const { out = value; }
  void FromJson(const Json& in, core::DecodeContext& dc);
  static Json JsonSchema(core::SchemaRegistry&) { return Schema(); }
  static std::string JsonTypeName() { return "methods.QuillmarErrorCode"; }
};

// The kind of entity an error is about.
struct ErrorEntityType {
  std::string value;

  static constexpr const char* SandboxDefinition = "sandbox_definition";
  std::string String() const { return value; }
  bool IsValid() const;
  static Json Schema();

  void ToJson(Json& out) const { out = value; }
  void FromJson(const Json& in, core::DecodeContext& dc);
  static Json JsonSchema(core::SchemaRegistry&) { return Schema(); }
  static std::string JsonTypeName() { return "methods.ErrorEntityType"; }
};

// "not a valid ErrorEntityType": the cause of every failed parse.
const core::Error& ErrInvalidErrorEntityType();
// "%s is not a valid ErrorEntityType" on failure.
core::Result<ErrorEntityType> ParseErrorEntityType(const std::string& text);

struct EntityNotFoundData {
  ErrorEntityType entityType;
  std::string entityId;
  static auto Fields() {
    return std::make_tuple(core::Field("entityType", &EntityNotFoundData::entityType),
                           core::Field("entityId", &EntityNotFoundData::entityId).Format("uuid"));
  }
};

struct UserConfigData {
  std::string filePath;
  static auto Fields() { return std::make_tuple(core::Field("filePath", &UserConfigData::filePath).OmitEmpty()); }
};

struct AgentInstallData {
  std::string agentServer;
  static auto Fields() { return std::make_tuple(core::Field("agentServer", &AgentInstallData::agentServer)); }
};

struct JSONRPCErrorData {
  std::optional<EntityNotFoundData> entityNotFound;
  std::optional<UserConfigData> userConfig;
  std::optional<AgentInstallData> agentInstall;
  static auto Fields() {
    return std::make_tuple(core::Field("entityNotFound", &JSONRPCErrorData::entityNotFound).OmitEmpty(),
                           core::Field("userConfig", &JSONRPCErrorData::userConfig).OmitEmpty(),
                           core::Field("agentInstall", &JSONRPCErrorData::agentInstall).OmitEmpty());
  }
};

// The application error that handlers return. As an Error its text is the
// message alone; it travels through any wrapping, and the method binding
// sends its code, message and encoded data.
struct JSONRPCError {
  QuillmarErrorCode code;
  std::string message;
  std::optional<JSONRPCErrorData> data;

  static auto Fields() {
    return std::make_tuple(core::Field("code", &JSONRPCError::code), core::Field("message", &JSONRPCError::message),
                           core::Field("data", &JSONRPCError::data).OmitEmpty());
  }

  // The error value carrying this application error.
  core::Error ToError() const;
  operator core::Error() const { return ToError(); }
};

// Whether err is, or wraps, an application error with this code (two
// application errors are equal when their codes are).
bool IsErrorCode(const core::Error& err, int64_t code);
// The first application error in err's chain, depth first.
std::optional<core::WireError> FindApplicationError(const core::Error& err);

// -32602 "<field> must not contain NUL" when text holds U+0000. Names and
// paths end at a NUL once they reach git, the file system, the keyring or
// SQLite, so "a\0b" would act on "a"; values are never checked.
core::Status RefuseNUL(std::string_view field, std::string_view text);
// The same for each text of a list (the field names the list).
core::Status RefuseNUL(std::string_view field, const std::vector<std::string>& texts);

// UpperCamelCase of an enumeration name ("entity_not_found" -> "EntityNotFound").
std::string EnumName(const std::string& name);
// The enumeration schema over (name, value) pairs: sorted by converted name,
// "enum" with the values and "x-enumNames" with the names.
Json EnumSchema(const std::map<std::string, Json>& table, const std::string& type, const std::string& format);

}  // namespace quillmar::methods

QUILLMAR_EXTERN_RECORD(quillmar::methods::EntityNotFoundData);
QUILLMAR_EXTERN_RECORD(quillmar::methods::UserConfigData);
QUILLMAR_EXTERN_RECORD(quillmar::methods::AgentInstallData);
QUILLMAR_EXTERN_RECORD(quillmar::methods::JSONRPCErrorData);
QUILLMAR_EXTERN_RECORD(quillmar::methods::JSONRPCError);
