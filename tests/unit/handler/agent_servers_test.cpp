#include "handler/agent_servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "../nav/testing.h"
#include "agents/registry.h"
#include "handler/method_table.h"
#include "nav/corvel_config.h"
#include "nav/server.h"
#include "nav/store.h"
#include "support/loopback_http.h"

using namespace quillmar;
using namespace quillmar::api;
using namespace quillmar::handler;
using core::Json;

namespace {

// Both forms encode with the same keys, so a field copied into the wrong
// place shows as a difference of their JSON.
TEST(AgentServerConversions, CopyEveryFieldBothWays) {
  struct {
    const char* name;
    const char* config;  // in the key order both forms encode
  } cases[] = {
      {"empty", "{}"},
      {"launcher", R"({"type":"custom","command":"npx","args":["-y","pkg@1"],"env":{"A":"1","B":""},
                     "default_config_options":{"model":"fast"}})"},
      {"binaries", R"({"type":"registry","binary":{
                       "darwin-aarch64":{"archive":"https://x.test/b.tar.gz","cmd":"./b"},
                       "linux-x86_64":{"archive":"https://x.test/a.zip","sha256":"AB","cmd":"bin/agent",
                                       "args":["--acp"],"env":{"K":"v"}}}})"},
  };
  for (const auto& c : cases) {
    const Json config = Json::parse(c.config);
    agents::AgentServerConfig proxyForm;
    ASSERT_TRUE(core::FromJson(config, proxyForm)) << c.name;
    nav::ACPAgentServerConfig wireForm;
    ASSERT_TRUE(core::FromJson(config, wireForm)) << c.name;

    auto toWire = toMethodsAgentServers({{"s", proxyForm}, {"t", proxyForm}});
    ASSERT_EQ(toWire.size(), 2u) << c.name;
    EXPECT_EQ(core::ToJson(toWire.at("s")), config) << c.name;
    EXPECT_EQ(core::ToJson(toWire.at("t")), config) << c.name;

    auto toProxy = toProxyAgentServers({{"s", wireForm}});
    ASSERT_EQ(toProxy.size(), 1u) << c.name;
    EXPECT_EQ(core::ToJson(toProxy.at("s")), config) << c.name;
    EXPECT_EQ(toProxy.at("s"), proxyForm) << c.name;
  }
  EXPECT_TRUE(toMethodsAgentServers({}).empty());
  EXPECT_TRUE(toProxyAgentServers({}).empty());
}

// A handler whose navigation server has a database and an agent-server
// file in a temporary folder.
struct Catalogue {
  navtest::TempDir dir;
  std::shared_ptr<QuillmarHandler> h = *New();
  std::string configPath = dir.File("corvel.json");

  void SetHost(const std::string& host, agents::AgentServerMap appServers = {}) {
    auto cfg = std::make_shared<Config>();
    cfg->corvelHost = host;
    cfg->agentServers = std::move(appServers);
    h->publishConfig(cfg);
  }
  void OpenStore() {
    auto store = nav::Open(core::Context(), dir.File("nav.db"));
    ASSERT_TRUE(store) << store.error().text();
    h->navServer().SetStore(*store);
    h->navServer().SetAgentServerStore(std::make_shared<nav::CorvelConfigAgentServerStore>(configPath));
  }
};

std::set<std::string> Names(const auto& servers) {
  std::set<std::string> out;
  for (const auto& [name, c] : servers) out.insert(name);
  return out;
}

TEST(AgentServerCatalogue, LocalOnlyForTheDesktop) {
  Catalogue cat;
  cat.OpenStore();
  nav::ACPNavSetAgentServersParams set;
  ASSERT_TRUE(core::FromJson(Json::parse(R"({"agentServers":{"a":{"command":"agent-a"},"local":{"type":"local"}},
                                            "defaultAgentServer":"local"})"),
                             set));
  struct {
    std::string host;
    std::set<std::string> names;
    std::string defaultName;
  } cases[] = {
      {"desktop", {"a", "local", "quillmar"}, "local"},
      {"vscode", {"a", "quillmar"}, "quillmar"},
      {"", {"a", "quillmar"}, "quillmar"},
      {"Desktop", {"a", "quillmar"}, "quillmar"},
  };
  for (const auto& c : cases) {
    cat.SetHost(c.host);
    auto replaced = cat.h->SetACPNavAgentServers(core::Context(), &set);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(Names(replaced->AgentServers), c.names) << c.host;
    EXPECT_EQ(replaced->DefaultAgentServer, c.defaultName) << c.host;

    auto listed = cat.h->ACPNavListAgentServers(core::Context(), nullptr);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(Names(listed->AgentServers), c.names) << c.host;
    EXPECT_EQ(listed->DefaultAgentServer, c.defaultName) << c.host;

    EXPECT_EQ(Names(cat.h->activeACPAgentServers(core::Context())), c.names) << c.host;
  }
  // The stored file keeps "local" and its default whatever the host.
  std::ifstream in(cat.configPath);
  Json stored = Json::parse(in);
  EXPECT_TRUE(stored["agent_servers"].contains("local")) << stored.dump();
  EXPECT_EQ(stored["default_agent_server"], "local") << stored.dump();
}

// A host that never sees "local" cannot remove it or its default by sending
// back the set it was shown; the desktop can.
TEST(AgentServerCatalogue, ReplacingWithoutLocalKeepsTheStoredLocalForOtherHosts) {
  Catalogue cat;
  cat.OpenStore();
  const Json desktopSet = Json::parse(R"({"agentServers":{"a":{"command":"agent-a"},
                                           "local":{"command":"llm-run","env":{"K":"v"}}},
                                          "defaultAgentServer":"local"})");
  const Json storedLocal = Json::parse(R"({"type":"local","command":"llm-run","env":{"K":"v"}})");
  struct {
    std::string name, host, params;
    Json local;  // the stored "local" afterwards, null when gone
    std::string storedDefault;
  } cases[] = {
      {"shown set sent back", "vscode",
       R"({"agentServers":{"b":{"command":"agent-b"}},"defaultAgentServer":"quillmar"})", storedLocal, "local"},
      {"no default given", "vscode", R"({"agentServers":{"b":{"command":"agent-b"}}})", storedLocal, "local"},
      {"another default", "vscode", R"({"agentServers":{"b":{"command":"agent-b"}},"defaultAgentServer":"b"})",
       storedLocal, "b"},
      {"local given", "", R"({"agentServers":{"local":{"command":"mine"}},"defaultAgentServer":"quillmar"})",
       Json::parse(R"({"type":"local","command":"mine"})"), "local"},
      {"desktop removes it", "desktop",
       R"({"agentServers":{"b":{"command":"agent-b"}},"defaultAgentServer":"quillmar"})", nullptr, "quillmar"},
  };
  for (const auto& c : cases) {
    cat.SetHost("desktop");
    nav::ACPNavSetAgentServersParams set;
    ASSERT_TRUE(core::FromJson(desktopSet, set));
    ASSERT_TRUE(cat.h->SetACPNavAgentServers(core::Context(), &set));

    cat.SetHost(c.host);
    nav::ACPNavSetAgentServersParams next;
    ASSERT_TRUE(core::FromJson(Json::parse(c.params), next)) << c.name;
    auto replaced = cat.h->SetACPNavAgentServers(core::Context(), &next);
    ASSERT_TRUE(replaced) << c.name << ": " << replaced.error().text();
    EXPECT_FALSE(c.host != "desktop" && replaced->AgentServers.contains("local")) << c.name;
    EXPECT_FALSE(c.host != "desktop" && replaced->DefaultAgentServer == "local") << c.name;

    std::ifstream in(cat.configPath);
    Json stored = Json::parse(in);
    EXPECT_EQ(stored["agent_servers"].value("local", Json()), c.local) << c.name << ": " << stored.dump();
    EXPECT_EQ(stored.value("default_agent_server", ""), c.storedDefault) << c.name << ": " << stored.dump();
    EXPECT_FALSE(stored["agent_servers"].contains("a")) << c.name << ": " << stored.dump();
  }
}

TEST(AgentServerCatalogue, WithoutDatabaseListAndSetFailAndTheProxyRunsTheAppOption) {
  Catalogue cat;
  agents::AgentServerMap app = {{"a", {.type = "custom", .command = "agent-a", .args = {"--x"}}},
                                {"local", {.type = "local"}}};
  for (const std::string host : {"desktop", "vscode"}) {
    cat.SetHost(host, app);
    nav::ACPNavSetAgentServersParams set;
    EXPECT_EQ(cat.h->ACPNavListAgentServers(core::Context(), nullptr).error().text(),
              "sql: connection is already closed");
    EXPECT_EQ(cat.h->SetACPNavAgentServers(core::Context(), &set).error().text(), "sql: connection is already closed");

    testsupport::LogCapture logs(core::log::Level::Debug);
    auto active = cat.h->activeACPAgentServers(core::Context());
    auto want = app;
    if (host != "desktop") want.erase("local");
    EXPECT_EQ(active, want) << host;
    EXPECT_TRUE(logs.Lines("falling back").empty()) << "no database is no failure";
  }
}

TEST(AgentServerCatalogue, UnreadableFileFallsBackToTheAppOptionWithAWarning) {
  Catalogue cat;
  cat.OpenStore();
  std::ofstream(cat.configPath) << "{ not json";
  agents::AgentServerMap app = {{"a", {.command = "agent-a"}}, {"local", {.type = "local"}}};
  cat.SetHost("vscode", app);
  testsupport::LogCapture logs;
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(Names(cat.h->activeACPAgentServers(core::Context())), (std::set<std::string>{"a"}));
  }
  EXPECT_EQ(logs.WithMessage("failed to load ACP agent servers from corvel config; falling back to config").size(), 2u)
      << "one warning per call";
  EXPECT_FALSE(cat.h->ACPNavListAgentServers(core::Context(), nullptr)) << "the list method itself fails";
}

// JSON null: the two methods whose params are empty answer as usual; the two
// that need their params refuse them as invalid params and change nothing.
TEST(AgentServerCatalogue, NullParams) {
  Catalogue cat;
  cat.OpenStore();
  cat.SetHost("vscode");
  nav::ACPNavSetAgentServersParams set;
  set.AgentServers["a"].Command = "agent-a";
  ASSERT_TRUE(cat.h->SetACPNavAgentServers(core::Context(), &set));
  struct {
    const char* method;
    bool accepted;
  } cases[] = {
      {"quillmar/acpNav/listAgentServers", true},
      {"quillmar/acpNav/checkAgentRuntimes", true},
      {"quillmar/acpNav/installAgentServer", false},
      {"quillmar/acpNav/setAgentServers", false},
  };
  for (const auto& c : cases) {
    rpc::Request r;
    r.method = c.method;
    r.hasParams = true;
    r.params = nullptr;
    r.id = rpc::RequestID::Number(1);
    auto out = cat.h->Handle(r);
    EXPECT_EQ(out.accepted, c.accepted) << c.method << ": " << out.err.text();
    EXPECT_EQ(!out.err, c.accepted) << c.method << ": " << out.err.text();
  }
  auto listed = cat.h->ACPNavListAgentServers(core::Context(), nullptr);
  ASSERT_TRUE(listed);
  EXPECT_EQ(Names(listed->AgentServers), (std::set<std::string>{"a", "quillmar"}));
}

// The repair at `initialize` resolves registry entries without an install
// record through the registry, and what it records is what is then listed.
TEST(AgentServerCatalogue, InitializeRepairsRegistryEntriesThroughTheRegistry) {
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
    if (in) recorded = Json::parse(in, nullptr, false);
  }
  agents::SetRegistryURL(oldURL);
  ASSERT_TRUE(recorded.contains("agent_servers")) << "no install records";
  EXPECT_EQ(recorded["agent_servers"]["reg"],
            Json::parse(R"({"type":"registry","command":"npx","args":["-y","reg-agent@1","--acp"],"env":{"K":"v"}})"));
  EXPECT_EQ(recorded["agent_servers"]["quillmar"],
            Json::parse(R"({"type":"registry","command":"uvx","args":["builtin-agent"]})"));

  auto listed = h->ACPNavListAgentServers(core::Context(), nullptr);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(core::ToJson(listed->AgentServers.at("reg")), recorded["agent_servers"]["reg"]);
  EXPECT_EQ(h->activeACPAgentServers(core::Context()).at("reg").command, "npx");
}

}  // namespace
