// The remote access server: the helper's HTTP(S) and WebSocket endpoint for
// paired phones. It is built once, starts disabled (or enables itself in
// the background when the user asked for that), and is enabled on a bind
// mode ("loopback", "all", "tailscale") and port with the matching TLS mode:
// plain HTTP on loopback, a trusted Tailscale certificate, or a certificate
// of the local CA. Phones pair through the HTTP API, open a browser session
// with their device token and speak JSON-RPC over one WebSocket.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "net/http_server.h"
#include "remote/auth_store.h"
#include "remote/hub.h"
#include "remote/records.h"
#include "rpc/server.h"

namespace quillmar::remote {

// Runs one phone message through the central handler's remote entry.
using DispatchFunc = std::function<rpc::Outcome(const std::string& clientId, rpc::Request& req)>;

struct AccessOptions {
  std::string statePath;
  DispatchFunc dispatch;
  std::function<bool(const std::string& method)> isConcurrentMethod;
  Hub* hub = nullptr;
  // Called with a phone's client id after its connection ended and its
  // requests drained (at most 2 s).
  std::function<void(const std::string& clientId)> onDisconnect;
  std::function<bool()> engagementMetricsEnabled;
  // Keep-alive of phone sockets (tests shorten them).
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::milliseconds pongTimeout{90000};
};

inline constexpr int kDefaultRemotePort = 8737;
inline constexpr const char* kSessionCookie = "quillmar_remote_session";
inline constexpr size_t kMaxPostBody = 1 << 20;
inline constexpr int64_t kMaxPreviewBytes = 20 << 20;

// Port 0 given to Enable becomes this: QUILLMAR_REMOTE_PORT, else 8737 + 10
// x QUILLMAR_WORKTREE_SLOT (1..64), else 8737.
int DefaultPort();
// "127.0.0.1", "0.0.0.0", the Tailscale address, or the unknown-bind error.
core::Result<std::string> BindAddress(const std::string& bind);
core::Error UnknownBindError(const std::string& bind);
std::vector<std::string> ServiceURLs(const std::string& bind, int port, bool tls, const std::string& dnsName);

// Whether the "Origin" header is absent or names exactly the request's Host.
bool CheckOrigin(const net::Request& req);
// A JSON reply body: keys in byte order, <, > and & escaped, a newline.
std::string EncodeReplyJSON(const core::Json& value);

// The web client: a static folder, else the embedded bundle, else the
// fallback page; with a development server in front when devServerURL is set.
net::HandlerFunc WebClientHandler(const std::string& staticDir, const std::string& devServerURL);
// Whether the Accept-Encoding header allows gzip.
bool AcceptsGzip(const std::string& acceptEncoding);

class AccessServer {
 public:
  static core::Result<std::unique_ptr<AccessServer>> New(AccessOptions opts);
  ~AccessServer();

  core::Result<RemoteAccessStatus> Enable(std::string bind, int port, std::string staticDir, std::string devServerURL);
  core::Status Disable();
  core::Status Close() { return Disable(); }
  RemoteAccessStatus Status();
  core::Status SetAutoStart(bool on, const std::string& bind);
  core::Result<RemoteAccessPairingCode> CreatePairingCode();
  core::Status ConfirmPairing(const std::string& pairingId, const std::string& code);
  core::Status RevokeDevice(const std::string& deviceId);

  // The stored auto-start flag and bind.
  std::pair<bool, std::string> AutoStartConfig() { return auth_->AutoStartConfig(); }
  AuthStore& auth() { return *auth_; }
  // Live phone connections per device id.
  std::map<std::string, int> Connected();

 private:
  explicit AccessServer(AccessOptions opts, std::unique_ptr<AuthStore> auth);
  struct Enablement;
  std::string Folder() const;
  RemoteAccessTailscaleInfo TailscaleInfo();
  core::Status DisableLocked(std::unique_lock<std::mutex>& enableLock);
  // Marks serving over and takes the close functions of the connected
  // phones. The caller holds mu_.
  std::vector<std::function<void()>> EndServingLocked();
  std::shared_ptr<net::Router> Routes(const std::string& staticDir, const std::string& devServerURL);

  // HTTP API.
  std::optional<std::string> SessionDevice(const net::Request& req);
  void HandlePair(const net::Request& req, net::Response& resp);
  void HandlePairComplete(const net::Request& req, net::Response& resp);
  void HandleSession(const net::Request& req, net::Response& resp);
  void HandleMe(const net::Request& req, net::Response& resp);
  void HandleWSTicket(const net::Request& req, net::Response& resp);
  void HandleFile(const net::Request& req, net::Response& resp);
  void HandleCACert(const net::Request& req, net::Response& resp);
  void HandleWS(const net::Request& req, net::Response& resp);
  void ServeConn(const std::shared_ptr<net::WebSocket>& ws, const std::string& deviceId);

  const AccessOptions opts_;
  std::unique_ptr<AuthStore> auth_;
  // Serialises Enable and Disable.
  std::mutex enableMu_;
  std::mutex mu_;
  std::shared_ptr<Enablement> current_;
  // What the current enablement serves with. Ending it keeps the address
  // and clears the warning and the CA certificate.
  struct Serving {
    bool enabled = false;
    std::string bind;
    int port = 0;
    std::string staticDir;
    bool tls = false;
    std::string tsDNSName;
    std::string tlsWarning;
    std::string caPEM;
  };
  Serving serving_;
  std::map<std::string, int> connected_;
  std::map<std::string, std::function<void()>> closeFns_;
  std::mutex probeMu_;
  std::chrono::steady_clock::time_point probeAt_{};
  bool probed_ = false;
  RemoteAccessTailscaleInfo probe_;
};

}  // namespace quillmar::remote
