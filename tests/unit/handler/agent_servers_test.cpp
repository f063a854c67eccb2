/*
 * Runs `initialize` on a real handler against a loopback registry and follows the result from the
 * install records on disk to the agent catalogue. The settings name only one registry agent, while
 * the registry answers with two, one for npx and one for uvx. The repair works in the background,
 * so the test polls the record file before it compares anything.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../nav/testing.h"
#include "agents/catalogue.h"
#include "agents/registry.h"
#include "handler/method_table.h"
#include "support/loopback_http.h"

using namespace quillmar;
using namespace quillmar::handler;
using core::Json;

namespace {

// The repair at `initialize` resolves registry entries without an install
// record through the registry, and what it records is what is then listed.
TEST(AgentServerCatalogue, InitializeRepairsRegistryEntriesThroughTheRegistry) {
  // Cache, settings and agent paths all point into this temporary folder, so the test neither
  // reads nor changes the user's own files.
  navtest::TempDir dir;
  testsupport::EnvGuard env;
  env.Set("XDG_CACHE_HOME", dir.File("cache"));
  env.Set("XDG_CONFIG_HOME", dir.File("config"));
  env.Set("QUILLMAR_CORVEL_CONFIG_PATH", dir.File("corvel.json"));
  env.Set("QUILLMAR_ACP_AGENTS_DIR", dir.File("agents"));
  env.Set("QUILLMAR_ACP_NAV_DB_PATH", std::nullopt);
  testsupport::LoopbackHTTP registry([](const testsupport::RawRequest&) -> std::optional<std::string> {
    return testsupport::Response(200, R"({"agents":[
      {"id":"reg","distribution":{"npx":{"package":"reg-agent@1","args":["--acp"],"env":{"K":"v"}}}},
      {"id":"quillmar","distribution":{"uvx":{"package":"builtin-agent"}}}]})");
  });
  // The registry URL is shared by the whole process, so the old value is kept for the tests that
  // follow.
  const std::string oldURL = agents::RegistryURL();
  agents::SetRegistryURL(registry.URL("/registry/v1/latest/registry.json"));

  auto h = *New();
  rpc::Request init;
  init.method = "initialize";
  init.hasParams = true;
  init.params = Json::parse(R"({"initializationOptions":{"agentServers":{"reg":{"type":"registry"}}}})");
  init.id = rpc::RequestID::Number(1);
  auto out = h->Handle(init);
  ASSERT_FALSE(out.err) << out.err.text();

  // The repair runs in the background, for at most 5 seconds.
  const std::string installs = dir.File("corvel-registry-installs.json");
  Json recorded;
  for (int i = 0; i < 100 && !recorded.contains("agent_servers"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(installs);
    // Parsing without exceptions turns a half-written file into a discarded value, which contains
    // no key, so the loop just tries again.
    if (in) recorded = Json::parse(in, nullptr, false);
  }
  // Put back before the next ASSERT, which returns from the test when it fails.
  agents::SetRegistryURL(oldURL);
  ASSERT_TRUE(recorded.contains("agent_servers")) << "no install records";
  // For npx the command line is "-y", the package, then the entry's own arguments; the uvx entry
  // gets its package alone.
  EXPECT_EQ(recorded["agent_servers"]["reg"],
            Json::parse(R"({"type":"registry","command":"npx","args":["-y","reg-agent@1","--acp"],"env":{"K":"v"}})"));
  // Recorded too, although the settings sent above name only "reg".
  EXPECT_EQ(recorded["agent_servers"]["quillmar"],
            Json::parse(R"({"type":"registry","command":"uvx","args":["builtin-agent"]})"));

  auto listed = h->agentCatalogue().List(core::Context(), nullptr);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(core::ToJson(listed->AgentServers.at("reg")), recorded["agent_servers"]["reg"]);
  EXPECT_EQ(h->agentCatalogue().Active(core::Context()).at("reg").command, "npx");
}

}  // namespace
