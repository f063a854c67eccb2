// The machine's network interface addresses as the remote access server
// needs them: in the order the system lists them, with the Tailscale range.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace quillmar::remote {

struct InterfaceAddress {
  std::string text;   // "192.168.1.5", "fe80::1"
  bool ipv4 = false;  // a 4-byte address or an IPv4-mapped IPv6 one (text is then dotted)
  bool loopback = false;
  bool tailscale = false;  // IPv4 inside 100.64.0.0/10
};

// Every IP address of the machine's interfaces, in system order.
core::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

// The first Tailscale IPv4 address, or "remoteaccess: no Tailscale interface
// found (no IPv4 in 100.64.0.0/10)".
core::Result<std::string> TailscaleIP();

// The machine's host name; "" when it cannot be read.
std::string HostName();

}  // namespace quillmar::remote
