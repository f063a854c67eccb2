// IP addresses and their classes: which addresses are public (reachable on
// the internet) and which are not (loopback, private, link-local, multicast,
// shared, reserved and the other special ranges). An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is classed as the IPv4 address it carries.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::core {

struct IPAddr {
  bool v4 = false;
  // IPv4 in the first four bytes; IPv6 in all sixteen.
  std::array<uint8_t, 16> bytes{};
};

// A numeric IPv4 or IPv6 address ("10.0.0.1", "::ffff:10.0.0.1", "fe80::1").
std::optional<IPAddr> ParseIPAddr(std::string_view text);
// The address of a socket address (AF_INET or AF_INET6 only).
std::optional<IPAddr> SockaddrIP(const struct sockaddr* addr, socklen_t len);

// The address as text; an IPv4-mapped IPv6 address as the IPv4 address.
std::string IPAddrText(const IPAddr& addr);

// Whether addr is in none of the non-public classes.
bool isPublicAddr(const IPAddr& addr);

}  // namespace quillmar::core
