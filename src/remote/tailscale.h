// The Tailscale tool, run as an outside program: the machine's MagicDNS
// name, a certificate that phones already trust (cached beside the state
// file), and the Tailscale section of the remote access status.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "remote/records.h"

namespace quillmar::remote {

inline constexpr const char* kTailscaleCertFile = "tailscale-cert.pem";
inline constexpr const char* kTailscaleKeyFile = "tailscale-key.pem";

struct TailscaleStatus {
  std::string backendState;
  std::string dnsName;  // without its trailing dot
  bool httpsEnabled = false;
};

// The tool on PATH, else "tailscale CLI not found".
core::Result<std::string> TailscaleBinary();
core::Result<TailscaleStatus> ParseTailscaleStatus(const std::string& output);

struct TailscaleCert {
  std::string dnsName;
  std::string certPEM;  // the chain
  std::string keyPEM;
};
// The DNS name and a trusted certificate for it: the cached one while it
// loads, matches the name and has more than 24 hours left, else a new one
// from the tool (then cached).
core::Result<TailscaleCert> GetTailscaleCert(
    const std::string& folder, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Never fails: failures land in "error".
RemoteAccessTailscaleInfo ProbeTailscale(const std::string& folder);

}  // namespace quillmar::remote
