// The remote access server's own certificate authority: an ECDSA P-256 CA
// kept for ten years (renewed 30 days before its end) and a server
// certificate it issues for every name and address a phone may use, kept
// beside the state file and reused while it is still good.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace quillmar::remote {

inline constexpr const char* kCACertFile = "remote-access-ca.pem";
inline constexpr const char* kCAKeyFile = "remote-access-ca-key.pem";
inline constexpr const char* kLeafCertFile = "remote-access-cert.pem";
inline constexpr const char* kLeafKeyFile = "remote-access-key.pem";

struct ServerCertificate {
  std::string certPEM;  // the leaf
  std::string keyPEM;   // the leaf's key (PKCS#8)
  std::string caPEM;    // the CA certificate, served at "/ca.crt"
};

// The host list for a bind mode: "localhost", "127.0.0.1", "::1", the host
// name, then every non-loopback interface address in system order (for
// "tailscale" only the Tailscale IPv4 addresses).
std::vector<std::string> TLSHosts(const std::string& bind);

// Loads the CA and the leaf from folder, reusing each when it is still good
// and its key parses and matches, and makes (and writes atomically, 0600 in
// a 0700 folder) whatever is not, all under the lock "remote-access-ca.pem.lock"
// in folder. now is the clock of the whole call.
core::Result<ServerCertificate> LoadOrCreateCert(
    const std::string& folder, const std::vector<std::string>& hosts,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether the certificate (PEM) names host: an IP entry for an address (an
// IPv4 address and its mapped form are equal), else a DNS entry equal byte
// for byte.
bool CertCoversHost(const std::string& certPEM, const std::string& host);

}  // namespace quillmar::remote
