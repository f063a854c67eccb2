/*
 * Lists the machine's interface addresses, marks loopback and Tailscale ones, and reads the host
 * name. TailscaleIP picks its answer from the same list.
 */
#include "remote/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmar::remote {

namespace {

InterfaceAddress FromV4(const unsigned char* b) {
  InterfaceAddress a;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, b, buf, sizeof buf);
  a.text = buf;
  a.ipv4 = true;
  a.loopback = b[0] == 127;
  a.tailscale = b[0] == 100 && (b[1] & 0xc0) == 64;
  return a;
}

}  // namespace

core::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::Fail(core::Error::Errno("route", "ip+net", errno));
  std::vector<InterfaceAddress> out;
  for (auto* it = list; it; it = it->ifa_next) {
    // An interface can be listed without an address.
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      out.push_back(FromV4(reinterpret_cast<const unsigned char*>(&sin->sin_addr)));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const unsigned char* b = sin6->sin6_addr.s6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        // The last 4 of the 16 bytes are the IPv4 address.
        out.push_back(FromV4(b + 12));
        continue;
      }
      InterfaceAddress a;
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, b, buf, sizeof buf);
      a.text = buf;
      a.loopback = IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr);
      out.push_back(std::move(a));
    }
  }
  freeifaddrs(list);
  return out;
}

core::Result<std::string> TailscaleIP() {
  auto addrs = ListInterfaceAddresses();
  if (!addrs) return core::Fail(addrs.error());
  for (const auto& a : *addrs)
    if (a.tailscale) return a.text;
  return core::Fail("remoteaccess: no Tailscale interface found (no IPv4 in 100.64.0.0/10)");
}

std::string HostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return "";
  // A truncated name may come back without its terminator.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

}  // namespace quillmar::remote
