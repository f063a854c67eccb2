/*
 * Runs the remote access server and reports its state. Enable stops any earlier server, listens,
 * chooses a certificate, publishes the new state and starts a serving thread; Disable undoes this.
 * enableMu_ serialises these two and is taken before mu_, which guards the published state, the
 * connection counts and the close callbacks. Status and the pairing calls work from copies taken
 * under mu_, so slow lookups run without it. Devices, pairings and the auto-start choice live in
 * the AuthStore.
 */
#include "remote/access_server.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "core/gofmt.h"
#include "core/log.h"
#include "remote/local_ca.h"
#include "remote/netaddr.h"
#include "remote/tailscale.h"

namespace quillmar::remote {

namespace {

using namespace std::chrono;

// An unset variable and an empty one read the same.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool ParseInt(const std::string& s, long& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return false;
  // Caps what reaches std::stol, which throws on overflow; twelve digits fit a 64-bit long. On
  // failure out keeps its old value.
  if (s.size() > 12) return false;
  out = std::stol(s);
  return true;
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A URL with a scheme and a host.
bool ValidDevURL(const std::string& u) {
  auto p = u.find("://");
  if (p == std::string::npos || p == 0) return false;
  for (size_t i = 0; i < p; ++i) {
    char c = u[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  if (!std::isalpha(static_cast<unsigned char>(u[0]))) return false;
  std::string rest = u.substr(p + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty();
}

// Whether a code point is white space by the Unicode definition.
bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// s without any white-space character; bytes that are not UTF-8 stay.
std::string RemoveWhiteSpace(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE2 >> 4 is 14, so three bytes.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the string is taken as one byte, which keeps s[i + k]
    // within bounds.
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    // Each further byte adds six bits: E2 80 89 gives 0x2, then 0x80, then 0x2009, a thin space,
    // which is dropped.
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (!IsUnicodeSpace(c)) out.append(s, i, n);
    i += n;
  }
  return out;
}

}  // namespace

// One run of the server with its thread. The serving thread compares this object with current_ to
// learn whether its run is still the current one.
struct AccessServer::Enablement {
  std::shared_ptr<net::Server> server;
  std::thread serving;
};

// A valid explicit port wins over the slot. Slot 3 gives the default port plus 30, so parallel
// worktrees do not collide; a slot outside 1 to 64 is ignored without a warning.
int DefaultPort() {
  std::string v = Env("QUILLMAR_REMOTE_PORT");
  if (!v.empty()) {
    long n = 0;
    if (ParseInt(v, n) && n >= 1 && n <= 65535) return static_cast<int>(n);
    core::log::Warn("remoteaccess: ignoring invalid QUILLMAR_REMOTE_PORT", {{"value", v}});
  }
  long slot = 0;
  if (ParseInt(Env("QUILLMAR_WORKTREE_SLOT"), slot) && slot >= 1 && slot <= 64)
    return kDefaultRemotePort + 10 * static_cast<int>(slot);
  return kDefaultRemotePort;
}

core::Error UnknownBindError(const std::string& bind) {
  return core::Error::New("remoteaccess: unknown bind mode " + core::GoQuote(bind) + " (want \"loopback\", " +
                          "\"tailscale\" or \"all\")");
}

core::Result<std::string> BindAddress(const std::string& bind) {
  if (bind == "loopback") return std::string("127.0.0.1");
  if (bind == "all") return std::string("0.0.0.0");
  if (bind == "tailscale") return TailscaleIP();
  return core::Fail(UnknownBindError(bind));
}

// The DNS name is preferred for Tailscale because the certificate is checked against the name. If
// an address lookup fails, the list is simply empty.
std::vector<std::string> ServiceURLs(const std::string& bind, int port, bool tls, const std::string& dnsName) {
  std::string scheme = tls ? "https" : "http";
  std::string p = std::to_string(port);
  std::vector<std::string> out;
  if (bind == "loopback") {
    out.push_back(scheme + "://127.0.0.1:" + p);
  } else if (bind == "tailscale") {
    if (!dnsName.empty()) {
      out.push_back(scheme + "://" + dnsName + ":" + p);
    } else if (auto ip = TailscaleIP()) {
      out.push_back(scheme + "://" + *ip + ":" + p);
    }
  } else if (bind == "all") {
    if (auto addrs = ListInterfaceAddresses())
      for (const auto& a : *addrs)
        if (a.ipv4 && !a.loopback) out.push_back(scheme + "://" + a.text + ":" + p);
  }
  return out;
}

// A factory, because opening the store can fail and a constructor could not return that error.
core::Result<std::unique_ptr<AccessServer>> AccessServer::New(AccessOptions opts) {
  auto auth = AuthStore::Open(opts.statePath);
  if (!auth) return core::Fail(auth.error());
  return std::unique_ptr<AccessServer>(new AccessServer(std::move(opts), std::move(*auth)));
}

AccessServer::AccessServer(AccessOptions opts, std::unique_ptr<AuthStore> auth)
    : opts_(std::move(opts)), auth_(std::move(auth)) {}

AccessServer::~AccessServer() { (void)Disable(); }

std::string AccessServer::Folder() const {
  std::string dir = std::filesystem::path(opts_.statePath).parent_path().string();
  // A bare file name such as "state.json" has no parent path, so the current directory is meant.
  return dir.empty() ? "." : dir;
}

core::Status AccessServer::Disable() {
  std::unique_lock lk(enableMu_);
  return DisableLocked(lk);
}

// The lock parameter is there to show that the caller holds enableMu_; mu_ must not be held, as it
// is taken here.
core::Status AccessServer::DisableLocked(std::unique_lock<std::mutex>&) {
  std::shared_ptr<Enablement> en;
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lk(mu_);
    closers = EndServingLocked();
    en = std::move(current_);
    current_.reset();
  }
  // Called after mu_ is released, so a callback may take it.
  for (auto& fn : closers) fn();
  if (!en) return {};
  // A graceful shut-down of at most 3 s; what is left then is closed at once,
  // and that close is the result.
  (void)en->server->Shutdown(seconds(3));
  // Joining needs mu_ free, since the serving thread takes it when Serve fails. The id check keeps
  // that thread from joining itself, should a call arrive from it.
  if (en->serving.joinable() && en->serving.get_id() != std::this_thread::get_id()) en->serving.join();
  return {};
}

// The caller holds mu_ and must run the returned callbacks after releasing it. Only the enabled
// flag and the certificate texts are reset; Status ignores the rest while disabled.
std::vector<std::function<void()>> AccessServer::EndServingLocked() {
  std::vector<std::function<void()>> closers;
  for (auto& [k, fn] : closeFns_) closers.push_back(fn);
  serving_.enabled = false;
  serving_.tlsWarning.clear();
  serving_.caPEM.clear();
  return closers;
}

core::Result<RemoteAccessStatus> AccessServer::Enable(std::string bind, int port, std::string staticDir,
                                                      std::string devServerURL) {
  std::unique_lock elk(enableMu_);
  // The old server stops before the new arguments are checked, so it frees its port for reuse, but
  // a failed Enable leaves remote access off.
  if (auto s = DisableLocked(elk); !s) return core::Fail(s.error());
  if (bind.empty()) bind = "loopback";
  if (port == 0) port = DefaultPort();
  auto addr = BindAddress(bind);
  if (!addr) return core::Fail(addr.error());

  // A bad directory passed by the caller is an error, while a bad one from the environment only
  // logs a warning and leaves staticDir empty.
  if (!staticDir.empty()) {
    if (!IsDir(staticDir))
      return core::Fail("remoteaccess: staticDir " + core::GoQuote(staticDir) + " is not a readable directory");
  } else if (std::string envDir = Env("QUILLMAR_REMOTE_STATIC"); !envDir.empty()) {
    if (IsDir(envDir)) {
      staticDir = envDir;
    } else {
      core::log::Warn("remoteaccess: QUILLMAR_REMOTE_STATIC is not a readable directory, serving embedded bundle",
                      {{"dir", envDir}});
    }
  }
  if (devServerURL.empty()) devServerURL = Env("QUILLMAR_REMOTE_DEV_SERVER");
  if (!devServerURL.empty() && !ValidDevURL(devServerURL))
    return core::Fail("remoteaccess: invalid dev server URL " + core::GoQuote(devServerURL) +
                      " (want e.g. http://127.0.0.1:5179)");

  net::ServerOptions sopts;
  sopts.readHeaderTimeout = seconds(10);
  // One I/O thread serves every phone: the TLS and WebSocket work of a
  // message is small beside the request it carries, which runs on a task,
  // and a second thread only passes the socket poller back and forth.
  sopts.ioThreads = 1;
  auto server = std::make_shared<net::Server>(Routes(staticDir, devServerURL), sopts);
  std::string hostPort = *addr + ":" + std::to_string(port);
  if (port < 1 || port > 65535) {
    return core::Fail("remoteaccess: listen: listen tcp " + hostPort + ": address " + std::to_string(port) +
                      ": invalid port");
  }
  // Listening comes before the certificate work, so a busy port fails early. Connections are
  // served only once Serve runs, after TLS is set.
  if (auto l = server->Listen(hostPort); !l) return core::Fail(core::Error::Wrap(l.error(), "remoteaccess: listen"));

  bool tls = bind != "loopback";
  std::string dnsName, warning, caPEM;
  if (tls) {
    bool trusted = false;
    if (bind == "tailscale") {
      auto ts = GetTailscaleCert(Folder());
      if (ts) {
        if (auto s = server->SetTls(ts->certPEM, ts->keyPEM); s) {
          trusted = true;
          dnsName = ts->dnsName;
        } else {
          // Putting the load failure into ts lets the warning below take its reason from one
          // place, whether fetching or loading failed.
          ts = core::Fail(core::Error::Wrap(s.error(), "loading tailscale cert"));
        }
      }
      if (!trusted) {
        warning = "Couldn't get a trusted Tailscale certificate (" + ts.error().text() +
                  "). Serving with this desktop's own certificate instead \xE2\x80\x94 the phone must install and "
                  "trust the desktop's CA certificate, or the connection will fail.";
        core::log::Warn("remoteaccess: no Tailscale cert, falling back to local CA", {{"error", ts.error()}});
      }
    }
    if (!trusted) {
      auto cert = LoadOrCreateCert(Folder(), TLSHosts(bind));
      if (!cert) return core::Fail(core::Error::Wrap(cert.error(), "remoteaccess: certificate"));
      if (auto s = server->SetTls(cert->certPEM, cert->keyPEM); !s)
        return core::Fail(core::Error::Wrap(s.error(), "remoteaccess: load certificate"));
      // Kept only for the local certificate: Status offers the CA download link when this is not
      // empty.
      caPEM = cert->caPEM;
    }
  }

  // Published as current_ before the thread starts. Otherwise a Serve that failed at once would
  // find a different enablement there and leave the state marked enabled.
  auto en = std::make_shared<Enablement>();
  en->server = server;
  {
    std::lock_guard lk(mu_);
    current_ = en;
    serving_ = Serving{.enabled = true,
                       .bind = bind,
                       .port = port,
                       .staticDir = staticDir,
                       .tls = tls,
                       .tsDNSName = dnsName,
                       .tlsWarning = warning,
                       .caPEM = caPEM};
  }
  {
    std::lock_guard lk(probeMu_);
    // Makes the next TailscaleInfo probe afresh instead of repeating an answer from before this
    // change.
    probed_ = false;
  }
  // Weak, because the enablement owns the thread; a strong reference in the thread would let the
  // two keep each other alive.
  std::weak_ptr<Enablement> weak = en;
  en->serving = std::thread([this, server, weak] {
    auto s = server->Serve();
    if (s) return;
    core::log::Error("remoteaccess: server stopped", {{"error", s.error()}});
    // Serving ended on its own: this enablement is over, unless a later
    // Enable or Disable has replaced it already.
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lk(mu_);
      auto cur = weak.lock();
      if (!cur || current_ != cur) return;
      closers = EndServingLocked();
    }
    for (auto& fn : closers) fn();
  });

  // Auto-start follows the bind mode last enabled, but is not switched on here. A failed save is
  // only logged, since the server is already running.
  if (auto [on, storedBind] = auth_->AutoStartConfig(); on) {
    if (auto s = auth_->SetAutoStart(true, bind); !s)
      core::log::Warn("remoteaccess: could not update auto-start bind", {{"error", s.error()}});
  }
  core::log::Info("remoteaccess: enabled", {{"bind", bind}, {"tls", tls}, {"addr", server->Address()}});
  // Status may probe Tailscale, so other Enable and Disable calls need not wait for it. The result
  // may therefore already show a later change.
  elk.unlock();
  return Status();
}

std::map<std::string, int> AccessServer::Connected() {
  std::lock_guard lk(mu_);
  return connected_;
}

// A probe is reused for 15 seconds. It runs under probeMu_, so callers arriving meanwhile wait and
// share its answer instead of starting their own.
RemoteAccessTailscaleInfo AccessServer::TailscaleInfo() {
  std::lock_guard lk(probeMu_);
  auto now = steady_clock::now();
  if (!probed_ || now - probeAt_ > seconds(15)) {
    probe_ = ProbeTailscale(Folder());
    probeAt_ = now;
    probed_ = true;
  }
  return probe_;
}

RemoteAccessStatus AccessServer::Status() {
  Serving sv;
  std::map<std::string, int> connected;
  {
    // One lock for both copies, so the serving state and the counts belong to the same moment.
    std::lock_guard lk(mu_);
    sv = serving_;
    connected = connected_;
  }
  RemoteAccessStatus st;
  st.enabled = sv.enabled;
  std::tie(st.autoStart, st.autoStartBind) = auth_->AutoStartConfig();
  if (sv.enabled) {
    st.bind = sv.bind;
    st.port = sv.port;
    st.urls = ServiceURLs(sv.bind, sv.port, sv.tls, sv.tsDNSName);
    RemoteAccessTLS t;
    t.warning = sv.tlsWarning;
    if (!sv.tls) {
      t.mode = "plainHttp";
    } else if (!sv.tsDNSName.empty()) {
      t.mode = "trusted";
    } else {
      t.mode = "localCA";
      if (!sv.caPEM.empty() && !st.urls.empty()) t.caUrl = st.urls.front() + "/ca.crt";
    }
    st.tls = t;
  }
  st.tailscale = TailscaleInfo();
  for (const auto& d : auth_->ListDevices()) {
    // The count test keeps operator[] from adding an entry for a device without connections. Two
    // connections of one device add 2 to connectedClients but mark one device connected.
    int n = connected.count(d.id) ? connected[d.id] : 0;
    st.devices.push_back(
        RemoteAccessDevice{d.id, d.name, WholeSecondsRFC3339(d.createdAt), WholeSecondsRFC3339(d.lastSeenAt), n > 0});
    st.connectedClients += n;
  }
  for (const auto& p : auth_->ListPendingPairings())
    st.pendingPairings.push_back(RemoteAccessPendingPairing{p.id, p.deviceName, p.createdAt, p.expiresAt});
  return st;
}

core::Status AccessServer::SetAutoStart(bool on, const std::string& bind) {
  // Switching off also clears the stored bind mode, so the argument is not checked.
  if (!on) return auth_->SetAutoStart(false, "");
  if (bind != "loopback" && bind != "all" && bind != "tailscale") return core::Fail(UnknownBindError(bind));
  return auth_->SetAutoStart(true, bind);
}

core::Result<RemoteAccessPairingCode> AccessServer::CreatePairingCode() {
  Serving sv;
  {
    std::lock_guard lk(mu_);
    sv = serving_;
  }
  if (!sv.enabled) return core::Fail("remote access is not enabled");
  auto code = auth_->CreatePairingCode();
  if (!code) return core::Fail(code.error());
  return RemoteAccessPairingCode{code->first, FormatLocalRFC3339(code->second),
                                 ServiceURLs(sv.bind, sv.port, sv.tls, sv.tsDNSName)};
}

core::Status AccessServer::ConfirmPairing(const std::string& pairingId, const std::string& code) {
  std::string id = pairingId;
  auto b = id.find_first_not_of(" \t\r\n\v\f");
  // For "  ab " the first kept index is 2 and the last 3, so the length is 3 - 2 + 1 = 2.
  id = b == std::string::npos ? "" : id.substr(b, id.find_last_not_of(" \t\r\n\v\f") - b + 1);
  // The code loses inner spaces too, so "123 456" is checked as "123456"; the id is only trimmed
  // at its ends.
  return auth_->ConfirmPairing(id, RemoveWhiteSpace(code));
}

core::Status AccessServer::RevokeDevice(const std::string& deviceId) {
  // Revoking comes before closing, so a device cannot reconnect on a still valid registration once
  // its connections drop.
  if (auto s = auth_->RevokeDevice(deviceId); !s) return s;
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lk(mu_);
    // The slash ends the id, so revoking "dev1" does not close connections keyed "dev10/...".
    std::string prefix = deviceId + "/";
    for (auto& [k, fn] : closeFns_)
      if (k.compare(0, prefix.size(), prefix) == 0) closers.push_back(fn);
  }
  for (auto& fn : closers) fn();
  return {};
}

}  // namespace quillmar::remote
