// Absolute URLs: the plain web addresses read without libcurl give exactly
// what libcurl gives, and only other texts load libcurl.
#include "net/url.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quillmar;

std::string Show(const core::Result<net::URLParts>& r) {
  if (!r) return "error: " + r.error().text();
  return "scheme=" + r->scheme + "|host=" + r->host + "|port=" + r->port + "|path=" + r->path + "|url=" + r->url;
}

bool CurlLoaded() {
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

// Every combination of these pieces is read by both readers; the outcomes
// must agree field by field, errors included. The pieces hold the plain
// form and each way out of it: numeric and odd hosts, user information,
// ports with zeros or out of range, dot segments, escapes, empty queries
// and fragments, characters libcurl refuses.
TEST(ParseURL, AgreesWithLibcurl) {
  const std::vector<std::string> schemes = {"https://", "http://", "HTTPS://", "hTTp://", "http:/",  "http:///",
                                            "ftp://",   "ws://",   "https:",   "",        "1http://"};
  const std::vector<std::string> hosts = {
      "cdn.example.com", "localhost", "Example.COM", "h.",    ".a",    "a..b", "a_b", "-h",  "127.0.0.1",       "127.1",
      "0x7f.1",          "cafe.be",   "1.2.3.4g",    "[::1]", "u:p@h", "h%41", "",    "h h", "xn--bcher-kva.ch"};
  const std::vector<std::string> ports = {"", ":", ":443", ":80", ":8080", ":080", ":0", ":65535", ":65536", ":1x"};
  const std::vector<std::string> paths = {"",         "/",     "/registry/v1/latest/registry.json",
                                          "/a/../b",  "/./b",  "/.well-known/x",
                                          "//x",      "/a%2e", "/a%zz",
                                          "/a b",     "/a\"b", "/a\\b",
                                          "/a@b:c;d", "/a/..", "/~u/(x)*+,=!$&'"};
  const std::vector<std::string> tails = {"",   "?",      "#",   "?q=1", "?q=a%20b&r=/x?y",
                                          "#f", "#f?g#h", "?q#", "?#f",  "?a b"};
  size_t n = 0;
  for (const auto& s : schemes) {
    for (const auto& h : hosts) {
      for (const auto& port : ports) {
        for (const auto& path : paths) {
          for (const auto& tail : tails) {
            std::string text = s + h + port + path + tail;
            ASSERT_EQ(Show(net::ParseURL(text)), Show(net::ParseURLWithLibcurl(text))) << text;
            ++n;
          }
        }
      }
    }
  }
  EXPECT_GT(n, 100000u);
}

// The forms read without libcurl, and how they come out.
TEST(ParseURL, PlainWebAddressesLeaveLibcurlUnloaded) {
  if (CurlLoaded()) GTEST_SKIP() << "libcurl was loaded before this test";
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://cdn.example.com/registry/v1/latest/registry.json",
       "scheme=https|host=cdn.example.com|port=|path=/registry/v1/latest/registry.json|"
       "url=https://cdn.example.com/registry/v1/latest/registry.json"},
      {"HTTP://LocalHost:8080?x=1#f", "scheme=http|host=LocalHost|port=8080|path=/|url=http://LocalHost:8080/?x=1#f"},
      {"https://github.com/user-attachments/a.png",
       "scheme=https|host=github.com|port=|path=/user-attachments/a.png|url=https://github.com/user-attachments/a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(net::ParseURL(c.in)), c.want) << c.in;
  EXPECT_FALSE(CurlLoaded());
  // Anything else is libcurl's: "127.1" is an IPv4 address it rewrites.
  EXPECT_EQ(Show(net::ParseURL("http://127.1/a/../b")),
            "scheme=http|host=127.0.0.1|port=|path=/b|url=http://127.0.0.1/b");
  EXPECT_TRUE(CurlLoaded());
}

}  // namespace
