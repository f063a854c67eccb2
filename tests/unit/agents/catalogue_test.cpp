/*
 * Checks that agent-server configs survive conversion between the proxy form and the wire form,
 * and that the catalogue stores, filters and reports a set of them correctly. The catalogue tests
 * share a fixture with a navigation server, changeable settings and a hook that records which
 * agents would be stopped. A typical test opens the stores, sets the host, replaces the set and
 * then compares the reply, the list, the active set and the file on disk. Opening the stores is a
 * step of its own, because the behaviour without a database is tested too.
 */
#include "agents/catalogue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include "../nav/testing.h"
#include "nav/corvel_config.h"
#include "nav/server.h"
#include "nav/store.h"

using namespace quillmar;
using namespace quillmar::agents;
using core::Json;

namespace {

// Both forms encode with the same keys, so a field copied into the wrong
// place shows as a difference of their JSON.
TEST(AgentServerConversions, CopyEveryFieldBothWays) {
  // The configs range from no field at all to nested binaries per platform. The launcher has an
  // environment variable with an empty value, which must be kept and not be taken for an unset
  // one.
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
    // One JSON text is decoded into both forms, so each conversion has an independent value to be
    // compared with.
    AgentServerConfig proxyForm;
    ASSERT_TRUE(core::FromJson(config, proxyForm)) << c.name;
    nav::ACPAgentServerConfig wireForm;
    ASSERT_TRUE(core::FromJson(config, wireForm)) << c.name;

    // Two names share one config, so an entry that is lost or emptied while the other is converted
    // shows up.
    auto toWire = toMethodsAgentServers({{"s", proxyForm}, {"t", proxyForm}});
    ASSERT_EQ(toWire.size(), 2u) << c.name;
    EXPECT_EQ(core::ToJson(toWire.at("s")), config) << c.name;
    EXPECT_EQ(core::ToJson(toWire.at("t")), config) << c.name;

    auto toProxy = toProxyAgentServers({{"s", wireForm}});
    ASSERT_EQ(toProxy.size(), 1u) << c.name;
    EXPECT_EQ(core::ToJson(toProxy.at("s")), config) << c.name;
    // Compares the structs themselves too. The empty case encodes to {}, so an unset field does
    // not appear in the JSON.
    EXPECT_EQ(toProxy.at("s"), proxyForm) << c.name;
  }
  EXPECT_TRUE(toMethodsAgentServers({}).empty());
  EXPECT_TRUE(toProxyAgentServers({}).empty());
}

// A catalogue over a navigation server with a database and an agent-server
// file in a temporary folder, on settings the test sets, recording the
// agents it is asked to stop.
struct Fixture {
  // Members are built in the order they are declared: configPath needs dir, and the catalogue
  // needs nav and has hooks that read app and stops. Keep the catalogue last, so that it is also
  // destroyed first.
  navtest::TempDir dir;
  std::string configPath = dir.File("corvel.json");
  nav::Server nav;
  // The settings hook returns the present value whenever it is called, so a test can change the
  // host between two calls on the same catalogue.
  Catalogue::AppSettings app;
  std::vector<std::pair<AgentServerMap, AgentServerMap>> stops;
  // Both hooks hold this, so a Fixture must stay where it was created; a copied or moved one would
  // still use the members of the old object.
  Catalogue catalogue{
      nav,
      {.settings = [this] { return app; },
       .stopChanged = [this](const AgentServerMap& previous, const AgentServerMap& next) -> core::Status {
         stops.emplace_back(previous, next);
         return {};
       }}};

  // Replaces the whole settings. Leaving out the second argument therefore also clears app servers
  // set earlier.
  void SetHost(const std::string& host, AgentServerMap appServers = {}) { app = {host, std::move(appServers)}; }
  void OpenStore() {
    // A failed ASSERT leaves only OpenStore, not the calling test, which would go on without a
    // store.
    auto store = nav::Open(core::Context(), dir.File("nav.db"));
    ASSERT_TRUE(store) << store.error().text();
    nav.SetStore(*store);
    nav.SetAgentServerStore(std::make_shared<nav::CorvelConfigAgentServerStore>(configPath));
  }
};

// Gives a sorted set of the names, so the tests compare which servers are there whatever map type
// holds them. The configs are not looked at.
std::set<std::string> Names(const auto& servers) {
  std::set<std::string> out;
  for (const auto& [name, c] : servers) out.insert(name);
  return out;
}

TEST(AgentServerCatalogue, LocalOnlyForTheDesktop) {
  Fixture cat;
  cat.OpenStore();
  nav::ACPNavSetAgentServersParams set;
  ASSERT_TRUE(core::FromJson(Json::parse(R"({"agentServers":{"a":{"command":"agent-a"},"local":{"type":"local"}},
                                            "defaultAgentServer":"local"})"),
                             set));
  // Only the exact host "desktop" sees "local"; "Desktop" and the empty host count as others.
  // "quillmar" appears in every result though the params do not name it, and it takes the place of
  // a default that the host may not see.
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
    auto replaced = cat.catalogue.Set(core::Context(), &set);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(Names(replaced->AgentServers), c.names) << c.host;
    EXPECT_EQ(replaced->DefaultAgentServer, c.defaultName) << c.host;

    auto listed = cat.catalogue.List(core::Context(), nullptr);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(Names(listed->AgentServers), c.names) << c.host;
    EXPECT_EQ(listed->DefaultAgentServer, c.defaultName) << c.host;

    // The set used for running agents follows the same host rule as the set that is shown.
    EXPECT_EQ(Names(cat.catalogue.Active(core::Context())), c.names) << c.host;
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
  Fixture cat;
  cat.OpenStore();
  const Json desktopSet = Json::parse(R"({"agentServers":{"a":{"command":"agent-a"},
                                           "local":{"command":"llm-run","env":{"K":"v"}}},
                                          "defaultAgentServer":"local"})");
  // The stored form has "type":"local" although the params above leave the type out, so it is
  // filled in on the way to the file.
  const Json storedLocal = Json::parse(R"({"type":"local","command":"llm-run","env":{"K":"v"}})");
  // Another host is shown "quillmar" in place of the hidden default, so sending "quillmar" back,
  // or no default, leaves "local" stored. Naming "b" is a real choice and replaces it. A "local"
  // that the host sends itself overwrites the stored definition, and the default stays "local".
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
    // Every case starts from the same file, written as the desktop: "a", "local" and "local" as
    // the default. Without this a case would depend on what the one before left behind.
    cat.SetHost("desktop");
    nav::ACPNavSetAgentServersParams set;
    ASSERT_TRUE(core::FromJson(desktopSet, set));
    ASSERT_TRUE(cat.catalogue.Set(core::Context(), &set));

    cat.SetHost(c.host);
    nav::ACPNavSetAgentServersParams next;
    ASSERT_TRUE(core::FromJson(Json::parse(c.params), next)) << c.name;
    auto replaced = cat.catalogue.Set(core::Context(), &next);
    ASSERT_TRUE(replaced) << c.name << ": " << replaced.error().text();
    // The reply must not reveal "local" even where the file keeps it. The condition leaves the
    // desktop out, as it may see the entry.
    EXPECT_FALSE(c.host != "desktop" && replaced->AgentServers.contains("local")) << c.name;
    EXPECT_FALSE(c.host != "desktop" && replaced->DefaultAgentServer == "local") << c.name;

    // Read from disk, because the catalogue's own list would hide the kept "local" from these
    // hosts. A missing entry reads as null and so matches the nullptr of the last case.
    std::ifstream in(cat.configPath);
    Json stored = Json::parse(in);
    EXPECT_EQ(stored["agent_servers"].value("local", Json()), c.local) << c.name << ": " << stored.dump();
    EXPECT_EQ(stored.value("default_agent_server", ""), c.storedDefault) << c.name << ": " << stored.dump();
    // "a" is gone in every case: the set is replaced, not merged, and the special treatment covers
    // "local" alone.
    EXPECT_FALSE(stored["agent_servers"].contains("a")) << c.name << ": " << stored.dump();
  }
}

// Replacing the set hands the stop hook what ran before and what runs now;
// a failure to stop is only logged and the set stays replaced.
TEST(AgentServerCatalogue, ReplacingHandsTheStopHookThePreviousAndTheNewSet) {
  Fixture cat;
  cat.OpenStore();
  cat.SetHost("vscode");
  nav::ACPNavSetAgentServersParams first, second;
  first.AgentServers["a"].Command = "agent-a";
  second.AgentServers["b"].Command = "agent-b";
  second.AgentServers["local"].Command = "llm-run";
  ASSERT_TRUE(cat.catalogue.Set(core::Context(), &first));
  auto replaced = cat.catalogue.Set(core::Context(), &second);
  ASSERT_TRUE(replaced) << replaced.error().text();
  // One call per replacement: stops[0] belongs to the first set and stops[1] to the second. It
  // must be an ASSERT, as the next lines index the vector.
  ASSERT_EQ(cat.stops.size(), 2u);
  EXPECT_EQ(Names(cat.stops[1].first), (std::set<std::string>{"a", "quillmar"}));
  EXPECT_EQ(Names(cat.stops[1].second), (std::set<std::string>{"b", "quillmar"})) << "the host rule applies";
  EXPECT_EQ(cat.stops[1].second.at("b").command, "agent-b");

  // A second catalogue over the same server and settings, differing only in a stop hook that
  // fails.
  Catalogue failing{cat.nav,
                    {.settings = [&] { return cat.app; },
                     .stopChanged = [](const AgentServerMap&, const AgentServerMap&) -> core::Status {
                       return core::Fail("stuck");
                     }}};
  // Has to exist before the call whose warning it is to catch.
  testsupport::LogCapture logs;
  ASSERT_TRUE(failing.Set(core::Context(), &first));
  EXPECT_EQ(logs.WithMessage("failed to stop changed ACP agent subprocesses after agent server update").size(), 1u);
  EXPECT_EQ(Names(failing.Active(core::Context())), (std::set<std::string>{"a", "quillmar"}));
}

TEST(AgentServerCatalogue, WithoutDatabaseListAndSetFailAndTheProxyRunsTheAppOption) {
  Fixture cat;
  AgentServerMap app = {{"a", {.type = "custom", .command = "agent-a", .args = {"--x"}}}, {"local", {.type = "local"}}};
  for (const std::string host : {"desktop", "vscode"}) {
    cat.SetHost(host, app);
    nav::ACPNavSetAgentServersParams set;
    // OpenStore was not called, so both methods report a closed connection, while Active below
    // still gives an answer.
    EXPECT_EQ(cat.catalogue.List(core::Context(), nullptr).error().text(), "sql: connection is already closed");
    EXPECT_EQ(cat.catalogue.Set(core::Context(), &set).error().text(), "sql: connection is already closed");

    testsupport::LogCapture logs(core::log::Level::Debug);
    auto active = cat.catalogue.Active(core::Context());
    // The expected set is the app option itself, without the "quillmar" entry that a stored set
    // gains. The host rule still applies: "local" drops out unless the host is the desktop.
    auto want = app;
    if (host != "desktop") want.erase("local");
    EXPECT_EQ(active, want) << host;
    EXPECT_TRUE(logs.Lines("falling back").empty()) << "no database is no failure";
  }
}

TEST(AgentServerCatalogue, UnreadableFileFallsBackToTheAppOptionWithAWarning) {
  Fixture cat;
  cat.OpenStore();
  // The temporary stream is closed at the end of the statement, so the broken text is on disk
  // before the catalogue reads it.
  std::ofstream(cat.configPath) << "{ not json";
  AgentServerMap app = {{"a", {.command = "agent-a"}}, {"local", {.type = "local"}}};
  cat.SetHost("vscode", app);
  testsupport::LogCapture logs;
  // Called twice to show that the failure is not remembered: both calls fall back, and both write
  // a warning.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(Names(cat.catalogue.Active(core::Context())), (std::set<std::string>{"a"}));
  }
  EXPECT_EQ(logs.WithMessage("failed to load ACP agent servers from corvel config; falling back to config").size(), 2u)
      << "one warning per call";
  EXPECT_FALSE(cat.catalogue.List(core::Context(), nullptr)) << "the list method itself fails";
}

// JSON null: the two methods whose params are empty answer as usual; the two
// that need their params refuse them as invalid params and change nothing.
TEST(AgentServerCatalogue, NullParams) {
  Fixture cat;
  cat.OpenStore();
  cat.SetHost("vscode");
  // Stores a known set first, so the end of the test can show that the refused calls changed
  // nothing.
  nav::ACPNavSetAgentServersParams set;
  set.AgentServers["a"].Command = "agent-a";
  ASSERT_TRUE(cat.catalogue.Set(core::Context(), &set));
  struct {
    const char* method;
    bool accepted;
  } cases[] = {
      {"quillmar/acpNav/listAgentServers", true},
      {"quillmar/acpNav/checkAgentRuntimes", true},
      {"quillmar/acpNav/installAgentServer", false},
      {"quillmar/acpNav/setAgentServers", false},
  };
  api::MethodTable t;
  ASSERT_TRUE(RegisterAgentServerMethods(t, cat.catalogue));
  // A pointer to a JSON null, as a request with "params": null would give. That is not the same as
  // the null pointer passed to List elsewhere.
  const Json null = nullptr;
  for (const auto& c : cases) {
    const api::MethodTable::Entry* row = t.Find(c.method);
    ASSERT_NE(row, nullptr) << c.method;
    auto out = row->handler(core::Context(), &null);
    // The two checks work together. A refused method must fail with exactly the invalid params
    // error, and an accepted one must have no error of any kind.
    EXPECT_EQ(!out.err.Is(api::ErrInvalidRequestParams()), c.accepted) << c.method << ": " << out.err.text();
    EXPECT_EQ(!out.err, c.accepted) << c.method << ": " << out.err.text();
  }
  auto listed = cat.catalogue.List(core::Context(), nullptr);
  ASSERT_TRUE(listed);
  EXPECT_EQ(Names(listed->AgentServers), (std::set<std::string>{"a", "quillmar"}));
}

}  // namespace
