/*
 * Exercises the connector list kept in a JSON file and the service built on it. The store tests
 * fix the file's exact text, its permissions, its reading rules and its behaviour under a lock
 * shared with other processes. The rule tests call entry validation and the SSE address check
 * directly. The Hugging Face tests follow a token from choosing a connector to looking it up and
 * deleting it, with a map in place of the system keychain. The service tests cover the stamp that
 * tells its own writes from changes made outside, which has to be recorded before a change is
 * announced.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "mcp/connectors.h"
#include "support/capture.h"
#include "support/shared_file.h"
#include "support/wait.h"
#include "testing.h"

using namespace quillmar;
using namespace quillmar::mcp;
using mcptest::MapKeychain;
using mcptest::ModeOf;
using mcptest::Names;
using mcptest::TempDir;

namespace {

// Builds an enabled entry that is run as a command. Passing "" as the command gives an entry with
// neither command nor URL, which the validation test uses.
MCPServerEntry Stdio(std::string name, std::string command = "npx") {
  MCPServerEntry e;
  e.name = std::move(name);
  e.enabled = true;
  e.command = std::move(command);
  return e;
}

// A stored, enabled stdio connector.
ServerRecord Enabled(std::string command) {
  ServerRecord r;
  r.command = std::move(command);
  r.enabled = true;
  return r;
}

}  // namespace

// Pins the stored format as one string: two spaces of indent, connectors and map keys sorted, and
// no newline at the end. Empty members are left out, yet enabled is written even when false.
TEST(ConnectorStore, FileTextByteForByte) {
  TempDir dir;
  // Two levels of this path do not exist yet, so the first write has to create them.
  std::string path = dir.path + "/config/quillmar/connectors.json";
  Store store(path);
  // No file: nothing listed, nothing created.
  auto empty = store.List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Listing must stay free of side effects: it creates neither the folder nor a lock file.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/config"));

  MCPServerEntry remote;
  // Stored under the trimmed name: the key in the file is "zeta", and Get trims its argument the
  // same way.
  remote.name = " zeta ";
  remote.enabled = false;
  remote.url = "https://mcp.example.com/<sse>?a=1&b=2";
  // Given out of order on purpose: the file lists X-A before X-B.
  remote.headers = {{"X-B", "2"}, {"X-A", "1"}};
  remote.args = {};
  remote.authMode = "oauth";
  remote.oauthScopes = "read write";
  remote.oauthAuthenticated = true;  // never stored
  MCPServerEntry local = Stdio("alpha");
  local.args = {"-y", "server"};
  // U+2028 is written as an escape, as are <, > and & in the URL above.
  local.env = {{"TOKEN", "t\u2028"}};
  // zeta goes in first and still comes second in the file, because the order is by name and not by
  // insertion.
  ASSERT_TRUE(store.Upsert(remote));
  ASSERT_TRUE(store.Upsert(local));
  EXPECT_EQ(*core::ReadWholeFile(path),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"alpha\": {\n"
            "      \"command\": \"npx\",\n"
            "      \"args\": [\n"
            "        \"-y\",\n"
            "        \"server\"\n"
            "      ],\n"
            "      \"env\": {\n"
            "        \"TOKEN\": \"t\\u2028\"\n"
            "      },\n"
            "      \"enabled\": true\n"
            "    },\n"
            "    \"zeta\": {\n"
            "      \"url\": \"https://mcp.example.com/\\u003csse\\u003e?a=1\\u0026b=2\",\n"
            "      \"headers\": {\n"
            "        \"X-A\": \"1\",\n"
            "        \"X-B\": \"2\"\n"
            "      },\n"
            "      \"enabled\": false,\n"
            "      \"authMode\": \"oauth\",\n"
            "      \"oauthScopes\": \"read write\"\n"
            "    }\n"
            "  }\n"
            "}");
  // env and headers can carry secrets such as TOKEN, so the file is readable by its owner alone
  // and the new folder is closed to others.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.path + "/config/quillmar"), 0700u);
  // Beside the file only its lock file, 0600 as well.
  EXPECT_EQ(Names(dir.path + "/config/quillmar"),
            (std::vector<std::string>{"connectors.json", "connectors.json.lock"}));
  EXPECT_EQ(ModeOf(path + ".lock"), 0600u);

  // Two checks in one: the outer result says that the file could be read, the inner one that the
  // name was found.
  auto got = store.Get(" zeta ");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "zeta");
  EXPECT_FALSE((*got)->oauthAuthenticated);
  auto list = store.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "alpha");

  // Deleting an unknown name rewrites the file; with no file it makes one.
  TempDir other;
  Store fresh(other.path + "/connectors.json");
  // Delete does not report whether the name existed. The resulting file has an empty table, not a
  // missing one.
  ASSERT_TRUE(fresh.Delete("unknown"));
  EXPECT_EQ(*core::ReadWholeFile(other.path + "/connectors.json"), "{\n  \"mcpServers\": {}\n}");
}

// A file of zero bytes is a parse error, unlike a missing file, which counts as an empty list. A
// missing or null table is an empty list as well. Keys match without regard to case, and the names
// come back sorted although the file has b before a.
TEST(ConnectorStore, ReadingRules) {
  struct {
    const char* what;
    const char* file;
    const char* error;  // prefix after "mcpservers: parse <path>: "; null: lists
    std::vector<std::string> names;
  } cases[] = {
      {"zero bytes", "", "unexpected end of JSON input", {}},
      {"object without the table", R"({"other": 1})", nullptr, {}},
      {"null table", R"({"mcpServers": null})", nullptr, {}},
      {"keys without regard to case",
       R"({"MCPSERVERS": {"b": {"COMMAND": "x", "Enabled": true}, "a": {"url": "https://a"}}})",
       nullptr,
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.path + "/connectors.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the store reads it.
    std::ofstream(path) << c.file;
    Store store(path);
    auto list = store.List();
    if (c.error) {
      ASSERT_FALSE(list) << c.what;
      // The failure names the file's path, then gives the parser's own text.
      EXPECT_EQ(list.error().text(), "mcpservers: parse " + path + ": " + c.error) << c.what;
    } else {
      ASSERT_TRUE(list) << c.what << ": " << list.error().text();
      std::vector<std::string> names;
      for (const auto& e : *list) names.push_back(e.name);
      EXPECT_EQ(names, c.names) << c.what;
    }
  }
  // Case-insensitive keys keep their values.
  TempDir dir;
  std::ofstream(dir.path + "/c.json") << R"({"mcpServers": {"b": {"COMMAND": "x", "Enabled": true}}})";
  auto b = Store(dir.path + "/c.json").Get("b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->command, "x");
  EXPECT_TRUE((*b)->enabled);
}

// Reading adjusts one kind of entry: slack, which has a client ID, is listed with the deep link on
// and its port 8080 cleared to 0. slack2 has no client ID and keeps its port. The adjustment lives
// in the returned entries only, so the file must still hold its original text.
TEST(ConnectorStore, SlackReadRuleLeavesTheFile) {
  TempDir dir;
  std::string path = dir.path + "/connectors.json";
  const std::string text =
      R"({"mcpServers": {"slack": {"url": "https://mcp.slack.com/mcp", "enabled": true, "authMode": "oauth", "oauthClientId": "c", "oauthCallbackPort": 8080, "builtinID": "slack"},)"
      R"( "slack2": {"url": "https://mcp.slack.com/mcp", "enabled": true, "oauthCallbackPort": 8080, "builtinID": "slack"}}})";
  std::ofstream(path) << text;
  Store store(path);
  auto list = store.List();
  ASSERT_TRUE(list);
  // The list is sorted by name, so index 0 is slack and index 1 is slack2.
  EXPECT_TRUE((*list)[0].oauthDeepLink);
  EXPECT_EQ((*list)[0].oauthCallbackPort, 0);
  EXPECT_FALSE((*list)[1].oauthDeepLink);
  EXPECT_EQ((*list)[1].oauthCallbackPort, 8080);
  EXPECT_EQ(*core::ReadWholeFile(path), text);
}

TEST(ConnectorStore, NamesAndFailuresLeaveTheFileAsItWas) {
  TempDir dir;
  std::string path = dir.path + "/connectors.json";
  Store store(path);
  // The name is trimmed before it is checked, so the message quotes "my.server" without the
  // blanks. The dot is what makes it invalid.
  auto dotted = store.Upsert(Stdio(" my.server "));
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().text(),
            "mcpservers: server name \"my.server\" must contain only letters, digits, hyphens, or underscores");
  // Blanks are trimmed away first, so this name counts as empty.
  auto blank = store.Get("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "mcpservers: server name must not be empty");
  ASSERT_TRUE(store.Upsert(Stdio("github")));
  // Unlike the dotted name above, a name that is not found is quoted as it was given, blanks
  // included. The lookup itself does trim, as " github" shows below.
  auto unknown = store.SetEnabled(" nope ", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "mcpservers: server \" nope \" not found");
  ASSERT_TRUE(store.SetEnabled(" github", false));
  EXPECT_NE(core::ReadWholeFile(path)->find("\"enabled\": false"), std::string::npos);

  // An unparsable file refuses every operation and stays as it was.
  std::ofstream(path, std::ios::trunc) << "{ broken";
  // The changing operations read the file before they write it, so the parse failure stops them in
  // time. Writing a fresh table instead would destroy a file that its owner could still repair by
  // hand.
  EXPECT_FALSE(store.List());
  EXPECT_FALSE(store.Get("github"));
  EXPECT_FALSE(store.Upsert(Stdio("other")));
  EXPECT_FALSE(store.Delete("github"));
  EXPECT_FALSE(store.SetEnabled("github", true));
  EXPECT_EQ(*core::ReadWholeFile(path), "{ broken");
  // Just the lock file may stay beside the list; a leftover temporary file would show up here.
  EXPECT_EQ(Names(dir.path), (std::vector<std::string>{"connectors.json", "connectors.json.lock"}));

  // A write failing at the rename (the target is a non-empty folder) leaves
  // no temporary file behind.
  TempDir blocked;
  std::filesystem::create_directories(blocked.path + "/connectors.json/inside");
  auto s = atomicWriteFile(blocked.path + "/connectors.json", "{}", 0600);
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix. What follows is the system's own reason and is not
  // pinned.
  EXPECT_EQ(s.error().text().rfind("rename to " + blocked.path + "/connectors.json: rename ", 0), 0u)
      << s.error().text();
  // atomicWriteFile takes no lock itself, so no lock file appears here.
  EXPECT_EQ(Names(blocked.path), std::vector<std::string>{"connectors.json"});
}

// Another helper on the folder rewrites the file while this one waits for
// the lock beside it: each change reads the file again once it holds the
// lock and keeps the other helper's connector.
TEST(ConnectorStore, AChangeWaitsForAnotherHelperAndKeepsWhatItWrote) {
  TempDir dir;
  std::string path = dir.path + "/connectors.json";
  Store store(path);
  // Each change is a callable that has not run yet, so that the loop can start it while the lock
  // is held by someone else.
  struct {
    const char* name;
    std::function<core::Status()> change;
    std::vector<std::pair<std::string, bool>> want;  // name and enabled, in order
  } cases[] = {
      {"upsert", [&] { return store.Upsert(Stdio("added")); }, {{"added", true}, {"mine", true}, {"theirs", true}}},
      {"delete", [&] { return store.Delete("mine"); }, {{"theirs", true}}},
      {"set enabled", [&] { return store.SetEnabled("mine", false); }, {{"mine", false}, {"theirs", true}}},
  };
  for (const auto& c : cases) {
    // Resets the file for each case to the single connector "mine", removing what the case before
    // left behind.
    ASSERT_TRUE(core::WriteFileAtomic(path, EncodeConnectorsFile(ConnectorsFile{{{"mine", Enabled("x")}}})));
    core::Status got;
    // The first callable is the change that has to wait, the second the write made in the
    // meantime. got lives outside both because it is examined after the wait is over.
    EXPECT_TRUE(testsupport::ChangeWhileAnotherHelperHoldsTheLock(
        path, [&] { got = c.change(); },
        [&] {
          // A change that kept a list read before the lock would lose "theirs". Upsert shows the
          // difference: from the old list it would write added and mine, from the new one added,
          // mine and theirs.
          ConnectorsFile theirs{{{"mine", Enabled("x")}, {"theirs", Enabled("y")}}};
          // Written directly and not through a Store, whose own change would wait for the same
          // lock.
          ASSERT_TRUE(core::WriteFileAtomic(path, EncodeConnectorsFile(theirs)));
        }))
        << c.name << ": the change did not wait for the lock";
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    auto list = store.List();
    ASSERT_TRUE(list);
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& e : *list) names.emplace_back(e.name, e.enabled);
    EXPECT_EQ(names, c.want) << c.name;
  }
}

// Each row breaks one rule or sits just inside it. Only an empty name is refused here: a name of
// blanks passes, and it is the store that trims and rejects it.
TEST(ConnectorRules, ValidateEntry) {
  auto remote = [](std::string url) {
    MCPServerEntry e;
    e.name = "n";
    e.url = std::move(url);
    return e;
  };
  // Takes the entry by value and returns the changed copy, so a row can adjust an entry inside the
  // table's initialiser.
  auto with = [](MCPServerEntry e, auto f) {
    f(e);
    return e;
  };
  const char* nonLoopback = "MCP server URL must use https for non-loopback hosts";
  struct {
    const char* what;
    MCPServerEntry entry;
    // Empty when the entry must pass.
    std::string error;
  } cases[] = {
      {"no name", with(Stdio(""), [](auto&) {}), "MCP server name is required"},
      {"blank name passes here", Stdio("  "), ""},
      {"both", with(Stdio("n"), [](auto& e) { e.url = "https://a"; }), "MCP server must not have both command and url"},
      {"neither", with(Stdio("n", ""), [](auto&) {}), "MCP server must have either command (stdio) or url (http)"},
      {"http localhost with port", remote("http://localhost:8080/mcp"), ""},
      {"http 127.0.0.2", remote("http://127.0.0.2/mcp"), ""},
      {"http [::1]", remote("http://[::1]:9000/mcp"), ""},
      {"http mapped 127", remote("http://[::ffff:127.0.0.1]/"), ""},
      {"HTTPS in capitals", remote("HTTPS://example.com/mcp"), ""},
      {"LOCALHOST in capitals", remote("http://LOCALHOST/mcp"), nonLoopback},
      {"private address", remote("http://192.168.1.5/mcp"), nonLoopback},
      {"ws", remote("ws://localhost/mcp"),
       "MCP server URL scheme \"ws\" is not supported (use https or http://localhost)"},
      {"bare path", remote("/mcp"), "MCP server URL scheme \"\" is not supported (use https or http://localhost)"},
      {"relative", remote("example.com/mcp"),
       "invalid MCP server URL: parse \"example.com/mcp\": invalid URI for request"},
      {"deep link without oauth", with(remote("https://a"), [](auto& e) { e.oauthDeepLink = true; }),
       "deep-link OAuth redirect requires OAuth authentication"},
      {"client id without oauth", with(remote("https://a"), [](auto& e) { e.oauthClientID = "c"; }),
       "OAuth client ID requires OAuth authentication"},
      {"client id, no port, no link",
       with(remote("https://a"),
            [](auto& e) {
              // A client ID needs some way for the sign-in to come back, so it is refused while
              // neither a port nor a deep link is set.
              e.oauthClientID = "c";
              e.authMode = "oauth";
            }),
       "OAuth client ID requires a callback port or a deep-link redirect"},
      {"port 70000",
       with(remote("https://a"),
            [](auto& e) {
              e.oauthClientID = "c";
              e.authMode = "oauth";
              // Just one step of the range is tested at each side: 70000 lies above 65535, and the
              // lowest port, 1, passes in the last row.
              e.oauthCallbackPort = 70000;
            }),
       "OAuth callback port must be between 1 and 65535"},
      {"port without client", with(remote("https://a"), [](auto& e) { e.oauthCallbackPort = 8080; }),
       "OAuth callback port requires an OAuth client ID"},
      {"port and deep link",
       with(remote("https://a"),
            [](auto& e) {
              // A port and a deep link may be set together; the rule asks for at least one of
              // them.
              e.oauthClientID = "c";
              e.authMode = "oauth";
              e.oauthCallbackPort = 1;
              e.oauthDeepLink = true;
            }),
       ""},
  };
  for (const auto& c : cases) {
    auto s = validateEntry(c.entry);
    if (c.error.empty()) EXPECT_TRUE(s) << c.what << ": " << s.error().text();
    else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().text(), c.error) << c.what;
    }
  }
}

// The URL's path must end in /sse after at most one final slash is removed: /api/sse/ becomes
// /api/sse and matches, while /sse// becomes /sse/ and does not. Case matters, and the query plays
// no part. A URL that cannot be parsed is not an SSE address, even if its text ends in /sse.
TEST(ConnectorRules, SSEAddresses) {
  struct {
    const char* url;
    bool sse;
  } cases[] = {
      {"https://a/sse", true},
      {"https://a/api/sse/", true},
      {"http://localhost:1/sse?x=1#f", true},
      {"https://a/sse//", false},
      {"https://a/SSE", false},
      {"https://a/mcp", false},
      {"https://a/mcp?transport=sse", false},
      {"https://a/sse-x", false},
      {"%zz/sse", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSSEURL(c.url), c.sse) << c.url;
}

// ---------------------------------------------------------------- Hugging Face token

namespace {

// A connector service over a temporary file, with a map for a keychain and counters for what it
// does. The server is initialised from dir, keychain and withLookup, and members are built in the
// order of their declaration, so it has to stay last. Its callbacks capture this, so the fixture
// must not be copied or moved.
struct HFFixture {
  // withLookup: the service is given a token lookup.
  explicit HFFixture(bool lookup = true) : withLookup(lookup) {}
  bool withLookup;
  TempDir dir;
  // Shared with the server, so a test can plant items and failures after the service has been
  // built.
  std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
  int notified = 0;
  std::vector<std::string> resolvedFor;
  core::Context ctx;
  Server server{dir.path + "/connectors.json",
                NewKeyringSecretsServerStore(keychain),
                {.resolveAccessToken = withLookup ? Lookup() : nullptr, .changed = [this] { ++notified; }}};

  // Records the name before answering, so failed lookups are counted too. The token spells out the
  // name and the URL, which lets a test see which connector was used.
  AccessTokenResolver Lookup() {
    return [this](const core::Context&, std::shared_ptr<SecretsServerStore>, const std::string& url,
                  const std::string& name) -> core::Result<std::string> {
      resolvedFor.push_back(name);
      if (name == "never-signed-in") return core::Fail("no stored token");
      return "token-of-" + name + "@" + url;
    };
  }
  void Add(std::string name, std::string url, std::string scopes, bool enabled = true, std::string mode = "oauth") {
    MCPServerEntry e;
    e.name = std::move(name);
    e.url = std::move(url);
    e.oauthScopes = std::move(scopes);
    e.enabled = enabled;
    e.authMode = std::move(mode);
    // Goes straight to the store and not through the service, so adding a connector does not raise
    // notified.
    ASSERT_TRUE(server.store().Upsert(e));
  }
};

}  // namespace

// The source takes the first connector by name that is enabled, uses oauth, has the read-repos
// scope and points to huggingface.co or a subdomain. Scope and host compare without regard to
// case, and a port is ignored. nothuggingface.co fails because it merely ends in the same letters,
// without a dot before them.
TEST(HuggingFaceToken, Selection) {
  struct Conn {
    std::string name, url, scopes;
    bool enabled = true;
    std::string mode = "oauth";
  };
  struct {
    const char* what;
    std::vector<Conn> conns;
    std::string chosen;  // empty: none
  } cases[] = {
      {"no connectors", {}, ""},
      {"scopes without read-repos", {{"hf", "https://huggingface.co/mcp", "openid profile"}}, ""},
      {"scope in capitals", {{"hf", "https://huggingface.co/mcp", "openid READ-REPOS"}}, "hf"},
      {"subdomain", {{"hf", "https://api.HuggingFace.co:443/mcp", "read-repos"}}, "hf"},
      {"look-alike host", {{"hf", "https://nothuggingface.co/mcp", "read-repos"}}, ""},
      {"first by name",
       {{"hf-b", "https://huggingface.co/mcp", "read-repos"}, {"hf-a", "https://huggingface.co/mcp", "read-repos"}},
       "hf-a"},
      {"disabled is passed over",
       {{"hf-a", "https://huggingface.co/mcp", "read-repos", false},
        {"hf-b", "https://huggingface.co/mcp", "read-repos"}},
       "hf-b"},
      {"not oauth", {{"hf", "https://huggingface.co/mcp", "read-repos", true, ""}}, ""},
  };
  for (const auto& c : cases) {
    HFFixture f;
    for (const auto& k : c.conns) f.Add(k.name, k.url, k.scopes, k.enabled, k.mode);
    std::string token = f.server.HuggingFaceTokenSource(f.ctx);
    if (c.chosen.empty()) {
      EXPECT_EQ(token, "") << c.what;
      // With no match the lookup is not called at all, as opposed to being called and failing.
      EXPECT_TRUE(f.resolvedFor.empty()) << c.what;
    } else {
      // Exactly one lookup: having chosen hf-a, the source does not go on to hf-b.
      EXPECT_EQ(f.resolvedFor, std::vector<std::string>{c.chosen}) << c.what;
      EXPECT_EQ(token.rfind("token-of-" + c.chosen + "@", 0), 0u) << c.what;
    }
    // The source leaves the keychain to the lookup, and the one used here does not touch it.
    EXPECT_EQ(f.keychain->calls, 0) << c.what;
  }
}

TEST(HuggingFaceToken, FailuresGiveAnEmptyTokenAndTheInvalidatorDeletesOnlyThatItem) {
  // Started before the fixtures so that it catches their messages, and shared by them, which is
  // why the counts below run across fixtures.
  testsupport::LogCapture logs(core::log::Level::Debug);
  HFFixture f;
  // Nothing configured: no error, no notice.
  EXPECT_TRUE(f.server.InvalidateHuggingFaceToken(f.ctx));
  EXPECT_EQ(f.notified, 0);

  f.Add("never-signed-in", "https://huggingface.co/mcp", "read-repos");
  // The caller cannot tell a failed lookup from a missing connector, as both give "". The log line
  // checked next is the only trace of the failure.
  EXPECT_EQ(f.server.HuggingFaceTokenSource(f.ctx), "");
  EXPECT_EQ(logs.WithMessage("mcpservers: resolve Hugging Face connector token").size(), 1u);
  // Deleting nothing is no failure, and the change is still announced.
  EXPECT_TRUE(f.server.InvalidateHuggingFaceToken(f.ctx));
  EXPECT_EQ(f.notified, 1);

  HFFixture g;
  g.Add("hf", "https://huggingface.co/mcp", "read-repos");
  g.Add("other", "https://other.example/mcp", "read-repos");
  g.keychain->items[{kMCPOAuthService, "https://huggingface.co/mcp"}] = "{}";
  g.keychain->items[{kMCPOAuthService, "https://other.example/mcp"}] = "{}";
  // Same URL under another service: the deletion must match both parts of the key. Of three items,
  // two remain.
  g.keychain->items[{kUserSecretsService, "https://huggingface.co/mcp"}] = "kept";
  ASSERT_TRUE(g.server.InvalidateHuggingFaceToken(g.ctx));
  EXPECT_EQ(g.keychain->items.size(), 2u);
  EXPECT_FALSE(g.keychain->items.count({kMCPOAuthService, "https://huggingface.co/mcp"}));
  EXPECT_EQ(g.notified, 1);
  auto invalidated = logs.WithMessage("mcpservers: invalidated rejected Hugging Face OAuth token");
  ASSERT_EQ(invalidated.size(), 2u);  // never-signed-in, then hf
  EXPECT_NE(invalidated[1].find("name=hf"), std::string::npos) << invalidated[1];

  // A keychain failure is returned; an unreadable file counts as none.
  g.keychain->failWith = "keychain is locked";
  auto failed = g.server.InvalidateHuggingFaceToken(g.ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to delete secret: keychain is locked");
  std::ofstream(g.dir.path + "/connectors.json", std::ios::trunc) << "oops";
  EXPECT_TRUE(g.server.InvalidateHuggingFaceToken(g.ctx));
  EXPECT_EQ(g.server.HuggingFaceTokenSource(g.ctx), "");
  // At least one, because both calls above try to read the list.
  EXPECT_GE(logs.WithMessage("mcpservers: list servers for Hugging Face token").size(), 1u);

  // Without a token lookup installed the source answers "".
  HFFixture h(false);
  h.Add("hf", "https://huggingface.co/mcp", "read-repos");
  EXPECT_EQ(h.server.HuggingFaceTokenSource(h.ctx), "");
}

// The watch checks the file while the service writes it: the check waits
// for the write and its stamp, so the service's own change is announced
// once (by the service) and never again by the watch.
TEST(ConnectorService, TheWatchNeverSeesTheServicesOwnWriteAsAChange) {
  TempDir dir;
  int notices = 0;
  Server server(dir.path + "/connectors.json", NewKeyringSecretsServerStore(std::make_shared<MapKeychain>()),
                {.changed = [&] { ++notices; }});
  // Set on the watch thread and read on this one, hence atomic. It stays 0 until the thread has
  // started.
  std::atomic<pid_t> watcher{0};
  // -1 means that the check has not returned yet, 0 that it saw no change, 1 that it saw one.
  std::atomic<int> seen{-1};
  // Declared outside the callback because it must be joined after writeStore returns. Joining
  // inside would deadlock: the check waits for the write, and the write would wait for the check.
  std::thread watch;
  ASSERT_TRUE(server.writeStore([&]() -> core::Status {
    if (auto s = server.store().Upsert(Stdio("github")); !s) return s;
    // The file has changed and its stamp is not recorded yet.
    watch = std::thread([&] {
      watcher = testsupport::ThreadId();
      seen = server.storeChangedOutside() ? 1 : 0;
    });
    // Once the thread sleeps while seen is still -1, it is blocked inside the check. An EXPECT is
    // used because a fatal assertion cannot appear in a lambda that returns a value, and because
    // the thread has to be joined even if this fails.
    EXPECT_TRUE(testsupport::EventuallyAsleep(watcher));
    EXPECT_EQ(seen.load(), -1);
    return {};
  }));
  watch.join();
  EXPECT_EQ(seen.load(), 0);
  // The single notice comes from writeStore.
  EXPECT_EQ(notices, 1);
  // A failed write records nothing and announces nothing.
  EXPECT_FALSE(server.writeStore([]() -> core::Status { return core::Fail("disk full"); }));
  EXPECT_EQ(notices, 1);
  // A change made behind the service's back is the watch's to announce.
  ASSERT_TRUE(server.store().Upsert(Stdio("other")));
  // The first check reports the change and records the new stamp, so the second finds nothing new.
  // Each outside change is thus reported once.
  EXPECT_TRUE(server.storeChangedOutside());
  EXPECT_FALSE(server.storeChangedOutside());
}

// updateStamp records the stamp it is given and returns whether it differed from the last one.
// Inside the notice it must return false, which shows that changed() had recorded the stamp by
// then. In the opposite order, the watch could announce the same change again.
TEST(ConnectorService, ChangedRecordsTheStampBeforeNotifying) {
  TempDir dir;
  bool stampSeenAtNotice = false;
  Server* self = nullptr;
  Server server(dir.path + "/connectors.json", NewKeyringSecretsServerStore(std::make_shared<MapKeychain>()),
                {.changed = [&] { stampSeenAtNotice = !self->updateStamp(self->currentStamp()); }});
  // Set after construction because the callback needs the finished server. The callback must not
  // run before this line, or it would dereference null.
  self = &server;
  EXPECT_FALSE(server.deepLinkOAuthCapable());
  ASSERT_TRUE(server.store().Upsert(Stdio("github")));
  server.changed();
  EXPECT_TRUE(stampSeenAtNotice);
  EXPECT_FALSE(server.updateStamp(server.currentStamp()));
  std::filesystem::remove(dir.path + "/connectors.json");
  // A missing file has a stamp too, the default StoreStamp, so removing the file counts as a
  // change like a rewrite does.
  EXPECT_TRUE(server.updateStamp(server.currentStamp()));
  EXPECT_EQ(server.currentStamp(), StoreStamp{});
}
