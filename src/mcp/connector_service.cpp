// The connector methods, the file watch and the tarn settings file.
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/dirs.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "mcp/connectors.h"
#include "mcp/oauth_flow.h"
#include "mcp/oauth_guard.h"
#include "mcp/probe.h"
#include "mcp/records.h"
#include "mcp/resolve.h"
#include "methods/request_client.h"

namespace quillmar::mcp {

using core::Error;
using core::Fail;

// The store is addressed by a key built from URL and id together, so callers pass both as they
// stand in the saved entry. If no key can be built, the store is not touched.
core::Status DeleteMCPServerSecrets(const core::Context& ctx, const std::shared_ptr<SecretsServerStore>& store,
                                    const std::string& serverURL, const std::string& serverID) {
  auto key = NewServerKey(serverURL, serverID);
  if (!key) return Fail(Error::Wrap(key.error(), "server key"));
  return store->Delete(ctx, *key);
}

core::Result<std::vector<MCPServerEntry>> Server::List(const core::Context& ctx) {
  auto entries = store_.List();
  if (!entries) return Fail(Error::Wrap(entries.error(), "list MCP servers"));
  for (auto& e : *entries) {
    // For stdio and plain bearer-token connectors the flag keeps no value, which a client can tell
    // apart from false, "OAuth but not signed in".
    if (!e.url.empty() && e.authMode == kAuthModeOAuth)
      e.oauthAuthenticated = HasStoredOAuthToken(ctx, secrets(), e.url, e.name);
  }
  return entries;
}

core::Status Server::Upsert(const MCPServerEntry& server) {
  // Checked before writeStore, so a rejected entry takes no lock, leaves the file alone and calls
  // no notifier.
  if (auto s = validateEntry(server); !s) return s;
  return writeStore([&]() -> core::Status {
    if (auto s = store_.Upsert(server); !s) return Fail(Error::Wrap(s.error(), "upsert MCP server"));
    return {};
  });
}

core::Status Server::Delete(const core::Context& ctx, const std::string& name) {
  // The entry is read first because its URL, needed for the secrets key, is gone once the record
  // is erased. An unknown name is no error: the secrets step is skipped, the erase finds nothing,
  // and the notifier still runs.
  auto entry = store_.Get(name);
  if (!entry) return Fail(Error::Wrap(entry.error(), "delete MCP server: load entry"));
  if (*entry && !(*entry)->url.empty()) {
    // A failure here is only logged, so trouble in the secrets store cannot keep a connector from
    // being removed. The entry's own name is used because the requested one may carry spaces that
    // the lookup trimmed.
    if (auto s = DeleteMCPServerSecrets(ctx, secrets(), (*entry)->url, (*entry)->name); !s)
      core::log::Warn("mcpservers: delete OAuth secrets", {{"name", name}, {"error", s.error()}});
  }
  return writeStore([&]() -> core::Status {
    if (auto s = store_.Delete(name); !s) return Fail(Error::Wrap(s.error(), "delete MCP server"));
    return {};
  });
}

core::Status Server::SetEnabled(const std::string& name, bool enabled) {
  // Unlike Delete, an unknown name fails inside the store, so nothing is saved and no change is
  // announced.
  return writeStore([&]() -> core::Status {
    if (auto s = store_.SetEnabled(name, enabled); !s) return Fail(Error::Wrap(s.error(), "set MCP server enabled"));
    return {};
  });
}

namespace {

std::string NotFound(const std::string& name) { return "mcpservers: server " + core::GoQuote(name) + " not found"; }

}  // namespace

core::Status Server::SignOut(const core::Context& ctx, const std::string& name) {
  auto entry = store_.Get(name);
  if (!entry) return Fail(Error::Wrap(entry.error(), "mcpservers: load server for sign-out"));
  if (!*entry) return Fail(NotFound(name));
  if ((*entry)->url.empty())
    return Fail("mcpservers: server " + core::GoQuote(name) + " has no URL \xe2\x80\x94 nothing to sign out of");
  if (auto s = DeleteMCPServerSecrets(ctx, secrets(), (*entry)->url, (*entry)->name); !s)
    return Fail(Error::Wrap(s.error(), "mcpservers: delete OAuth secrets"));
  core::log::Info("mcpservers: signed out", {{"name", name}});
  // Signing out leaves connectors.json as it was, so the file watch would not notice it; this call
  // is what informs listeners.
  changed();
  return {};
}

core::Status Server::Authenticate(const core::Context& ctx, const std::string& name) {
  core::log::Info("mcpservers: initiating OAuth", {{"name", name}});
  auto entry = store_.Get(name);
  if (!entry) return Fail(Error::Wrap(entry.error(), "mcpservers: load server for OAuth"));
  if (!*entry) return Fail(NotFound(name));
  // The callback below borrows e, name and ctx by reference, so it must not be called once this
  // method has returned.
  const auto& e = **entry;
  if (e.url.empty())
    return Fail("mcpservers: server " + core::GoQuote(name) +
                " is a stdio server \xe2\x80\x94 OAuth is for HTTP servers only");
  // The deep link needs both the entry's wish and an app that can receive it. Without the app, an
  // entry with a client ID and port 0 has no redirect left and is refused; with port 8123, or
  // without a client ID, the flow goes on without the deep link.
  bool deepLink = e.oauthDeepLink && deepLinkOAuthCapable();
  if (e.oauthDeepLink && !deepLink && !e.oauthClientID.empty() && e.oauthCallbackPort == 0)
    return Fail("mcpservers: server " + core::GoQuote(name) +
                " signs in via a quillmar:// redirect, which this app cannot receive \xe2\x80\x94 sign in from the "
                "Quillmar desktop app");
  MCPOAuthFlowInput in;
  in.serverURL = e.url;
  in.serverID = e.name;
  {
    // Splits on any run of white space: "read  write" gives two scopes, an empty string none.
    std::istringstream words(e.oauthScopes);
    std::string w;
    while (words >> w) in.scopes.push_back(w);
  }
  in.clientID = e.oauthClientID;
  in.callbackPort = e.oauthCallbackPort;
  if (deepLink) in.redirectURI = "quillmar://oauth/callback";
  in.store = secrets();
  // The notices name the stored connector; the log lines keep the requested name.
  in.onAuthURL = [&ctx, &name, &e](const std::string& url) {
    core::log::Info("mcpservers: sending OAuth URL to client", {{"name", name}, {"auth_url", url}});
    // A failed notice is logged and does not by itself end the flow.
    if (auto s = methods::NotifyClient(ctx, "quillmar/mcpOAuthURL", core::ToJson(MCPOAuthURLParams{e.name, url})); !s)
      core::log::Warn("mcpservers: failed to notify client of OAuth URL", {{"name", name}, {"error", s.error()}});
  };
  if (auto s = RunMCPOAuthFlow(ctx, in); !s) return Fail(Error::Wrap(s.error(), "mcpservers: OAuth flow"));
  core::log::Info("mcpservers: OAuth complete", {{"name", name}});
  // As with sign-out, the sign-in data lies outside the connector file, so the change has to be
  // announced by hand.
  changed();
  // Type 3 is the "Info" message type of the Language Server Protocol. The sign-in is already
  // complete here, so the message is sent on a context that a late cancel of the request does not
  // stop.
  core::Json msg = {{"type", 3}, {"message", "quillmar: signed in to " + e.name + " MCP server"}};
  if (auto s = methods::NotifyClient(core::WithoutCancel(ctx), "window/showMessage", msg); !s)
    core::log::Warn("mcpservers: failed to notify OAuth success", {{"name", name}, {"error", s.error()}});
  return {};
}

namespace {

// Filled by position, so the order must stay that of TestOutcome's fields.
Server::TestOutcome FromProbe(const ProbeResult& r) { return {r.ok, r.toolCount, r.toolNames, r.error}; }

// The token comes in separately because only the caller knows whether the entry's own bearer token
// or one from OAuth applies.
ProbeInput ProbeInputOf(const MCPServerEntry& e, std::string token) {
  return {e.name, e.command, e.args, e.env, e.url, e.headers, std::move(token)};
}

}  // namespace

// An error means the entry could not be loaded or found. A connector that was probed and did not
// answer well is a normal result with ok false and the probe's error text.
core::Result<Server::TestOutcome> Server::TestConnection(const core::Context& ctx, const std::string& name) {
  auto entry = store_.Get(name);
  if (!entry) return Fail(Error::Wrap(entry.error(), "mcpservers: load server for test"));
  if (!*entry) return Fail(NotFound(name));
  const auto& e = **entry;
  std::string token = e.bearerToken;
  // In OAuth mode the resolved token replaces bearerToken even when the entry has one.
  if (!e.url.empty() && e.authMode == kAuthModeOAuth) token = resolveOAuthToken(ctx, e, secrets()).token;
  return FromProbe(ProbeServer(ctx, ProbeInputOf(e, token)));
}

// Tests an entry that need not be saved. A broken rule is reported in the outcome like a failed
// probe, and the token is the entry's bearerToken in every mode.
Server::TestOutcome Server::TestConfig(const core::Context& ctx, const MCPServerEntry& server) {
  if (auto s = validateEntry(server); !s) return TestOutcome{false, 0, {}, s.error().text()};
  return FromProbe(ProbeServer(ctx, ProbeInputOf(server, server.bearerToken)));
}

core::Status Server::SetTarnServerDisabled(const std::string& serverName, bool disabled) {
  if (serverName.empty()) return Fail("server name is required");
  std::string path = tarnSettingsPath_.empty() ? core::QuillmarConfigFile("settings.yaml") : tarnSettingsPath_;
  return writeTarnServerDisabled(path, serverName, disabled);
}

namespace {

// Sorts the keys of every mapping so the writer emits them in order.
YAML::Node Sorted(const YAML::Node& n) {
  if (n.IsMap()) {
    // A std::map, not a sorted vector: assigning a YAML::Node writes into
    // the node it refers to, so nodes must never be swapped in place.
    std::map<std::string, YAML::Node> items;
    // Keys are compared as text, and a key that is itself a list or mapping throws, which is why
    // the caller runs this inside its try block. {b: 1, a: {d: 2, c: 3}} becomes {a: {c: 3, d: 2},
    // b: 1}.
    for (const auto& kv : n) items.emplace(kv.first.as<std::string>(), Sorted(kv.second));
    YAML::Node out(YAML::NodeType::Map);
    for (auto& [k, v] : items) out[k] = v;
    return out;
  }
  if (n.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    for (const auto& v : n) out.push_back(Sorted(v));
    return out;
  }
  return n;
}

std::mutex& TarnSettingsMutex() {
  // Allocated once and never freed, so a thread still writing while the process exits does not
  // meet a destroyed mutex.
  static std::mutex& m = *new std::mutex();
  return m;
}

}  // namespace

core::Status writeTarnServerDisabled(const std::string& path, const std::string& name, bool disabled) {
  // One read-change-write at a time: concurrent calls would otherwise each
  // start from the old file and the last rename would drop the other's
  // change. The mutex orders this process's calls, the lock file beside the
  // settings those of every helper on the folder.
  std::lock_guard lk(TarnSettingsMutex());
  auto slash = path.rfind('/');
  // A bare "settings.yaml" or a path directly under "/" has no folder to create.
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    std::error_code ec;
    // The folder must exist before the lock file can be made beside the settings. Only a folder
    // created here is narrowed to its owner; an existing one keeps its mode.
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return Fail("create quillmar config directory: mkdir " + dir + ": " + ec.message());
      ::chmod(dir.c_str(), 0700);
    }
  }
  auto lock = core::LockBeside(path);
  if (!lock) return Fail(Error::Wrap(lock.error(), "lock global quillmar settings"));
  YAML::Node doc(YAML::NodeType::Map);
  std::string text;
  {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      // A missing file counts as empty settings. Any other failure to open ends the call, because
      // going on would replace settings that could not be read.
      if (errno != ENOENT) return Fail(Error::Wrap(Error::Errno("open", path, errno), "read global quillmar settings"));
    } else {
      std::stringstream ss;
      ss << f.rdbuf();
      text = ss.str();
    }
  }
  if (!text.empty()) {
    try {
      YAML::Node parsed = YAML::Load(text);
      // An empty or null document keeps the empty mapping, while a list or plain value at the top
      // is refused, so the file stays as it is. Reading each top-level key as text brings out an
      // unusable key now, as a parse error.
      if (parsed.IsMap()) {
        for (const auto& kv : parsed) (void)kv.first.as<std::string>();
        doc = parsed;
      } else if (!parsed.IsNull()) {
        return Fail(
            "parse global quillmar settings: yaml: unmarshal errors:\n  line 1: cannot unmarshal into a mapping");
      }
    } catch (const YAML::Exception& e) {
      return Fail(std::string("parse global quillmar settings: yaml: ") + e.what());
    }
  }
  // Other servers and this server's other keys are carried over; a missing or non-mapping value
  // counts as an empty mapping. With {a: {url: x}}, name "a" and disabled true, the section
  // becomes {a: {disabled: true, url: x}}.
  YAML::Node servers = doc["mcp_servers"].IsMap() ? YAML::Clone(doc["mcp_servers"]) : YAML::Node(YAML::NodeType::Map);
  YAML::Node entry = servers[name].IsMap() ? YAML::Clone(servers[name]) : YAML::Node(YAML::NodeType::Map);
  entry["disabled"] = disabled;
  servers[name] = entry;
  doc["mcp_servers"] = servers;
  std::string out;
  try {
    // The full text is built in memory first, so a failure here leaves the old file in place. The
    // document is emitted anew, without the YAML comments of the old text.
    YAML::Emitter em;
    em.SetIndent(4);
    em << Sorted(doc);
    if (!em.good()) return Fail("marshal global quillmar settings: " + em.GetLastError());
    out = std::string(em.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return Fail(std::string("marshal global quillmar settings: ") + e.what());
  }
  if (auto s = atomicWriteFile(path, out, 0600); !s)
    return Fail(Error::Wrap(s.error(), "write global quillmar settings"));
  return {};
}

std::function<core::Status()> Server::watchStore(core::Clock::duration interval) {
  // Taken before the thread starts, so the file's present state is the baseline and is not
  // announced as a change.
  rememberStamp();
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
  };
  // Shared by the thread and the returned function, so it lives as long as either needs it. The
  // thread also uses this, so the server must outlive the thread: stop the watch before destroying
  // it.
  auto w = std::make_shared<Watch>();
  w->thread = std::thread([this, w, interval] {
    std::unique_lock lk(w->mu);
    // Yields false when the interval runs out, which leads to a check, and true as soon as stop is
    // set, so stopping does not wait out the interval.
    while (!w->cv.wait_for(lk, interval, [&] { return w->stop; })) {
      // The mutex is free during the check and the hook, so a stop request can set its flag
      // meanwhile. The hook runs on this thread.
      lk.unlock();
      if (storeChangedOutside() && hooks_.changed) hooks_.changed();
      lk.lock();
    }
  });
  // Idempotent: shut-down and the handler's destructor may both call it.
  return [w]() -> core::Status {
    {
      std::lock_guard lk(w->mu);
      if (w->stop) return {};
      w->stop = true;
    }
    w->cv.notify_all();
    // Joined after the mutex is released, since the thread needs it to wake up and leave. The join
    // waits for a running hook, so the stop function must not be called from that hook.
    w->thread.join();
    return {};
  };
}

}  // namespace quillmar::mcp
