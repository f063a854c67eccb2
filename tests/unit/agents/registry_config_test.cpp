// Registry agent configurations: the address rules, the distribution
// table, and the fetch with its cache file against a loopback registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/process.h"
#include "agents/registry.h"
#include "agents/registry_config_internal.h"
#include "core/digest.h"
#include "core/json.h"
#include "methods/errors.h"
#include "support/capture.h"
#include "support/loopback_http.h"

using namespace quillmar::agents;
namespace nav = quillmar::nav;
using quillmar::core::Json;
namespace core = quillmar::core;
namespace fs = std::filesystem;

namespace {

std::string ErrText(const core::Status& s) { return s ? "" : s.error().text(); }

// A configuration as JSON with its keys in any order.
nlohmann::json ConfigJson(const AgentServerConfig& c) { return nlohmann::json::parse(core::DumpJson(core::ToJson(c))); }

TEST(RegistryNames, SafePathPart) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"quillmar", "quillmar"}, {"a/b:c", "a_b_c"}, {"a\\b", "a_b"}, {"..", "_"},
      {"../x", ".._x"},         {"...", "..."},     {"/", "_"},      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nav::SafePathPart(c.in), c.want) << c.in;
}

TEST(RegistryNames, InstallRootKeyBytes) {
  testsupport::EnvGuard env;
  env.Set("QUILLMAR_ACP_AGENTS_DIR", "/agents");
  const std::string sum(64, 'a');
  auto keyOf = [](const std::string& bytes) { return core::Sha256Hex(bytes).substr(0, 16); };
  struct {
    const char* name;
    std::string agent, archive, sha256, want;
  } cases[] = {
      {"no checksum: the URL alone", "a", "https://x/a.tgz", "", "/agents/a/" + keyOf("https://x/a.tgz")},
      {"a blank checksum is none", "a", "https://x/a.tgz", " \t", "/agents/a/" + keyOf("https://x/a.tgz")},
      {"the checksum after a NUL, trimmed and lower-cased", "a", "https://x/a.tgz", " " + std::string(64, 'A') + "\n",
       "/agents/a/" + keyOf(std::string("https://x/a.tgz") + '\0' + "sha256:" + sum)},
      {"the URL is not trimmed", "a", " https://x/a.tgz", "", "/agents/a/" + keyOf(" https://x/a.tgz")},
      {"the name is one folder", "a/b:c", "u", "", "/agents/a_b_c/" + keyOf("u")},
  };
  for (const auto& c : cases) {
    auto root = nav::BinaryInstallRoot(c.agent, c.archive, c.sha256);
    ASSERT_TRUE(root) << c.name << ": " << root.error().text();
    EXPECT_EQ(*root, c.want) << c.name;
  }
  EXPECT_NE(*nav::BinaryInstallRoot("a", "u", ""), *nav::BinaryInstallRoot("b", "u", ""));
  EXPECT_NE(*nav::BinaryInstallRoot("a", "u", ""), *nav::BinaryInstallRoot("a", "u", sum));
}

TEST(RegistryAddress, LoopbackHosts) {
  struct {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST", false},
      {"localhost.", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"127.1", false},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::2", false},
      {"::", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:5", true},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"127.0.0.1.example.com", false},
      {"example.com", false},
      {"", false},
      {"[::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

TEST(RegistryAddress, Schemes) {
  struct {
    const char *url, *want;  // want: "" accepted, else the error text (a prefix when it ends in "...")
  } cases[] = {
      {"https://cdn.example.com/registry/v1/latest/registry.json", ""},
      {"HTTPS://cdn.example.com/r.json", ""},
      {"http://127.0.0.1:8080/r.json", ""},
      {"http://127.9.9.9/r.json", ""},
      {"http://localhost/r.json", ""},
      {"http://[::1]:9/r.json", ""},
      {"http://[::ffff:127.0.0.1]/r.json", ""},
      {"http://example.com/registry.json", "ACP registry URL must use https: http://example.com/registry.json"},
      {"http://10.0.0.1:80/r.json", "ACP registry URL must use https: http://10.0.0.1:80/r.json"},
      {"http://user:secret@example.com/r.json", "ACP registry URL must use https: http://example.com/r.json"},
      {"ftp://example.com/r.json", "unsupported ACP registry URL scheme \"ftp\""},
      {"FTP://example.com/r.json", "unsupported ACP registry URL scheme \"ftp\""},
      {"foo+bar://example.com/r.json", "unsupported ACP registry URL scheme \"foo+bar\""},
      {"example.com/registry.json", "unsupported ACP registry URL scheme \"\""},
      {"/registry.json", "unsupported ACP registry URL scheme \"\""},
      {"", "unsupported ACP registry URL scheme \"\""},
      {"https://[::1/r.json", "invalid ACP registry URL: ..."},
      {"://example.com/r.json", "invalid ACP registry URL: ..."},
  };
  for (const auto& c : cases) {
    std::string got = ErrText(CheckRegistryURLString(c.url));
    std::string want = c.want;
    if (want.size() > 3 && want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << c.url << ": " << got;
    } else {
      EXPECT_EQ(got, want) << c.url;
    }
  }
}

TEST(RegistryDistribution, Table) {
  const std::string bin =
      R"({"linux-x86_64": {"archive": "https://x/l.tgz", "cmd": "./a", "args": ["--acp"], "env": {"K": "v"}},
          "darwin-aarch64": {"archive": "https://x/d.zip", "sha256": "ab", "cmd": "a"}})";
  struct {
    const char* name;
    std::string distribution;
    std::string want;  // "": none found
  } cases[] = {
      {"npx wins over uvx and binary",
       R"({"npx": {"package": "@x/agent@1", "args": ["--acp"], "env": {"A": "1"}}, "uvx": {"package": "agent"},
           "binary": )" +
           bin + "}",
       R"({"type": "registry", "command": "npx", "args": ["-y", "@x/agent@1", "--acp"], "env": {"A": "1"}})"},
      {"npx without a package gives way to uvx",
       R"({"npx": {"package": "", "args": ["ignored"]}, "uvx": {"package": "agent", "args": ["serve"]}})",
       R"({"type": "registry", "command": "uvx", "args": ["agent", "serve"]})"},
      {"binary alone: every target, no command", R"({"binary": )" + bin + "}",
       R"({"type": "registry", "binary": )" + bin + "}"},
      {"packages without names and an empty binary map", R"({"npx": {"args": ["x"]}, "uvx": null, "binary": {}})", ""},
      {"nothing", "{}", ""},
  };
  for (const auto& c : cases) {
    ACPRegistryDistribution d;
    ASSERT_TRUE(core::FromJson(Json::parse(c.distribution), d)) << c.name;
    auto got = AgentServerConfigFromRegistryDistribution(d);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name << ": " << ConfigJson(*got).dump();
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(ConfigJson(*got), nlohmann::json::parse(c.want)) << c.name;
    EXPECT_TRUE(got->defaultConfigOptions.empty()) << c.name;
  }
}

TEST(RegistryDistribution, CloneSharesNothing) {
  AgentServerConfig original{
      .type = "registry",
      .command = "npx",
      .args = {"-y", "p"},
      .env = {{"A", "1"}},
      .binary = {{"linux-x86_64", {.archive = "u", .cmd = "c", .args = {"x"}, .env = {{"B", "2"}}}}},
      .defaultConfigOptions = {{"mode", "ask"}}};
  const nlohmann::json before = ConfigJson(original);
  AgentServerConfig copy = CloneAgentServerConfig(original);
  EXPECT_EQ(ConfigJson(copy), before);
  copy.args.push_back("more");
  copy.env["A"] = "changed";
  copy.binary["linux-x86_64"].args[0] = "y";
  copy.binary["linux-x86_64"].env["B"] = "changed";
  copy.defaultConfigOptions.clear();
  EXPECT_EQ(ConfigJson(original), before);
}

// A private agents folder and a registry on loopback; the registry address
// is restored afterwards.
class RegistryFetch : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillmar-registry-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    agents = dir / "agents";
    env.Set("QUILLMAR_ACP_AGENTS_DIR", agents.string());
    savedURL = RegistryURL();
  }
  void TearDown() override {
    SetRegistryURL(savedURL);
    server.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Serves each request with handler; the registry address is path on it.
  void Serve(testsupport::LoopbackHTTP::Handler handler,
             const std::string& path = "/registry/v1/latest/registry.json") {
    server = std::make_unique<testsupport::LoopbackHTTP>(std::move(handler));
    SetRegistryURL(server->URL(path));
  }
  void ServeDocument(const std::string& document, int status = 200) {
    Serve([=](const testsupport::RawRequest&) { return testsupport::Response(status, document); });
  }

  core::Result<AgentServerConfig> Fetch(const std::string& id) {
    return FetchRegistryAgentServerConfig(core::Context(), RegistryURL(), id);
  }
  fs::path CacheFile(const std::string& folder) const { return agents / folder / "registry-config.json"; }
  void WriteFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static std::string ReadFile(const fs::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

  fs::path dir, agents;
  testsupport::EnvGuard env;
  std::string savedURL;
  std::unique_ptr<testsupport::LoopbackHTTP> server;
};

const char* kRegistry = R"({"version": "1", "agents": [
  {"id": "other", "distribution": {"uvx": {"package": "other"}}},
  {"id": "quillmar", "name": "Quillmar", "distribution": {"npx": {"package": "@q/agent@2", "args": ["--acp"]}}},
  {"id": "quillmar", "distribution": {"uvx": {"package": "never"}}}]})";

const char* kQuillmarCacheFile = R"({"type":"registry","command":"npx","args":["-y","@q/agent@2","--acp"]})";
const nlohmann::json kQuillmarConfig = nlohmann::json::parse(kQuillmarCacheFile);

TEST_F(RegistryFetch, DocumentAndAgentOutcomes) {
  struct {
    const char* name;
    std::string body;
    int status;
    std::string id;
    std::string want;  // the error, or "" for kQuillmarConfig
  } cases[] = {
      {"the first agent of the id", kRegistry, 200, "quillmar", ""},
      {"a value followed by more text", std::string(kRegistry) + "\n{trailing", 200, "quillmar", ""},
      {"a later agent of the id is never examined",
       R"({"agents": [{"id": "quillmar", "distribution": {"npx": {"package": ""}}},
                      {"id": "quillmar", "distribution": {"npx": {"package": "p"}}}]})",
       200, "quillmar", "acpproxy: ACP registry agent \"quillmar\" has no supported distribution"},
      {"ids compare exactly", kRegistry, 200, "Quillmar", "acpproxy: ACP registry agent \"Quillmar\" not found"},
      {"no agents", "{}", 200, "quillmar", "acpproxy: ACP registry agent \"quillmar\" not found"},
      {"not found", kRegistry, 404, "quillmar", "acpproxy: fetch ACP registry: HTTP 404"},
      {"a server error", kRegistry, 503, "quillmar", "acpproxy: fetch ACP registry: HTTP 503"},
      {"an empty body", "", 200, "quillmar", "acpproxy: decode ACP registry: EOF"},
      {"a document cut short", R"({"agents": [)", 200, "quillmar", "acpproxy: decode ACP registry: unexpected EOF"},
      {"not JSON", "<html>", 200, "quillmar",
       "acpproxy: decode ACP registry: invalid character '<' looking for beginning of value"},
      {"a wrongly typed id", R"({"agents": [{"id": 7}]})", 200, "quillmar",
       "acpproxy: decode ACP registry: json: cannot unmarshal number into Go struct field acpRegistryAgent.agents.id "
       "of type string"},
  };
  for (const auto& c : cases) {
    ServeDocument(c.body, c.status);
    auto got = Fetch(c.id);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(ConfigJson(*got), kQuillmarConfig) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
    EXPECT_EQ(server->Requests().size(), 1u) << c.name;
    EXPECT_EQ(server->Requests()[0].method, "GET") << c.name;
    EXPECT_EQ(server->Requests()[0].target, "/registry/v1/latest/registry.json") << c.name;
  }
}

TEST_F(RegistryFetch, DocumentLimitIsEightMebibytes) {
  // A document of exactly the limit decodes; one byte more is cut and fails.
  const std::string head = R"({"agents": [{"id": "quillmar", "distribution": {"npx": {"package": "p"}}}], "pad": ")";
  const std::string tail = "\"}";
  const size_t limit = 8u << 20;
  std::string document = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(document.size(), limit);
  ServeDocument(document);
  auto atLimit = Fetch("quillmar");
  ASSERT_TRUE(atLimit) << atLimit.error().text();
  EXPECT_EQ((*atLimit).command, "npx");

  document.insert(head.size(), "x");
  ServeDocument(document);
  auto over = Fetch("quillmar");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "acpproxy: decode ACP registry: unexpected EOF");
}

TEST_F(RegistryFetch, RedirectPolicy) {
  // /hop/N redirects to /hop/N+1 until N reaches the hops asked for in the
  // query; then the document. "/off" redirects off the machine over http.
  Serve([](const testsupport::RawRequest& r) -> std::optional<std::string> {
    if (r.target.starts_with("/off"))
      return testsupport::Response(302, "", "Location: http://example.com/registry.json\r\n");
    int n = 0, hops = 0;
    std::sscanf(r.target.c_str(), "/hop/%d?hops=%d", &n, &hops);
    if (n < hops) {
      return testsupport::Response(
          302, "", "Location: /hop/" + std::to_string(n + 1) + "?hops=" + std::to_string(hops) + "\r\n");
    }
    return testsupport::Response(200, kRegistry);
  });
  auto fetch = [&](const std::string& path) {
    return FetchRegistryAgentServerConfig(core::Context(), server->URL(path), "quillmar");
  };

  auto four = fetch("/hop/0?hops=4");
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_EQ(ConfigJson(*four), kQuillmarConfig);
  EXPECT_EQ(server->Requests().size(), 5u);

  auto five = fetch("/hop/0?hops=5");
  ASSERT_FALSE(five);
  EXPECT_TRUE(five.error().text().starts_with("acpproxy: fetch ACP registry: ")) << five.error().text();
  EXPECT_TRUE(five.error().text().ends_with(": too many redirects (5) fetching ACP registry resource"))
      << five.error().text();
  // The fifth redirect's target was never asked for.
  EXPECT_EQ(server->Requests().size(), 10u);

  auto off = fetch("/off");
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().text().ends_with(": ACP registry URL must use https: http://example.com/registry.json"))
      << off.error().text();
}

TEST_F(RegistryFetch, AddressRefusedBeforeAnyRequest) {
  struct {
    const char *url, *want;
  } cases[] = {
      {"http://example.com/registry.json",
       "acpproxy: fetch ACP registry: ACP registry URL must use https: http://example.com/registry.json"},
      {"ftp://127.0.0.1/registry.json", "acpproxy: fetch ACP registry: unsupported ACP registry URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SetRegistryURL(c.url);
    auto got = RegistryAgentServerConfig(core::Context(), "quillmar");
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().text(), std::string("acpproxy: install agent server \"quillmar\": ") + c.want);
  }
}

TEST_F(RegistryFetch, CacheWrittenOnSuccessAndUsedOnFailure) {
  testsupport::LogCapture logs(core::log::Level::Debug);
  ServeDocument(kRegistry);
  auto fresh = RegistryAgentServerConfig(core::Context(), "quillmar");
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(ConfigJson(*fresh), kQuillmarConfig);
  // Compact JSON with empty keys left out.
  EXPECT_EQ(ReadFile(CacheFile("quillmar")), kQuillmarCacheFile);
  EXPECT_EQ(fs::status(CacheFile("quillmar")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(logs.WithMessage("acpproxy: failed to cache ACP registry config").empty());

  ServeDocument("gone", 404);
  auto cached = RegistryAgentServerConfig(core::Context(), "quillmar");
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ(ConfigJson(*cached), kQuillmarConfig);
  auto warn = logs.WithMessage("acpproxy: using cached ACP registry config after fetch failure");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("level=WARN"), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("agent=quillmar"), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("err=\"acpproxy: fetch ACP registry: HTTP 404\""), std::string::npos) << warn[0];

  // Every resolution fetches again: a registry that answers replaces the cache.
  ServeDocument(R"({"agents": [{"id": "quillmar", "distribution": {"uvx": {"package": "q"}}}]})");
  auto newer = RegistryAgentServerConfig(core::Context(), "quillmar");
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->command, "uvx");
  EXPECT_EQ(ReadFile(CacheFile("quillmar")), R"({"type":"registry","command":"uvx","args":["q"]})");
}

TEST_F(RegistryFetch, FailureWithoutAUsableCache) {
  ServeDocument("gone", 404);
  struct {
    const char* name;
    std::optional<std::string> cacheFile;  // none: no file
  } cases[] = {{"no cache file", std::nullopt}, {"a cache file that is not JSON", "{\"type\":"}};
  for (const auto& c : cases) {
    fs::remove_all(agents);
    if (c.cacheFile) WriteFile(CacheFile("quillmar"), *c.cacheFile);
    auto got = RegistryAgentServerConfig(core::Context(), "quillmar");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrAgentInstall())) << c.name;
    EXPECT_EQ(got.error().text(), "acpproxy: install agent server \"quillmar\": acpproxy: fetch ACP registry: HTTP 404")
        << c.name;
  }
}

TEST_F(RegistryFetch, CacheFolderOfAnIdWithSeparators) {
  ServeDocument(R"({"agents": [{"id": "a/b:c", "distribution": {"uvx": {"package": "abc"}}}]})");
  ASSERT_TRUE(RegistryAgentServerConfig(core::Context(), "a/b:c"));
  EXPECT_TRUE(fs::is_regular_file(CacheFile("a_b_c")));
  EXPECT_EQ(std::distance(fs::directory_iterator(agents), fs::directory_iterator()), 1);

  ServeDocument("", 500);
  auto cached = RegistryAgentServerConfig(core::Context(), "a/b:c");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->args, std::vector<std::string>{"abc"});
}

TEST_F(RegistryFetch, UnwritableCacheFolderStillAnswers) {
  testsupport::LogCapture logs(core::log::Level::Debug);
  // The agents folder is a file, so no folder can be made in it.
  WriteFile(agents, "not a folder");
  ServeDocument(kRegistry);
  auto got = RegistryAgentServerConfig(core::Context(), "quillmar");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ConfigJson(*got), kQuillmarConfig);
  auto debug = logs.WithMessage("acpproxy: failed to cache ACP registry config");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find("level=DEBUG"), std::string::npos) << debug[0];
  EXPECT_NE(debug[0].find("agent=quillmar"), std::string::npos) << debug[0];
  EXPECT_NE(debug[0].find("err=\"mkdir " + (agents / "quillmar").string() + ": not a directory\""), std::string::npos)
      << debug[0];
}

TEST_F(RegistryFetch, ConcurrentSavesLeaveAWholeFile) {
  // Configurations of very different sizes, so that a file mixed from two
  // writes would not decode.
  std::vector<AgentServerConfig> configs;
  for (int i = 0; i < 6; ++i) {
    configs.push_back({.type = "registry",
                       .command = "npx",
                       .args = std::vector<std::string>(1 + i * 400, "arg" + std::to_string(i))});
  }
  constexpr int kRounds = 20;
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  for (const auto& config : configs) {
    savers.emplace_back([&, config] {
      for (int r = 0; r < kRounds; ++r)
        if (!SaveCachedRegistryAgentServerConfig("quillmar", config)) failures++;
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto loaded = LoadCachedRegistryAgentServerConfig("quillmar");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_NE(std::find(configs.begin(), configs.end(), *loaded), configs.end());
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(agents / "quillmar"), fs::directory_iterator()), 1);
}

TEST_F(RegistryFetch, AgentStartOfTheBuiltInAgentFailsWithAnInstallError) {
  ServeDocument("gone", 404);
  SupervisorDeps deps;
  deps.registryConfig = RegistryAgentServerConfig;
  AgentProcess process(deps);
  ConfigFn config = [] {
    HandlerConfig hc;
    hc.agentServers = {{"quillmar", AgentServerConfig{}}};
    return hc;
  };
  auto s = process.EnsureStarted(core::Context(), config, "quillmar", {nullptr, nullptr}, std::nullopt, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "acpproxy: install agent server \"quillmar\": acpproxy: fetch ACP registry: HTTP 404");
  auto app = quillmar::methods::FindApplicationError(s.error());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->code, 1502);
  EXPECT_EQ(*app->data, (Json{{"agentInstall", {{"agentServer", "quillmar"}}}}));
  EXPECT_FALSE(process.IsRunning());
}

}  // namespace
