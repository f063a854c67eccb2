/*
 * Converts IP addresses between text, socket addresses and raw bytes, and decides whether an
 * address is public by matching it against two tables of prefixes. The bytes stay in network order
 * throughout, so the leading bits of a prefix are the leading bits of the array. IPv4-mapped IPv6
 * addresses are recognised both when printing and when classing, and their last four bytes are
 * then handled as IPv4.
 */
#include "core/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace quillmar::core {

namespace {

struct Prefix {
  std::array<uint8_t, 16> bytes;
  int bits;
};

// Compares the whole bytes first, then the leading bits of the next one. For 172.16/12 that is one
// byte and 4 bits, mask 0xf0: 172.31 matches (0x1f becomes 0x10), 172.32 does not (0x20).
bool InPrefix(const uint8_t* addr, const Prefix& p) {
  int full = p.bits / 8;
  if (std::memcmp(addr, p.bytes.data(), full) != 0) return false;
  int rest = p.bits % 8;
  // Needed for full-length prefixes: at 32 or 128 bits, addr[full] would lie past the end of the
  // address.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (addr[full] & mask) == (p.bytes[full] & mask);
}

// IPv4 ranges that are not public.
const Prefix kV4[] = {
    {{0, 0, 0, 0}, 32},  // unspecified
    {{127}, 8},          // loopback
    {{10}, 8},           // private
    {{172, 16}, 12},     // private
    {{192, 168}, 16},    // private
    {{169, 254}, 16},    // link-local
    {{224}, 4},          // multicast
    {{100, 64}, 10},     // shared address space
    {{192, 0, 0}, 24},   // IETF protocol assignments
    {{198, 18}, 15},     // benchmarking
    {{240}, 4},          // reserved, the broadcast address included
};

// IPv6 ranges that are not public (mapped IPv4 is handled before).
const Prefix kV6[] = {
    {{}, 128},                                                // unspecified
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // loopback
    {{0xfc}, 7},                                              // unique local
    {{0xfe, 0x80}, 10},                                       // link-local
    {{0xff}, 8},                                              // multicast
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},               // local-use IPv4/IPv6 translation
};

bool IsMappedV4(const uint8_t* b) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, prefix, 12) == 0;
}

}  // namespace

std::optional<IPAddr> ParseIPAddr(std::string_view text) {
  // inet_pton wants a terminated string, which a string_view does not promise.
  std::string s(text);
  IPAddr a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.v4 = true;
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

std::optional<IPAddr> SockaddrIP(const struct sockaddr* addr, socklen_t len) {
  IPAddr a;
  // The length is checked as well as the family, so that a short socket address is not read past
  // its end.
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    a.v4 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    return a;
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

std::string IPAddrText(const IPAddr& addr) {
  // Zeroed, so the result is an empty text if inet_ntop writes nothing.
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.v4) inet_ntop(AF_INET, addr.bytes.data(), buf, sizeof buf);
  else if (IsMappedV4(addr.bytes.data())) inet_ntop(AF_INET, addr.bytes.data() + 12, buf, sizeof buf);
  else inet_ntop(AF_INET6, addr.bytes.data(), buf, sizeof buf);
  return buf;
}

bool isPublicAddr(const IPAddr& addr) {
  const uint8_t* v4 = nullptr;
  if (addr.v4) {
    v4 = addr.bytes.data();
  } else if (IsMappedV4(addr.bytes.data())) {
    v4 = addr.bytes.data() + 12;
  }
  if (v4) {
    for (const auto& p : kV4) {
      if (InPrefix(v4, p)) return false;
    }
    return true;
  }
  for (const auto& p : kV6) {
    if (InPrefix(addr.bytes.data(), p)) return false;
  }
  return true;
}

}  // namespace quillmar::core
