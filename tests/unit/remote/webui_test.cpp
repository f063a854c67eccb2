/*
 * Checks the text rules of remote access: which encoding headers allow gzip, how port, bind
 * address and URLs follow from settings, and how a reply becomes JSON. The port test passes its
 * input through process-wide environment variables and unsets them afterwards; the other calls
 * take plain arguments.
 */
#include <gtest/gtest.h>

#include "remote/access_server.h"

using namespace quillmar;

TEST(WebClient, AcceptsGzip) {
  struct Case {
    const char* header;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"br, gzip;q=0.8, deflate", true},
      {"GZIP ; Q=0.5", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=abc", false},
      {"identity", false},
      {"br, *;q=0.1", true},
      {"*;q=0, gzip;q=0.5", true},  // the gzip entry decides
      {"gzip;q=0, *", false},       // the gzip entry decides and ends the search
      {"*;q=0.5, *;q=0", false},    // a later "*" replaces an earlier one
      {"gzip;level=1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::AcceptsGzip(c.header), c.want) << c.header;
}

TEST(RemoteAccess, PortBindAndURLRules) {
  struct PortCase {
    const char* port;
    const char* slot;
    int want;
  };
  // A usable port wins over the slot. Without one the slot shifts the default by ten each, so 3
  // gives 8737 + 30 = 8767 and 64 gives 8737 + 640 = 9377; 65 is out of range and falls back to
  // 8737.
  const PortCase ports[] = {
      {"", "", 8737},  {"0", "", 8737},  {"65536", "", 8737}, {"abc", "", 8737}, {"65535", "", 65535},
      {"", "3", 8767}, {"", "64", 9377}, {"", "65", 8737},    {"", "x", 8737},   {"9000", "3", 9000},
  };
  for (const auto& c : ports) {
    setenv("QUILLMAR_REMOTE_PORT", c.port, 1);
    setenv("QUILLMAR_WORKTREE_SLOT", c.slot, 1);
    EXPECT_EQ(remote::DefaultPort(), c.want) << c.port << "/" << c.slot;
  }
  unsetenv("QUILLMAR_REMOTE_PORT");
  unsetenv("QUILLMAR_WORKTREE_SLOT");

  EXPECT_EQ(*remote::BindAddress("loopback"), "127.0.0.1");
  EXPECT_EQ(*remote::BindAddress("all"), "0.0.0.0");
  for (const char* bad : {"", "wifi", "Loopback"}) {
    auto r = remote::BindAddress(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("remoteaccess: unknown bind mode \"") + bad +
                                    "\" (want \"loopback\", \"tailscale\" or \"all\")");
  }
  EXPECT_EQ(remote::ServiceURLs("loopback", 8737, false, ""), std::vector<std::string>{"http://127.0.0.1:8737"});
  EXPECT_EQ(remote::ServiceURLs("tailscale", 443, true, "desk.tail.ts.net"),
            std::vector<std::string>{"https://desk.tail.ts.net:443"});
  EXPECT_TRUE(remote::ServiceURLs("wifi", 1, true, "").empty());
  // These addresses depend on the machine, so only their form is checked: https, no loopback, and
  // no bracket, which a URL needs around an IPv6 address.
  for (const auto& u : remote::ServiceURLs("all", 9, true, "")) {
    EXPECT_EQ(u.rfind("https://", 0), 0u);
    EXPECT_EQ(u.find("127."), std::string::npos);
    EXPECT_EQ(u.find('['), std::string::npos);
  }
}

TEST(RemoteAccess, ReplyJSONSortsKeysAndEscapesMarkup) {
  core::Json v = core::Json::object();
  v["zeta"] = "<b>&</b>";
  v["alpha"] = 1;
  // The keys went in zeta first, so alpha in front shows the sorting.
  EXPECT_EQ(remote::EncodeReplyJSON(v), "{\"alpha\":1,\"zeta\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
}
