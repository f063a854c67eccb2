#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mcp/auth_headers.h"
#include "mcp/probe.h"
#include "mcp/resolve.h"
#include "support/shared_file.h"
#include "testing.h"

using namespace quillmar;
using namespace quillmar::mcp;
using mcptest::MapKeychain;
using mcptest::TempDir;

namespace {

struct ResolveFixture {
  TempDir dir;
  std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
  Server server{dir.path + "/connectors.json", NewKeyringSecretsServerStore(keychain)};

  void Add(MCPServerEntry e) { ASSERT_TRUE(server.store().Upsert(e)); }
  static MCPServerEntry Remote(std::string name, std::string url, bool enabled = true) {
    MCPServerEntry e;
    e.name = std::move(name);
    e.url = std::move(url);
    e.enabled = enabled;
    return e;
  }
  static MCPServerEntry Stdio(std::string name) {
    MCPServerEntry e;
    e.name = std::move(name);
    e.command = "mcp-" + e.name;
    e.enabled = true;
    return e;
  }
  void SignIn(const std::string& url, const std::string& token) {
    ServerSecrets s;
    OAuthData d;
    d.accessToken = token;
    s.oauth = d;
    ASSERT_TRUE(NewKeyringSecretsServerStore(keychain)->Save(core::Context(), url, s));
  }
};

core::Json J(const methods::McpServer& s) {
  core::Json j;
  s.ToJson(j);
  return j;
}

std::vector<std::string> Names(const std::vector<MCPServerStatus>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.serverName + (s.reason.empty() ? "" : ":" + s.reason));
  return out;
}

}  // namespace

TEST(AuthHeaders, TokenReplacesConfiguredAuthorization) {
  std::map<std::string, std::string> headers{{"AUTHORIZATION", "Basic x"}, {"X-Team", "7"}};
  auto with = buildAuthHeaders(headers, "tok");
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0].name, "X-Team");
  EXPECT_EQ(with.back().name, "Authorization");
  EXPECT_EQ(with.back().value, "Bearer tok");
  auto without = buildAuthHeaders(headers, "");
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[0].name, "AUTHORIZATION");
  EXPECT_EQ(without[0].value, "Basic x");
}

TEST(Resolve, OrderTransportsAndReasons) {
  ResolveFixture f;
  f.Add(ResolveFixture::Stdio("b"));
  f.Add(ResolveFixture::Stdio("a"));
  f.Add(ResolveFixture::Remote("c", "https://mcp.example.com/sse"));
  f.Add(ResolveFixture::Remote("d", "https://mcp.example.com/mcp"));
  f.Add(ResolveFixture::Remote("off", "https://mcp.example.com/mcp", false));
  auto oauth = ResolveFixture::Remote("e", "https://oauth.example.com/mcp");
  oauth.authMode = "oauth";
  oauth.bearerToken = "static";
  f.Add(oauth);
  auto never = ResolveFixture::Remote("f", "https://never.example.com/mcp");
  never.authMode = "oauth";
  f.Add(never);
  f.SignIn("https://oauth.example.com/mcp", "oauth-token");

  // An agent with no remote transports: only the stdio servers go in.
  auto plain = Resolve(f.server, core::Context(), {}, false);
  EXPECT_EQ(Names(plain.injected), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Names(plain.unavailable), (std::vector<std::string>{"c:unsupported_transport", "d:unsupported_transport",
                                                                "e:unsupported_transport", "f:unsupported_transport"}));
  EXPECT_EQ(plain.unavailable[0].message, "agent does not support SSE MCP servers");
  EXPECT_EQ(plain.unavailable[1].message, "agent does not support HTTP MCP servers");
  EXPECT_EQ(J(plain.servers[0]).dump(), R"({"name":"a","command":"mcp-a","args":[],"env":[]})");

  // The helper's own agent: every transport.
  auto own = Resolve(f.server, core::Context(), {}, true);
  EXPECT_EQ(Names(own.injected), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  ASSERT_EQ(Names(own.unavailable), (std::vector<std::string>{"f:needs_auth"}));
  EXPECT_EQ(own.unavailable[0].message, "server requires OAuth authentication");
  auto c = J(own.servers[2]);
  EXPECT_EQ(c["type"], "sse");
  auto e = J(own.servers[4]);
  EXPECT_EQ(e["type"], "http");
  EXPECT_EQ(e["headers"].dump(), R"([{"name":"Authorization","value":"Bearer oauth-token"}])");
}

TEST(Resolve, CancelledCallerAndEmptyFile) {
  ResolveFixture f;
  auto none = Resolve(f.server, core::Context(), {}, true);
  EXPECT_TRUE(none.servers.empty() && none.unavailable.empty());
  EXPECT_EQ(f.keychain->calls, 0);
  f.Add(ResolveFixture::Stdio("a"));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  auto r = Resolve(f.server, ctx, {}, true);
  ASSERT_EQ(r.unavailable.size(), 1u);
  EXPECT_EQ(r.unavailable[0].reason, "resolve_timeout");
  EXPECT_EQ(r.unavailable[0].message, "context cancelled before resolution");
}

TEST(Resolve, InjectorMapsAgentServerNames) {
  ResolveFixture f;
  f.Add(ResolveFixture::Remote("d", "https://mcp.example.com/mcp"));
  auto inject = MakeMCPServerInjector(f.server);
  struct {
    const char* agent;
    bool injected;
  } cases[] = {{"", true}, {"default", true}, {"quillmar", true}, {"other", false}};
  for (const auto& c : cases) {
    auto [servers, unavailable] = inject(core::Context(), c.agent, {});
    EXPECT_EQ(servers.size(), c.injected ? 1u : 0u) << c.agent;
    EXPECT_EQ(unavailable.size(), c.injected ? 0u : 1u) << c.agent;
  }
}

namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TEST(TarnSettings, RewritesOnlyTheFlag) {
  struct {
    const char* name;
    const char* before;  // nullptr: no file
    const char* after;   // nullptr: the error text in want
    const char* want;
  } cases[] = {
      {"missing file", nullptr, "mcp_servers:\n    tarn:\n        disabled: true\n", ""},
      {"other keys kept and sorted", "zeta: 1\nalpha:\n  beta: 2\n  aleph: 1\n",
       "alpha:\n    aleph: 1\n    beta: 2\nmcp_servers:\n    tarn:\n        disabled: true\nzeta: 1\n", ""},
      {"list-valued servers replaced", "mcp_servers:\n  - a\n  - b\n",
       "mcp_servers:\n    tarn:\n        disabled: true\n", ""},
      {"entry keeps its other keys", "mcp_servers:\n  tarn:\n    disabled: false\n    note: x\n",
       "mcp_servers:\n    tarn:\n        disabled: true\n        note: x\n", ""},
      {"invalid file", "a: [unclosed\n", nullptr, "parse global quillmar settings: "},
      {"not a mapping", "- 1\n- 2\n", nullptr, "parse global quillmar settings: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.path + "/cfg/settings.yaml";
    if (c.before) {
      std::filesystem::create_directories(dir.path + "/cfg");
      std::ofstream(path) << c.before;
    }
    auto s = writeTarnServerDisabled(path, "tarn", true);
    if (c.after) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().text();
      EXPECT_EQ(ReadFile(path), c.after) << c.name;
      EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text().rfind(c.want, 0), 0u) << c.name << ": " << s.error().text();
      EXPECT_EQ(ReadFile(path), c.before) << c.name << ": a bad file is left as it was";
    }
  }
}

TEST(TarnSettings, ConcurrentCallsAllLand) {
  TempDir dir;
  std::string path = dir.path + "/settings.yaml";
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] { EXPECT_TRUE(writeTarnServerDisabled(path, "s" + std::to_string(i), i % 2 == 0)); });
  for (auto& t : ts) t.join();
  std::string text = ReadFile(path);
  for (int i = 0; i < 16; ++i)
    EXPECT_NE(text.find("s" + std::to_string(i) + ":"), std::string::npos) << "s" << i << " lost:\n" << text;
}

TEST(TarnSettings, AChangeWaitsForAnotherHelperAndKeepsWhatItWrote) {
  TempDir dir;
  std::string path = dir.path + "/settings.yaml";
  core::Status got;
  EXPECT_TRUE(testsupport::ChangeWhileAnotherHelperHoldsTheLock(
      path, [&] { got = writeTarnServerDisabled(path, "mine", true); },
      [&] { std::ofstream(path) << "mcp_servers:\n  theirs:\n    disabled: false\n"; }));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadFile(path), "mcp_servers:\n    mine:\n        disabled: true\n    theirs:\n        disabled: false\n");
}

TEST(ProbeReplies, DecodingAndEventStreams) {
  EXPECT_FALSE(DecodeProbeReply(R"({"jsonrpc":"2.0","id":"1","result":{}})")) << "a text id is no reply";
  EXPECT_FALSE(DecodeProbeReply("starting server..."));
  auto r = DecodeProbeReply(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"bad"}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->hasError);
  EXPECT_EQ(r->errorCode, -32600);

  std::string sse =
      "event: message\nid: 1\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n"
      "data:   {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"tools\":[]}}  \n";
  EXPECT_TRUE(parseSSEForID(sse, 7));
  EXPECT_TRUE(parseSSEForID(sse, 1));
  EXPECT_FALSE(parseSSEForID("data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":7,\"result\":{}}\n", 7))
      << "data spread over lines is not joined";
  EXPECT_EQ(marshalNotification("notifications/initialized", core::Json::object()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}
