// The user's secret store: small named secrets (tokens, keys) whose values
// live in the keychain, one item per secret keyed by a fixed id, and an index
// file beside the helper's other state that lists them with their ids,
// descriptions and times of change. Listing reads only the index; reading,
// storing and deleting one secret touch the keychain. Every change of a
// value and its index row runs under the lock file "secrets-index.json.lock"
// beside the index, since two helpers may share the state folder.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/record.h"
#include "mcp/keyring_store.h"

namespace quillmar::mcp {

// A secret text. Every way of printing or encoding it gives "[REDACTED]";
// its text is read only through Reveal().
class SecretValue {
 public:
  SecretValue() = default;
  explicit SecretValue(std::string text) : inner_(std::move(text)) {}

  const std::string& Reveal() const { return inner_; }
  static constexpr const char* kRedacted = "[REDACTED]";
  std::string String() const { return kRedacted; }

  void ToJson(core::Json& out) const { out = kRedacted; }
  void FromJson(const core::Json&, core::DecodeContext&) {}
  static core::Json JsonSchema(core::SchemaRegistry&) { return {{"type", "string"}}; }
  static std::string JsonTypeName() { return "mcp.SecretValue"; }

  friend std::ostream& operator<<(std::ostream& os, const SecretValue&) { return os << kRedacted; }
  // The GoogleTest printer.
  friend void PrintTo(const SecretValue&, std::ostream* os) { *os << kRedacted; }
  friend bool operator==(const SecretValue& a, const SecretValue& b) { return a.inner_ == b.inner_; }

 private:
  std::string inner_;
};

// One stored secret as the store returns it (the value is empty in lists).
struct Secret {
  std::string name;
  SecretValue value;
  std::string description;
  std::string source;  // always "local"
  static auto Fields() {
    return std::make_tuple(core::Field("name", &Secret::name), core::Field("value", &Secret::value),
                           core::Field("description", &Secret::description),
                           core::Field("source", &Secret::source).OmitEmpty());
  }
  // The GoogleTest printer (it would otherwise dump the record's bytes).
  friend void PrintTo(const Secret& s, std::ostream* os) {
    *os << "{name: " << s.name << ", value: " << s.value << ", description: " << s.description << "}";
  }
};

inline constexpr const char* kSecretSourceLocal = "local";

// A row of the index file.
struct QuillmarSecretIndexItem {
  std::string id;  // version-4 UUID, kept across renames
  std::string description;
  std::string updatedAt;  // RFC 3339 in UTC, up to nine fractional digits
  static auto Fields() {
    return std::make_tuple(core::Field("id", &QuillmarSecretIndexItem::id),
                           core::Field("description", &QuillmarSecretIndexItem::description),
                           core::Field("updatedAt", &QuillmarSecretIndexItem::updatedAt));
  }
};

// The index file "secrets-index.json".
struct QuillmarSecretsIndex {
  int version = 0;
  std::map<std::string, QuillmarSecretIndexItem> secretsByName;
  static auto Fields() {
    return std::make_tuple(core::Field("version", &QuillmarSecretsIndex::version),
                           core::Field("secretsByName", &QuillmarSecretsIndex::secretsByName));
  }
};

// A fresh index: version 1, no secrets.
QuillmarSecretsIndex NewQuillmarSecretsIndex();

// Reads and writes the index file at one path (compact JSON, mode 0600 in a
// folder of mode 0700).
class QuillmarSecretsIndexStore {
 public:
  explicit QuillmarSecretsIndexStore(std::string path) : path_(std::move(path)) {}
  // A missing file is a fresh index (nothing is written).
  core::Result<QuillmarSecretsIndex> Load() const;
  core::Status Save(const QuillmarSecretsIndex* index) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

core::Status ValidateQuillmarSecretsIndex(const QuillmarSecretsIndex* index);

// The store's own upsert record (not the wire record).
struct UpsertSecretRequest {
  std::string name;
  std::string value;
  std::string description;
  std::string previousName;
  // The GoogleTest printer: never the value.
  friend void PrintTo(const UpsertSecretRequest& r, std::ostream* os) {
    *os << "{name: " << r.name << ", value: " << SecretValue::kRedacted << ", previousName: " << r.previousName << "}";
  }
};

// The rules of names and values.
inline constexpr const char* kSecretNamePattern = "^[a-zA-Z0-9_./-]{6,256}$";
inline constexpr size_t kMinSecretValueBytes = 4;
inline constexpr size_t kMaxSecretValueBytes = 2560;
// Whether name (already trimmed) matches kSecretNamePattern.
bool ValidSecretName(const std::string& name);
// White space removed at both ends.
std::string TrimSpace(std::string_view s);

class QuillmarSecretStore {
 public:
  virtual ~QuillmarSecretStore() = default;
  virtual core::Status Delete(const core::Context& ctx, const std::string& name) = 0;
  // nullopt with no error: no such secret.
  virtual core::Result<std::optional<Secret>> Get(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Result<std::vector<Secret>> List(const core::Context& ctx) = 0;
  virtual core::Status Upsert(const core::Context& ctx, const UpsertSecretRequest& params) = 0;
};

// The account of a secret's item: "qm-secret:" + id.
std::string NewQuillmarSecretStoreKey(const std::string& id);

// The store on the process keychain and StateDirectory()/helper/secrets-index.json.
std::shared_ptr<QuillmarSecretStore> NewQuillmarSecretStore();
// The same over a given index path and keychain (tests, benchmarks).
std::shared_ptr<QuillmarSecretStore> NewQuillmarSecretStoreAt(std::string indexPath,
                                                              std::shared_ptr<KeychainBackend> backend);

}  // namespace quillmar::mcp

QUILLMAR_EXTERN_RECORD(quillmar::mcp::Secret);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::QuillmarSecretIndexItem);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::QuillmarSecretsIndex);
