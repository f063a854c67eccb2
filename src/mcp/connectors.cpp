/*
 * Turns the connector JSON file into entries and back, and tells listeners when the connectors or
 * their sign-in data change. A service write goes through writeStore into the store, where modify
 * locks, loads, edits in memory and saves; reads load the file afresh and convert its records. The
 * last recorded file stamp is shared by writes and the file watch, which is how the watch tells
 * the service's own writes from others. Locks are taken outermost first: ownWriteMu_, then the
 * store's mutex and lock file, or stampMu_. Hooks run after these are released, so they may call
 * back into the service.
 */
#include "mcp/connectors.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/dirs.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "core/record_impl.h"
#include "mcp/json_text.h"
#include "mcp/secret_store.h"
#include "mcp/urls.h"

// Each record here has its QUILLMAR_EXTERN_RECORD counterpart at the end of the header; keep the
// two lists alike.
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServerEntry);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::ServerRecord);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::ConnectorsFile);

namespace quillmar::mcp {

using core::Error;
using core::Fail;

namespace {

ServerRecord ToRecord(const MCPServerEntry& e) {
  // Filled by position in the order of ServerRecord's fields. Many neighbours are strings, so a
  // swapped pair would still compile and store values under the wrong keys. The name is left out
  // because it is the map key.
  return ServerRecord{e.command,           e.args,          e.env,      e.url,         e.headers,
                      e.bearerToken,       e.enabled,       e.authMode, e.oauthScopes, e.oauthClientID,
                      e.oauthCallbackPort, e.oauthDeepLink, e.builtinID};
}

// The entry of a stored record, with the read rule of the built-in Slack
// connector: stored with OAuth and no deep link, it reads as a deep-link
// connector without a port (the file is left as it is).
MCPServerEntry FromRecord(const std::string& name, const ServerRecord& r) {
  MCPServerEntry e;
  e.name = name;
  e.enabled = r.enabled;
  e.command = r.command;
  e.args = r.args;
  e.env = r.env;
  e.url = r.url;
  e.headers = r.headers;
  e.bearerToken = r.bearerToken;
  e.authMode = r.authMode;
  e.oauthScopes = r.oauthScopes;
  e.oauthClientID = r.oauthClientID;
  e.oauthCallbackPort = r.oauthCallbackPort;
  e.oauthDeepLink = r.oauthDeepLink;
  e.builtinID = r.builtinID;
  // Get and List both convert here, so an entry that is read and then upserted stores the changed
  // values. SetEnabled edits the record directly and does not apply this rule.
  if (e.builtinID == "slack" && e.authMode == kAuthModeOAuth && !e.oauthDeepLink) {
    e.oauthDeepLink = true;
    e.oauthCallbackPort = 0;
  }
  return e;
}

std::string DirOf(const std::string& path) {
  // "connectors.json" gives ".", "/connectors.json" gives "/", and "/a/b.json" gives "/a".
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsLoopbackHost(const std::string& host) {
  // Judged by the text alone, without a name lookup: another name that resolves to a loopback
  // address does not count.
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, loop, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for the negative values a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---------------------------------------------------------------- rules

core::Result<std::string> sanitizeName(const std::string& name) {
  // Only outer white space is forgiven: " my-srv " becomes "my-srv", while "my srv" fails. The
  // store's methods that take a name or an entry all pass through here, so the trimmed form is the
  // key in the file.
  std::string n = TrimSpace(name);
  if (n.empty()) return Fail("mcpservers: server name must not be empty");
  bool ok = std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!ok)
    return Fail("mcpservers: server name " + core::GoQuote(n) +
                " must contain only letters, digits, hyphens, or underscores");
  return n;
}

core::Status validateServerURL(const std::string& url) {
  auto u = ParseRequestURI(url);
  if (!u) return Fail(Error::Wrap(u.error(), "invalid MCP server URL"));
  if (u->scheme == "https") return {};
  if (u->scheme == "http") {
    if (IsLoopbackHost(u->Hostname())) return {};
    return Fail("MCP server URL must use https for non-loopback hosts");
  }
  return Fail("MCP server URL scheme " + core::GoQuote(u->scheme) +
              " is not supported (use https or http://localhost)");
}

core::Status validateEntry(const MCPServerEntry& e) {
  // Only emptiness is checked here; the allowed characters are enforced by sanitizeName when the
  // store is reached.
  if (e.name.empty()) return Fail("MCP server name is required");
  if (!e.command.empty() && !e.url.empty()) return Fail("MCP server must not have both command and url");
  if (e.command.empty() && e.url.empty()) return Fail("MCP server must have either command (stdio) or url (http)");
  if (!e.url.empty()) {
    if (auto s = validateServerURL(e.url); !s) return s;
  }
  bool oauth = e.authMode == kAuthModeOAuth;
  if (e.oauthDeepLink && !oauth) return Fail("deep-link OAuth redirect requires OAuth authentication");
  if (!e.oauthClientID.empty()) {
    if (!oauth) return Fail("OAuth client ID requires OAuth authentication");
    // Port 0 means "not set". A client ID with port 0 passes only with the deep link; a port of
    // 70000 or -1 gets past this test and fails the range test below.
    if (e.oauthCallbackPort == 0 && !e.oauthDeepLink)
      return Fail("OAuth client ID requires a callback port or a deep-link redirect");
    if (e.oauthCallbackPort != 0 && (e.oauthCallbackPort < 1 || e.oauthCallbackPort > 65535))
      return Fail("OAuth callback port must be between 1 and 65535");
  } else if (e.oauthCallbackPort != 0) {
    // Without a client ID a port is refused, but the deep link alone is accepted.
    return Fail("OAuth callback port requires an OAuth client ID");
  }
  return {};
}

bool isSSEURL(const std::string& url) {
  auto u = ParseURLReference(url);
  if (!u) return false;
  std::string path = u->path;
  // One trailing slash is ignored: "/sse" and "/v1/sse/" match, "/v1/sse//" does not. The length
  // test keeps the subtraction below from wrapping on short paths.
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path.size() >= 4 && path.compare(path.size() - 4, 4, "/sse") == 0;
}

// ---------------------------------------------------------------- the file

core::Status atomicWriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  auto w = core::AtomicWrite(path, bytes, core::AtomicWriteOptions{mode, ".tmp-", ""});
  if (w) return {};
  const Error& cause = w.error().cause;
  // Each failed step gets its own prefix in front of the cause. The return after the switch
  // answers for a step without a case.
  switch (w.error().step) {
    case core::AtomicWriteStep::CreateTemp: return Fail(Error::Wrap(cause, "create temp"));
    case core::AtomicWriteStep::Chmod: return Fail(Error::Wrap(cause, "chmod temp"));
    case core::AtomicWriteStep::Write: return Fail(Error::Wrap(cause, "write temp"));
    case core::AtomicWriteStep::Sync: return Fail(Error::Wrap(cause, "sync temp"));
    case core::AtomicWriteStep::Close: return Fail(Error::Wrap(cause, "close temp"));
    case core::AtomicWriteStep::Rename: return Fail(Error::Wrap(cause, "rename to " + path));
    case core::AtomicWriteStep::SyncDir: return Fail(Error::Wrap(cause, "sync dir"));
  }
  return Fail(cause);
}

std::string EncodeConnectorsFile(const ConnectorsFile& file) { return WriteJsonText(core::ToJson(file), 2); }

// Takes no lock itself; callers hold mu_, shared for reading and exclusive for a change.
core::Result<ConnectorsFile> Store::load() {
  int e = 0;
  auto text = core::ReadWholeFile(path_, &e);
  if (!text) {
    // No file yet means no connectors. Other read errors must fail, or modify would save a nearly
    // empty set over a file it could not read.
    if (e == ENOENT) return ConnectorsFile{};
    return Fail(Error::Wrap(text.error(), "mcpservers: read " + path_));
  }
  auto j = core::ParseJson(*text);
  if (!j) return Fail(Error::Wrap(j.error(), "mcpservers: parse " + path_));
  ConnectorsFile f;
  if (auto s = core::FromJson(*j, f); !s) return Fail(Error::Wrap(s.error(), "mcpservers: parse " + path_));
  return f;
}

// Called by modify with both locks held. The folder is made for the owner only, and so is the
// file, since records can hold bearer tokens, headers and environment values in plain text.
core::Status Store::save(const ConnectorsFile& file) {
  std::string dir = DirOf(path_);
  if (int e = core::MkdirAll(dir, 0700))
    return Fail(Error::Wrap(Error::Errno("mkdir", dir, e), "mcpservers: mkdir " + dir));
  if (auto s = atomicWriteFile(path_, EncodeConnectorsFile(file), 0600); !s)
    return Fail(Error::Wrap(s.error(), "mcpservers: save " + path_));
  return {};
}

core::Result<std::vector<MCPServerEntry>> Store::List() {
  // Readers take only the in-process lock, not the lock file. A save replaces the file by rename,
  // so a reader meets either the whole old text or the whole new one.
  std::shared_lock lk(mu_);
  auto f = load();
  if (!f) return Fail(f.error());
  std::vector<MCPServerEntry> out;
  for (const auto& [name, rec] : f->mcpServers) out.push_back(FromRecord(name, rec));  // name order
  return out;
}

core::Result<std::optional<MCPServerEntry>> Store::Get(const std::string& rawName) {
  auto name = sanitizeName(rawName);
  if (!name) return Fail(name.error());
  std::shared_lock lk(mu_);
  auto f = load();
  if (!f) return Fail(f.error());
  auto it = f->mcpServers.find(*name);
  // A name that breaks the naming rule or an unreadable file is an error; a well-formed name that
  // is not stored is an empty optional.
  if (it == f->mcpServers.end()) return std::optional<MCPServerEntry>();
  return std::optional<MCPServerEntry>(FromRecord(*name, it->second));
}

core::Status Store::modify(const std::function<core::Status(ConnectorsFile&)>& change) {
  std::unique_lock lk(mu_);
  auto lock = core::LockBeside(path_);
  if (!lock) return Fail(Error::Wrap(lock.error(), "mcpservers: lock " + path_));
  // Loaded only once both locks are held, so the edit starts from the newest content and does not
  // undo another writer's change.
  auto f = load();
  if (!f) return Fail(f.error());
  if (auto s = change(*f); !s) return s;
  return save(*f);
}

core::Status Store::Upsert(const MCPServerEntry& entry) {
  auto name = sanitizeName(entry.name);
  if (!name) return Fail(name.error());
  return modify([&](ConnectorsFile& f) -> core::Status {
    // Replaces the whole record rather than merging, so a field left empty in the entry is cleared
    // in the file.
    f.mcpServers[*name] = ToRecord(entry);
    return {};
  });
}

core::Status Store::Delete(const std::string& rawName) {
  auto name = sanitizeName(rawName);
  if (!name) return Fail(name.error());
  return modify([&](ConnectorsFile& f) -> core::Status {
    // Erasing a name that is not there does nothing and succeeds; the file is still saved.
    f.mcpServers.erase(*name);
    return {};
  });
}

core::Status Store::SetEnabled(const std::string& rawName, bool enabled) {
  auto name = sanitizeName(rawName);
  if (!name) return Fail(name.error());
  return modify([&](ConnectorsFile& f) -> core::Status {
    auto it = f.mcpServers.find(*name);
    // The error makes modify return before save, so the file keeps its content and its stamp.
    if (it == f.mcpServers.end()) return Fail("mcpservers: server " + core::GoQuote(rawName) + " not found");
    it->second.enabled = enabled;
    return {};
  });
}

StoreStamp StampOf(const std::string& path) {
  struct stat st {};
  // The zero stamp has exists false, so a file that appears or vanishes differs from its former
  // stamp too.
  if (::stat(path.c_str(), &st) != 0) return {};
  // Nanoseconds since the epoch: 5 s and 20 ns give 5000000020. The seconds are widened to 64 bits
  // before the multiplication so that it does not overflow.
  return StoreStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    static_cast<int64_t>(st.st_size), true};
}

// ---------------------------------------------------------------- the service

Server::Server(Hooks hooks)
    : Server(core::QuillmarConfigFile("connectors.json"), NewKeyringSecretsServerStore(), std::move(hooks)) {}

Server::Server(std::string connectorsPath, std::shared_ptr<SecretsServerStore> secrets, Hooks hooks)
    : store_(std::move(connectorsPath)), secrets_(std::move(secrets)), hooks_(std::move(hooks)) {}

std::unique_ptr<Server> NewServer(ServerHooks hooks) { return std::make_unique<Server>(std::move(hooks)); }

// A service built with a null store gets a new keyring store on each call.
std::shared_ptr<SecretsServerStore> Server::secrets() { return secrets_ ? secrets_ : NewKeyringSecretsServerStore(); }

void Server::rememberStamp() {
  // The file is examined before the lock is taken, so stampMu_ is not held during file access.
  auto s = currentStamp();
  std::lock_guard lk(stampMu_);
  stamp_ = s;
}

bool Server::updateStamp(const StoreStamp& stamp) {
  std::lock_guard lk(stampMu_);
  // Compare and record happen under one lock, so two callers with the same new stamp cannot both
  // be told that it changed.
  if (stamp == stamp_) return false;
  stamp_ = stamp;
  return true;
}

void Server::changed() {
  rememberStamp();
  if (hooks_.changed) hooks_.changed();
}

core::Status Server::writeStore(const std::function<core::Status()>& write) {
  {
    std::lock_guard lk(ownWriteMu_);
    // A failed write returns with the old stamp kept and the notifier not called.
    if (auto s = write(); !s) return s;
    rememberStamp();
  }
  // Called outside the block above: ownWriteMu_ is not recursive, so a hook that wrote through the
  // service while it was held would deadlock.
  if (hooks_.changed) hooks_.changed();
  return {};
}

bool Server::storeChangedOutside() {
  // Waits for a service write in progress. A write made directly through store(), without
  // writeStore, leaves the old stamp behind and is reported here as an outside change.
  std::lock_guard lk(ownWriteMu_);
  return updateStamp(currentStamp());
}

bool isHuggingFaceURL(const std::string& url) {
  auto u = ParseURLReference(url);
  if (!u) return false;
  std::string host = Lower(u->Hostname());
  std::string hub = kHuggingFaceHost;
  // Subdomains count only at a dot: "x.huggingface.co" matches, "nothuggingface.co" and
  // "huggingface.co.example" do not. The length test also keeps the start position from wrapping
  // for shorter hosts.
  return host == hub || (host.size() > hub.size() + 1 &&
                         host.compare(host.size() - hub.size() - 1, std::string::npos, "." + hub) == 0);
}

bool hasOAuthScope(const std::string& scopes, const std::string& scope) {
  std::string want = Lower(TrimSpace(scope));
  size_t i = 0;
  // Walks word by word, i at the start and j past the end, and compares whole words. In "openid
  // READ-REPOS" the second word spans 7 to 17 and matches "read-repos"; "read-repos-x" would not.
  // An empty scope matches nothing, since empty words are skipped.
  while (i < scopes.size()) {
    while (i < scopes.size() && std::isspace(static_cast<unsigned char>(scopes[i]))) ++i;
    size_t j = i;
    while (j < scopes.size() && !std::isspace(static_cast<unsigned char>(scopes[j]))) ++j;
    if (j > i && Lower(scopes.substr(i, j - i)) == want) return true;
    i = j;
  }
  return false;
}

std::optional<MCPServerEntry> Server::findHuggingFaceConnector() {
  auto list = store_.List();
  // A list that cannot be read is logged and treated as no connector, so both callers below carry
  // on as if none were set up.
  if (!list) {
    core::log::Warn("mcpservers: list servers for Hugging Face token", {{"error", list.error()}});
    return std::nullopt;
  }
  for (const auto& e : *list) {
    // The store lists by name, so with several matches the first name wins. The "read-repos" scope
    // must be written in the entry itself; the scopes of the stored token are not looked at.
    if (e.enabled && !e.url.empty() && e.authMode == kAuthModeOAuth && isHuggingFaceURL(e.url) &&
        hasOAuthScope(e.oauthScopes, "read-repos"))
      return e;
  }
  return std::nullopt;
}

// No connector, no lookup and a failed lookup all give "", so callers cannot tell them apart; the
// debug log holds the reason for the last two.
std::string Server::HuggingFaceTokenSource(const core::Context& ctx) {
  auto conn = findHuggingFaceConnector();
  if (!conn) return "";
  const AccessTokenResolver& resolve = hooks_.resolveAccessToken;
  // Without a token lookup the answer is that of a failed lookup.
  if (!resolve) {
    core::log::Debug("mcpservers: resolve Hugging Face connector token",
                     {{"name", conn->name}, {"error", "no token lookup installed"}});
    return "";
  }
  auto token = resolve(ctx, secrets(), conn->url, conn->name);
  if (!token) {
    core::log::Debug("mcpservers: resolve Hugging Face connector token",
                     {{"name", conn->name}, {"error", token.error()}});
    return "";
  }
  return *token;
}

core::Status Server::InvalidateHuggingFaceToken(const core::Context& ctx) {
  auto conn = findHuggingFaceConnector();
  // With no matching connector there is nothing to delete, which counts as success and announces
  // nothing.
  if (!conn) return {};
  auto key = NewServerKey(conn->url, conn->name);
  if (!key) return Fail(key.error());
  if (auto s = secrets()->Delete(ctx, *key); !s) return s;
  core::log::Info("mcpservers: invalidated rejected Hugging Face OAuth token", {{"name", conn->name}});
  // Only the secrets store changed, not the connector file, so the notifier is called directly
  // instead of through writeStore. The connector itself stays listed and enabled.
  changed();
  return {};
}

}  // namespace quillmar::mcp
