// KeyringStore: typed values kept as keychain items of one service, the
// account being the value's key and a codec turning each value into the
// item's text and back. Every keychain call runs on a task of its own and is
// raced against the caller's context, so the caller has its answer no later
// than the end of its context; an abandoned call runs on and its outcome is
// dropped. The store caches nothing: instances over one service address the
// same items.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "core/record.h"
#include "core/tasks.h"
#include "mcp/keychain.h"

namespace quillmar::mcp {

// Runs call on a task of its own and waits for its outcome or the end of
// ctx, whichever comes first. When ctx has ended (first, or by the time the
// outcome is seen) its error is the answer and the outcome, whenever it
// comes, is dropped.
template <class T>
core::Result<T> RunWithContext(const core::Context& ctx, std::function<core::Result<T>()> call) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<core::Result<T>> outcome;
  };
  auto slot = std::make_shared<Slot>();
  core::Go([slot, call = std::move(call)] {
    auto r = call();
    std::lock_guard lk(slot->mu);
    slot->outcome.emplace(std::move(r));
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  if (!core::WaitUntil(ctx, slot->cv, lk, [&] { return slot->outcome.has_value(); })) return core::Fail(ctx.Err());
  if (ctx.Done()) return core::Fail(ctx.Err());
  return std::move(*slot->outcome);
}

// How a value becomes an item's text and back.
template <class V>
struct KeyringValueCodec {
  std::function<core::Result<std::string>(const V&)> encode;
  std::function<core::Result<V>(const std::string&)> decode;
};

// JSON written compactly in field order, with the escaping of the system's
// JSON writer.
std::string EncodeCompactJson(const core::Json& v);
// "ERROR_PARSING_SECRET: failed to unmarshal secret: <cause>".
core::Error UnmarshalSecretError(const core::Error& cause);

template <class V>
KeyringValueCodec<V> NewJsonKeyringValueCodec() {
  return {[](const V& v) -> core::Result<std::string> { return EncodeCompactJson(core::ToJson(v)); },
          [](const std::string& text) -> core::Result<V> {
            auto j = core::ParseJson(text);
            if (!j) return core::Fail(UnmarshalSecretError(j.error()));
            V v{};
            if (auto s = core::FromJson(*j, v); !s) return core::Fail(UnmarshalSecretError(s.error()));
            return v;
          }};
}

inline KeyringValueCodec<std::string> NewRawStringKeyringValueCodec() {
  return {[](const std::string& v) -> core::Result<std::string> { return v; },
          [](const std::string& text) -> core::Result<std::string> { return text; }};
}

// K is a text type (the account name); V the value type.
template <class K, class V>
class KeyringStore {
 public:
  KeyringStore(std::string service, KeyringValueCodec<V> codec,
               std::shared_ptr<KeychainBackend> backend = ProcessKeychain())
      : service_(std::move(service)), codec_(std::move(codec)), backend_(std::move(backend)) {}

  // Creates the item or replaces its text.
  core::Status Save(const core::Context& ctx, const K& key, const V& value) const {
    if (ctx.Done()) return core::Fail(ctx.Err());
    auto text = codec_.encode(value);
    if (!text) return core::Fail(text.error());
    auto r = RunWithContext<bool>(ctx,
                                  [backend = backend_, service = service_, account = std::string(key),
                                   t = std::move(*text)]() -> core::Result<bool> {
                                    if (auto s = backend->Set(service, account, t); !s) return core::Fail(s.error());
                                    return true;
                                  });
    if (!r) return core::Fail(core::Error::Wrap(r.error(), "failed to save secrets to keyring"));
    return {};
  }

  // The value, or nullopt with no error when there is no item.
  core::Result<std::optional<V>> Load(const core::Context& ctx, const K& key) const {
    if (ctx.Done()) return core::Fail(ctx.Err());
    auto r = RunWithContext<std::optional<std::string>>(
        ctx,
        [backend = backend_, service = service_,
         account = std::string(key)]() -> core::Result<std::optional<std::string>> {
          auto text = backend->Get(service, account);
          if (!text) {
            if (text.error().Is(ErrKeychainItemNotFound())) return std::optional<std::string>();
            return core::Fail(text.error());
          }
          return std::optional<std::string>(std::move(*text));
        });
    if (!r)
      return core::Fail(core::Error::Wrap(r.error(), "ERROR_READING_SECRET: failed to retrieve data from keyring"));
    if (!*r) return std::optional<V>();
    auto v = codec_.decode(**r);
    if (!v) return core::Fail(v.error());
    return std::optional<V>(std::move(*v));
  }

  // Removes the item; no item is no error.
  core::Status Delete(const core::Context& ctx, const K& key) const {
    if (ctx.Done()) return core::Fail(ctx.Err());
    auto r = RunWithContext<bool>(
        ctx, [backend = backend_, service = service_, account = std::string(key)]() -> core::Result<bool> {
          if (auto s = backend->Delete(service, account); !s && !s.error().Is(ErrKeychainItemNotFound()))
            return core::Fail(s.error());
          return true;
        });
    if (!r) return core::Fail(core::Error::Wrap(r.error(), "failed to delete secret"));
    return {};
  }

  const std::string& service() const { return service_; }

 private:
  std::string service_;
  KeyringValueCodec<V> codec_;
  std::shared_ptr<KeychainBackend> backend_;
};

template <class K, class V>
KeyringStore<K, V> NewKeyringStore(std::string service, std::shared_ptr<KeychainBackend> backend = ProcessKeychain()) {
  return KeyringStore<K, V>(std::move(service), NewJsonKeyringValueCodec<V>(), std::move(backend));
}

template <class K>
KeyringStore<K, std::string> NewRawStringKeyringStore(std::string service,
                                                      std::shared_ptr<KeychainBackend> backend = ProcessKeychain()) {
  return KeyringStore<K, std::string>(std::move(service), NewRawStringKeyringValueCodec(), std::move(backend));
}

// ---------------------------------------------------------------- MCP OAuth data

// A time as stored with MCP OAuth tokens: RFC 3339 with the fraction (trailing
// zeros dropped) and the offset of its own zone; the zero time is
// "0001-01-01T00:00:00Z".
class OAuthTime {
 public:
  OAuthTime() = default;  // the zero time
  // t in the local zone of this process.
  static OAuthTime Local(core::TimePoint t);
  static OAuthTime At(core::TimePoint t, int offsetSeconds);
  static std::optional<OAuthTime> Parse(std::string_view text);

  bool IsZero() const { return zero_; }
  core::TimePoint time() const { return t_; }
  int offsetSeconds() const { return offset_; }
  std::string Format() const;

  void ToJson(core::Json& out) const { out = Format(); }
  void FromJson(const core::Json& in, core::DecodeContext& dc);
  static core::Json JsonSchema(core::SchemaRegistry&) { return {{"type", "string"}, {"format", "date-time"}}; }
  static std::string JsonTypeName() { return "time.Time"; }

  friend bool operator==(const OAuthTime& a, const OAuthTime& b) {
    return a.zero_ == b.zero_ && (a.zero_ || (a.t_ == b.t_ && a.offset_ == b.offset_));
  }

 private:
  bool zero_ = true;
  core::TimePoint t_{};
  int offset_ = 0;
};

struct OAuthConfig {
  std::string clientID;
  std::string clientSecret;
  std::string authURL;
  std::string tokenURL;
  int authStyle = 0;  // 0 automatic, 1 form parameters, 2 HTTP Basic only
  static auto Fields() {
    return std::make_tuple(
        core::Field("client_id", &OAuthConfig::clientID), core::Field("client_secret", &OAuthConfig::clientSecret),
        core::Field("auth_url", &OAuthConfig::authURL), core::Field("token_url", &OAuthConfig::tokenURL),
        core::Field("auth_style", &OAuthConfig::authStyle).OmitEmpty());
  }
};

struct OAuthData {
  std::string accessToken;
  std::string tokenType;
  std::string refreshToken;
  OAuthTime expiry;
  OAuthConfig config;
  static auto Fields() {
    return std::make_tuple(core::Field("access_token", &OAuthData::accessToken),
                           core::Field("token_type", &OAuthData::tokenType),
                           core::Field("refresh_token", &OAuthData::refreshToken),
                           core::Field("expiry", &OAuthData::expiry), core::Field("config", &OAuthData::config));
  }
};

// One MCP server's stored OAuth data.
struct ServerSecrets {
  std::optional<OAuthData> oauth;
  std::map<std::string, std::string> metadata;  // never filled here; kept when oauth is replaced
  static auto Fields() {
    return std::make_tuple(core::Field("oauth", &ServerSecrets::oauth).OmitEmpty(),
                           core::Field("metadata", &ServerSecrets::metadata).OmitEmpty());
  }
};

// The account of one MCP server's item.
using ServerKey = std::string;

// The server's URL unchanged when given (it must be an absolute URL or an
// absolute path: "invalid server URL: %w"), else "mcp-server:" + serverID,
// else "either server URL or server ID is required".
core::Result<ServerKey> NewServerKey(const std::string& serverURL, const std::string& serverID);

// What the rest of the connectors area uses of the MCP OAuth data.
class SecretsServerStore {
 public:
  virtual ~SecretsServerStore() = default;
  virtual core::Status Delete(const core::Context& ctx, const ServerKey& key) = 0;
  virtual core::Result<std::optional<ServerSecrets>> Load(const core::Context& ctx, const ServerKey& key) = 0;
  virtual core::Status Save(const core::Context& ctx, const ServerKey& key, const ServerSecrets& value) = 0;
};

// The JSON KeyringStore over the keychain service of MCP OAuth data.
std::shared_ptr<SecretsServerStore> NewKeyringSecretsServerStore(
    std::shared_ptr<KeychainBackend> backend = ProcessKeychain());

}  // namespace quillmar::mcp

QUILLMAR_EXTERN_RECORD(quillmar::mcp::OAuthConfig);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::OAuthData);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::ServerSecrets);
