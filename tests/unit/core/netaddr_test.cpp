/*
 * Pins down which IP addresses count as public, once from text and once from socket address
 * structures. Both paths end in the same classifier: a text or a sockaddr is first turned into an
 * address value, which may fail, and only a value that was obtained is classified. The tests
 * therefore stop at a failed conversion instead of reading an empty result.
 */
#include "core/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

using quillmar::core::isPublicAddr;
using quillmar::core::ParseIPAddr;
using quillmar::core::SockaddrIP;

namespace {

TEST(PublicAddress, ClassesOfTheTable) {
  struct Case {
    const char* addr;
    bool isPublic;
  };
  const Case cases[] = {
      // unspecified, loopback
      {"0.0.0.0", false},
      {"::", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"::1", false},
      // private
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"fd00::1", false},
      {"fc00::1", false},
      // link-local, multicast
      {"169.254.169.254", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"ff02::1", false},
      {"ff01::1", false},
      // shared, protocol assignments, benchmarking, reserved
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"192.0.0.8", false},
      {"192.0.1.1", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // local-use translation prefix, not the well-known one
      {"64:ff9b:1::a00:1", false},
      {"64:ff9b::a00:1", true},
      // mapped IPv4 is classed as IPv4
      {"::ffff:192.168.1.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      // documentation ranges count as public: the list above is the whole rule
      {"203.0.113.5", true},
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {"8.8.8.8", true},
      {"2606:4700::1111", true},
  };
  for (const auto& c : cases) {
    auto ip = ParseIPAddr(c.addr);
    ASSERT_TRUE(ip) << c.addr;
    EXPECT_EQ(isPublicAddr(*ip), c.isPublic) << c.addr;
  }
  // Only a bare address parses: a host name is not looked up, and a port after the address makes
  // the whole text fail.
  EXPECT_FALSE(ParseIPAddr("github.com"));
  EXPECT_FALSE(ParseIPAddr("10.0.0.1:80"));
}

TEST(PublicAddress, SocketAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  auto a = SockaddrIP(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  ASSERT_TRUE(a);
  EXPECT_FALSE(isPublicAddr(*a));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &v6.sin6_addr);
  auto b = SockaddrIP(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  ASSERT_TRUE(b);
  EXPECT_FALSE(isPublicAddr(*b));
  // A length too short for the family is not read.
  EXPECT_FALSE(SockaddrIP(reinterpret_cast<sockaddr*>(&v6), sizeof v4));
}

}  // namespace
