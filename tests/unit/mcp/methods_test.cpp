// The connector and sign-in rows as the dispatcher calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mcp/connectors.h"
#include "mcp/methods.h"
#include "testing.h"

using namespace quillmar;
using namespace quillmar::mcp;
using core::Json;
using mcptest::MapKeychain;
using mcptest::TempDir;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A connector service over a file holding one stored connector, on a
// keychain in memory; before is the file's text.
struct OneConnector {
  explicit OneConnector(const MCPServerEntry& stored, Server::Hooks hooks = {})
      : server(file, NewKeyringSecretsServerStore(keychain), std::move(hooks)) {
    if (auto s = server.store().Upsert(stored); !s) ADD_FAILURE() << s.error().text();
    before = ReadAll(file);
  }
  TempDir dir;
  std::string file = dir.path + "/connectors.json";
  std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
  Server server;
  std::string before;
};

MCPServerEntry Connector(std::string command, std::string url) {
  MCPServerEntry e;
  e.name = "github";
  e.enabled = true;
  e.command = std::move(command);
  e.url = std::move(url);
  if (!e.url.empty()) e.authMode = "oauth";
  return e;
}

}  // namespace

// JSON null params name no connector and no server: every row that needs its
// params refuses them before anything runs, so no connector is written,
// probed or signed out and the keychain is never asked. Only the list, which
// takes no params, still answers.
TEST(ConnectorMethods, NullParamsAreRefusedBeforeTheRowRuns) {
  int notices = 0;
  OneConnector f(Connector("npx", ""), {.changed = [&] { ++notices; }});
  auto& [dir, file, keychain, server, before] = f;

  api::MethodTable t;
  ASSERT_TRUE(RegisterSignInMethods(t, server));
  ASSERT_TRUE(RegisterConnectorMethods(t, server));
  const char* refused[] = {
      "quillmar/mcpOAuthInitiate",
      "quillmar/mcpOAuthCallback",
      "quillmar/deleteMcpSecrets",
      "quillmar/mcpServers/upsert",
      "quillmar/mcpServers/delete",
      "quillmar/mcpServers/setEnabled",
      "quillmar/mcpServers/authenticate",
      "quillmar/mcpServers/signOut",
      "quillmar/mcpServers/testConnection",
      "quillmar/mcpServers/testConfig",
      "quillmar/mcpServers/setTarnServerDisabled",
  };
  const Json null;
  for (const char* name : refused) {
    const api::MethodTable::Entry* e = t.Find(name);
    ASSERT_NE(e, nullptr) << name;
    api::MethodResult r = e->handler(core::Context(), &null);
    EXPECT_TRUE(r.err.Is(api::ErrInvalidRequestParams())) << name << ": " << r.err.text();
    EXPECT_EQ(r.err.text().rfind("params must be an object, not null", 0), 0u) << name << ": " << r.err.text();
    EXPECT_TRUE(r.result.is_null()) << name;
  }
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_EQ(keychain->calls, 0);
  EXPECT_EQ(notices, 0);

  api::MethodResult list = t.Find("quillmar/mcpServers/list")->handler(core::Context(), &null);
  ASSERT_FALSE(list.err) << list.err.text();
  ASSERT_EQ(list.result["servers"].size(), 1u) << list.result.dump();
  EXPECT_EQ(list.result["servers"][0]["name"], "github");
}

// A connector name with a NUL fails the name rule on every row that names a
// stored connector, so "github\0x" never acts on "github".
TEST(ConnectorMethods, ANameWithANULFailsTheNameRule) {
  OneConnector f(Connector("", "https://mcp.example.com/"));
  auto& [dir, file, keychain, server, before] = f;
  api::MethodTable t;
  ASSERT_TRUE(RegisterConnectorMethods(t, server));
  const std::string name("github\0x", 8);
  Json entry = {{"name", name}, {"enabled", true}, {"command", "npx"}};
  struct {
    const char* method;
    Json params;
  } cases[] = {
      {"quillmar/mcpServers/upsert", {{"server", entry}}},
      {"quillmar/mcpServers/delete", {{"name", name}}},
      {"quillmar/mcpServers/setEnabled", {{"name", name}, {"enabled", false}}},
      {"quillmar/mcpServers/authenticate", {{"name", name}}},
      {"quillmar/mcpServers/signOut", {{"name", name}}},
      {"quillmar/mcpServers/testConnection", {{"name", name}}},
  };
  for (const auto& c : cases) {
    api::MethodResult r = t.Find(c.method)->handler(core::Context(), &c.params);
    ASSERT_TRUE(r.err) << c.method;
    EXPECT_NE(r.err.text().find("mcpservers: server name \"github\\x00x\" must contain only letters, digits, hyphens, "
                                "or underscores"),
              std::string::npos)
        << c.method << ": " << r.err.text();
  }
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_EQ(keychain->calls, 0);
}

// A server ID names keychain items, whose attributes end at a NUL: "a\0b"
// would act on the items of "a". Both sign-in rows that take one refuse it.
TEST(SignInMethods, AServerIDWithANULIsInvalidParams) {
  OneConnector f(Connector("", "https://mcp.example.com/"));
  auto& [dir, file, keychain, server, before] = f;
  api::MethodTable t;
  ASSERT_TRUE(RegisterSignInMethods(t, server));
  const std::string id("github\0x", 8);
  for (const char* method : {"quillmar/mcpOAuthInitiate", "quillmar/deleteMcpSecrets"}) {
    Json params = {{"serverID", id}, {"serverURL", "https://mcp.example.com/"}, {"serverName", "GitHub"}};
    api::MethodResult r = t.Find(method)->handler(core::Context(), &params);
    ASSERT_TRUE(r.err) << method;
    auto wire = r.err.AsWire();
    ASSERT_TRUE(wire) << method << ": " << r.err.text();
    EXPECT_EQ(wire->code, -32602) << method;
    EXPECT_EQ(wire->message, "serverID must not contain NUL") << method;
  }
  EXPECT_EQ(keychain->calls, 0);
}
