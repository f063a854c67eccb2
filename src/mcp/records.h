// Records of the MCP connectors area that travel on the wire.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::mcp {

// "quillmar/mcpOAuthURL": asks the app to open a sign-in page.
struct MCPOAuthURLParams {
  // Not listed in Fields, so it isn't one of the record's wire fields; the "methods." prefix
  // differs from the C++ namespace.
  static constexpr const char* kTypeName = "methods.MCPOAuthURLParams";
  std::string serverID;
  std::string authURL;
  // Pairs each wire key with its member. The keys are plain strings, so renaming a member leaves
  // the protocol as it is, while editing a key changes it.
  static auto Fields() {
    return std::make_tuple(core::Field("serverID", &MCPOAuthURLParams::serverID),
                           core::Field("authURL", &MCPOAuthURLParams::authURL));
  }
};

// "quillmar/mcpServers/didChange": sent as {}.
struct MCPServersDidChangeParams {
  static constexpr const char* kTypeName = "methods.MCPServersDidChangeParams";
  // An empty tuple declares a record without fields.
  static auto Fields() { return std::tuple<>(); }
};

// "quillmar/upsertSecret".
struct UpsertSecretParams {
  static constexpr const char* kTypeName = "methods.UpsertSecretParams";
  std::string name;
  std::string value;
  // Travels as "description"; only the C++ member has the longer name.
  std::string secretDescription;
  std::optional<std::string> previousName;  // absent or null: no rename
  // previousName is the one optional field here. OmitEmpty keeps its key out of the message when
  // it is unset, so a plain insert or update doesn't look like a rename.
  static auto Fields() {
    return std::make_tuple(core::Field("name", &UpsertSecretParams::name),
                           core::Field("value", &UpsertSecretParams::value),
                           core::Field("description", &UpsertSecretParams::secretDescription),
                           core::Field("previousName", &UpsertSecretParams::previousName).OmitEmpty());
  }
};

// Carries no data: the answer itself is the confirmation, and a failure has no field here.
struct UpsertSecretOutput {
  static constexpr const char* kTypeName = "methods.UpsertSecretOutput";
  static auto Fields() { return std::tuple<>(); }
};

// "quillmar/deleteSecret".
struct DeleteSecretParams {
  static constexpr const char* kTypeName = "methods.DeleteSecretParams";
  // The name is the only key to the secret to be deleted.
  std::string name;
  static auto Fields() { return std::make_tuple(core::Field("name", &DeleteSecretParams::name)); }
};

// Like the upsert answer it has no fields, so it can't tell whether a secret of that name existed.
struct DeleteSecretOutput {
  static constexpr const char* kTypeName = "methods.DeleteSecretOutput";
  static auto Fields() { return std::tuple<>(); }
};

// "quillmar/listSecrets": the names the app requires come first.
struct ListSecretsParams {
  static constexpr const char* kTypeName = "methods.ListSecretsParams";
  std::vector<std::string> requiredSecrets;  // absent or null: none
  static auto Fields() { return std::make_tuple(core::Field("requiredSecrets", &ListSecretsParams::requiredSecrets)); }
};

// One row of the listing. It has no member for the secret's value, and should stay that way, since
// listing is meant to show only what exists.
struct SecretSummary {
  static constexpr const char* kTypeName = "methods.SecretSummary";
  std::string name;
  std::string description;
  // Independent of isConfigured: a required name can be listed before it has a value, with
  // isRequired true and isConfigured false.
  bool isRequired = false;
  bool isConfigured = false;
  static auto Fields() {
    return std::make_tuple(core::Field("name", &SecretSummary::name),
                           core::Field("description", &SecretSummary::description),
                           core::Field("isRequired", &SecretSummary::isRequired),
                           core::Field("isConfigured", &SecretSummary::isConfigured));
  }
};

// Wraps the rows in an object under "secrets" instead of sending a bare array.
struct ListSecretsOutput {
  static constexpr const char* kTypeName = "methods.ListSecretsOutput";
  std::vector<SecretSummary> secrets;
  static auto Fields() { return std::make_tuple(core::Field("secrets", &ListSecretsOutput::secrets)); }
};

// "quillmar/getSecret": the one answer that carries a secret in the clear.
struct GetSecretParams {
  static constexpr const char* kTypeName = "methods.GetSecretParams";
  std::string name;
  static auto Fields() { return std::make_tuple(core::Field("name", &GetSecretParams::name)); }
};

// Holds the value in plain text, so avoid logging this record whole. Unlike SecretSummary it has
// no status flags.
struct GetSecretOutput {
  static constexpr const char* kTypeName = "methods.GetSecretOutput";
  std::string name;
  std::string value;
  std::string description;
  static auto Fields() {
    return std::make_tuple(core::Field("name", &GetSecretOutput::name), core::Field("value", &GetSecretOutput::value),
                           core::Field("description", &GetSecretOutput::description));
  }
};

}  // namespace quillmar::mcp

// These lines stand outside the namespace and so use fully qualified names. The list has one line
// per record above, in the same order; a new record needs its line here too.
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPOAuthURLParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersDidChangeParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::UpsertSecretParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::UpsertSecretOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::DeleteSecretParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::DeleteSecretOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::ListSecretsParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::SecretSummary);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::ListSecretsOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::GetSecretParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::GetSecretOutput);
