// Agent-server records and the name rule.
#include <gtest/gtest.h>

#include "core/record.h"
#include "nav/agent_servers.h"

using namespace quillmar;
using namespace quillmar::nav;

// Trimming comes before the comparison with the default name, so "", "  \t" and " default\n" all
// end as "quillmar". The comparison is case-sensitive, which is why "Default" stays. Trimming also
// covers Unicode spaces: U+00A0 and U+3000 around "x" are removed.
TEST(NavAgentServers, NormalizeName) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "quillmar"},        {"  \t", "quillmar"},   {"default", "quillmar"}, {" default\n", "quillmar"},
      {"  claude ", "claude"}, {"Default", "Default"}, {"local", "local"},      {"\u00a0x\u3000", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeAgentServerName(c.in), c.want) << "[" << c.in << "]";
}

// Most unset config fields vanish from the JSON, while a binary distribution writes archive and
// cmd even when they are empty.
TEST(NavAgentServers, Encoding) {
  ACPAgentServerConfig onlyType;
  onlyType.Type = "registry";
  EXPECT_EQ(core::ToJson(onlyType).dump(), R"({"type":"registry"})");
  EXPECT_EQ(core::ToJson(ACPAgentServerConfig{}).dump(), "{}");
  EXPECT_EQ(core::ToJson(ACPAgentServerBinaryDistribution{}).dump(), R"({"archive":"","cmd":""})");

  ACPAgentServers servers;
  auto& c = servers["custom-one"];
  c.Type = "custom";
  c.Command = "/bin/agent";
  c.Args = {"--acp"};
  // The keys go in as Z, A and must come out as A, Z.
  c.Env = {{"Z", "1"}, {"A", "2"}};
  c.Binary["linux-x86_64"] = {"https://example.invalid/a.tgz", "", "bin/agent", {}, {}};
  c.DefaultConfigOptions = {{"model", "fast"}};
  servers["registry-one"].Type = "registry";
  std::string want =
      R"({"custom-one":{"type":"custom","command":"/bin/agent","args":["--acp"],"env":{"A":"2","Z":"1"},)"
      R"("binary":{"linux-x86_64":{"archive":"https://example.invalid/a.tgz","cmd":"bin/agent"}},)"
      R"("default_config_options":{"model":"fast"}},"registry-one":{"type":"registry"}})";
  EXPECT_EQ(core::ToJson(servers).dump(), want);

  // Encoding the decoded value must give the same text again, so a field lost in either direction
  // shows up here.
  ACPAgentServers back;
  ASSERT_TRUE(core::FromJson(core::Json::parse(want), back));
  EXPECT_EQ(core::ToJson(back).dump(), want);

  // A plain string is not accepted as a one-element list.
  ACPAgentServerConfig bad;
  auto st = core::FromJson(core::Json::parse(R"({"args":"--acp"})"), bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "json: cannot unmarshal string into Go struct field ACPAgentServerConfig.args of type []string");
}
