// The user's MCP connectors: the file "connectors.json" in the configuration
// folder and the store that reads and writes it, the rules an entry must
// meet, and the connector service's record with its hooks, the file stamp
// that tells changes apart, and the Hugging Face token it lends the local
// models area.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/record.h"
#include "mcp/keyring_store.h"

namespace quillmar::mcp {

// One connector as clients see and edit it.
struct MCPServerEntry {
  static constexpr const char* kTypeName = "mcpservers.MCPServerEntry";
  std::string name;
  bool enabled = false;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string bearerToken;
  std::string authMode;  // "oauth" selects OAuth sign-in
  std::string oauthScopes;
  std::string oauthClientID;
  int oauthCallbackPort = 0;
  bool oauthDeepLink = false;
  std::optional<bool> oauthAuthenticated;  // computed by listings, never stored
  std::string builtinID;
  static auto Fields() {
    using E = MCPServerEntry;
    return std::make_tuple(
        core::Field("name", &E::name), core::Field("enabled", &E::enabled),
        core::Field("command", &E::command).OmitEmpty(), core::Field("args", &E::args).OmitEmpty(),
        core::Field("env", &E::env).OmitEmpty(), core::Field("url", &E::url).OmitEmpty(),
        core::Field("headers", &E::headers).OmitEmpty(), core::Field("bearerToken", &E::bearerToken).OmitEmpty(),
        core::Field("authMode", &E::authMode).OmitEmpty(), core::Field("oauthScopes", &E::oauthScopes).OmitEmpty(),
        core::Field("oauthClientId", &E::oauthClientID).OmitEmpty(),
        core::Field("oauthCallbackPort", &E::oauthCallbackPort).OmitEmpty(),
        core::Field("oauthDeepLink", &E::oauthDeepLink).OmitEmpty(),
        core::Field("oauthAuthenticated", &E::oauthAuthenticated).OmitEmpty(),
        core::Field("builtinID", &E::builtinID).OmitEmpty());
  }
};

inline constexpr const char* kAuthModeOAuth = "oauth";

// One stored connector: the entry without its name and signed-in flag.
struct ServerRecord {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string bearerToken;
  bool enabled = false;
  std::string authMode;
  std::string oauthScopes;
  std::string oauthClientID;
  int oauthCallbackPort = 0;
  bool oauthDeepLink = false;
  std::string builtinID;
  static auto Fields() {
    using R = ServerRecord;
    return std::make_tuple(core::Field("command", &R::command).OmitEmpty(), core::Field("args", &R::args).OmitEmpty(),
                           core::Field("env", &R::env).OmitEmpty(), core::Field("url", &R::url).OmitEmpty(),
                           core::Field("headers", &R::headers).OmitEmpty(),
                           core::Field("bearerToken", &R::bearerToken).OmitEmpty(), core::Field("enabled", &R::enabled),
                           core::Field("authMode", &R::authMode).OmitEmpty(),
                           core::Field("oauthScopes", &R::oauthScopes).OmitEmpty(),
                           core::Field("oauthClientId", &R::oauthClientID).OmitEmpty(),
                           core::Field("oauthCallbackPort", &R::oauthCallbackPort).OmitEmpty(),
                           core::Field("oauthDeepLink", &R::oauthDeepLink).OmitEmpty(),
                           core::Field("builtinID", &R::builtinID).OmitEmpty());
  }
};

// The whole file.
struct ConnectorsFile {
  std::map<std::string, ServerRecord> mcpServers;
  static auto Fields() { return std::make_tuple(core::Field("mcpServers", &ConnectorsFile::mcpServers)); }
};

// The connector file's store. Every operation reads the whole file again;
// readers share the lock, writers hold it alone from their read to the end
// of their write, and with it the lock file "connectors.json.lock" beside
// the file, which orders them with writers of other helpers on the same
// folder. A file that cannot be parsed fails every operation, writes
// included, and is never overwritten.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  core::Result<std::vector<MCPServerEntry>> List();
  // nullopt (and no error) when there is no such connector.
  core::Result<std::optional<MCPServerEntry>> Get(const std::string& name);
  core::Status Upsert(const MCPServerEntry& entry);
  core::Status Delete(const std::string& name);
  core::Status SetEnabled(const std::string& name, bool enabled);
  const std::string& path() const { return path_; }

 private:
  core::Result<ConnectorsFile> load();
  core::Status save(const ConnectorsFile& file);
  // Under both locks: reads the file, lets change edit it and writes it
  // back; a failing change writes nothing.
  core::Status modify(const std::function<core::Status(ConnectorsFile&)>& change);

  std::shared_mutex mu_;
  std::string path_;
};

// The trimmed name, or "mcpservers: server name must not be empty" /
// "mcpservers: server name %q must contain only letters, digits, hyphens, or underscores".
core::Result<std::string> sanitizeName(const std::string& name);
// The entry rules, first failure first; its message is the whole error.
core::Status validateEntry(const MCPServerEntry& entry);
// https anywhere; http only to localhost or a loopback address.
core::Status validateServerURL(const std::string& url);
// Whether an HTTP connector speaks SSE: its path ends with "/sse".
bool isSSEURL(const std::string& url);
// Replaces path with bytes: a ".tmp-*" file in its folder with mode, written,
// flushed, closed, renamed over path. Failures: "create temp: %w",
// "chmod temp: %w", "write temp: %w", "sync temp: %w", "close temp: %w",
// "rename to %s: %w", "sync dir: %w".
core::Status atomicWriteFile(const std::string& path, const std::string& bytes, mode_t mode);
// The file text of a document: two-space indent, no final newline.
std::string EncodeConnectorsFile(const ConnectorsFile& file);

// What a connector file looked like when last examined; the zero stamp is a
// file that cannot be examined.
struct StoreStamp {
  int64_t modTimeNs = 0;
  int64_t size = 0;
  bool exists = false;
  friend bool operator==(const StoreStamp&, const StoreStamp&) = default;
};
StoreStamp StampOf(const std::string& path);

// The public Hugging Face hub's host; its connectors lend their token to
// model downloads.
inline constexpr const char* kHuggingFaceHost = "huggingface.co";
bool isHuggingFaceURL(const std::string& url);
// Whether the white-space separated scopes hold scope, without regard to case.
bool hasOAuthScope(const std::string& scopes, const std::string& scope);

// The OAuth access token of a connector (refreshed when expired) from its
// stored OAuth data: (ctx, store, server URL, server id).
using AccessTokenResolver = std::function<core::Result<std::string>(
    const core::Context&, std::shared_ptr<SecretsServerStore>, const std::string&, const std::string&)>;

// The connector service's record. Its methods, file watch and session
// resolution build on this.
// What the connector service is given when built; each may be empty.
struct ServerHooks {
  // The token lookup; without one the token source answers "".
  AccessTokenResolver resolveAccessToken = {};
  // Whether the app can receive the sign-in deep link.
  std::function<bool()> deepLinkOAuthCapable = {};
  // Called after every change of the connector set and of its file.
  std::function<void()> changed = {};
};

class Server {
 public:
  using Hooks = ServerHooks;

  // The store on QuillmarConfigFile("connectors.json") and the keychain
  // store of MCP OAuth data; the zero stamp.
  explicit Server(Hooks hooks = {});
  Server(std::string connectorsPath, std::shared_ptr<SecretsServerStore> secrets, Hooks hooks = {});

  // Records the file's current stamp, then calls the change notifier.
  void changed();
  // Runs write, a change of the connector file, and records the file's
  // stamp after it as one step for the watch: the watch never sees the
  // service's own write before its stamp is recorded, so it never
  // announces that write a second time. Then, if write succeeded, calls
  // the change notifier.
  core::Status writeStore(const std::function<core::Status()>& write);
  // The watch's check: true when the file's stamp differs from the one
  // recorded (which it then records).
  bool storeChangedOutside();
  StoreStamp currentStamp() const { return StampOf(store_.path()); }
  void rememberStamp();
  // Records stamp; true when it differs from the one recorded.
  bool updateStamp(const StoreStamp& stamp);
  bool deepLinkOAuthCapable() const { return hooks_.deepLinkOAuthCapable && hooks_.deepLinkOAuthCapable(); }

  // The first enabled, signed-in-capable Hugging Face connector by name.
  std::optional<MCPServerEntry> findHuggingFaceConnector();
  // Its access token, or "" (never fails).
  std::string HuggingFaceTokenSource(const core::Context& ctx);
  // Deletes its stored OAuth data and announces the change.
  core::Status InvalidateHuggingFaceToken(const core::Context& ctx);

  Store& store() { return store_; }
  std::shared_ptr<SecretsServerStore> secrets();

  // The connector methods (defined in connector_service.cpp).
  core::Result<std::vector<MCPServerEntry>> List(const core::Context& ctx);
  core::Status Upsert(const MCPServerEntry& server);
  core::Status Delete(const core::Context& ctx, const std::string& name);
  core::Status SetEnabled(const std::string& name, bool enabled);
  core::Status SignOut(const core::Context& ctx, const std::string& name);
  // Signs in to a saved remote connector; returns when the sign-in ends.
  core::Status Authenticate(const core::Context& ctx, const std::string& name);
  struct TestOutcome {
    bool ok = false;
    int toolCount = 0;
    std::vector<std::string> toolNames;
    std::string error;
  };
  core::Result<TestOutcome> TestConnection(const core::Context& ctx, const std::string& name);
  TestOutcome TestConfig(const core::Context& ctx, const MCPServerEntry& server);
  // Switches a maker-managed MCP server off or on in settings.yaml.
  core::Status SetTarnServerDisabled(const std::string& serverName, bool disabled);
  void SetTarnSettingsPath(std::string path) { tarnSettingsPath_ = std::move(path); }

  // Starts the file watch; the returned function stops it (call it once).
  std::function<core::Status()> watchStore(core::Clock::duration interval);

 private:
  Store store_;
  std::shared_ptr<SecretsServerStore> secrets_;
  const Hooks hooks_;
  std::mutex stampMu_;
  StoreStamp stamp_;
  // Held by the service across a write of the file and the recording of
  // its stamp, and by the watch across a check.
  std::mutex ownWriteMu_;
  std::string tarnSettingsPath_;
};

// Rewrites the "disabled" flag of name under "mcp_servers" in the YAML file
// at path, keeping every other key. Calls are serialised process-wide.
core::Status writeTarnServerDisabled(const std::string& path, const std::string& name, bool disabled);

std::unique_ptr<Server> NewServer(ServerHooks hooks = {});

}  // namespace quillmar::mcp

QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServerEntry);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::ServerRecord);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::ConnectorsFile);
