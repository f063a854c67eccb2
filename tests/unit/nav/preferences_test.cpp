// Preferences, the configuration cache and the older agent-server rows of
// the navigation database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/record.h"
#include "nav/corvel_config.h"
#include "nav/server.h"
#include "nav/store.h"
#include "nav/store_fixture.h"

using namespace quillmar;
using namespace quillmar::nav;
using navtest::StoreFixture;

// Sets the store's answers beside the raw rows: a getter may trim a value or fill in a default, so
// the tests also query the tables directly to see what was really written or removed.
class NavPreferences : public StoreFixture {
 protected:
  // One value through the sqlite3 tool, without its line end.
  std::string Value(const std::string& sql) {
    // Each result row ends in a line end, so a count arrives as "1\n" and leaves as "1". Several
    // columns of one row stay joined by '|'.
    std::string out = Sql(sql);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(NavPreferences, TextPreferencesTrimAndClear) {
  struct {
    const char* set;
    const char* want;
    const char* rows;  // rows of the key afterwards
  } cases[] = {
      {"  code\n", "code", "1"},
      {"cursor", "cursor", "1"},
      {" \t\n", "", "0"},  // blank clears
      {"", "", "0"},
  };
  // The cases build on each other in one database: "cursor" overwrites "code" and leaves a single
  // row, the blank value then deletes that row, and the empty value finds nothing to delete and
  // still succeeds.
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->SetFileOpener(ctx_, c.set));
    EXPECT_EQ(*store_->GetFileOpener(ctx_), c.want) << c.set;
    EXPECT_EQ(Value("SELECT COUNT(*) FROM metadata WHERE key = 'file_opener'"), c.rows) << c.set;
    // The same inputs go to a second preference, which must follow the same trimming and clearing
    // under its own key.
    ASSERT_TRUE(store_->SetGithubColorMode(ctx_, c.set));
    EXPECT_EQ(*store_->GetGithubColorMode(ctx_), c.want) << c.set;
  }
  // A value put in by hand with white space is trimmed on the way out.
  Exec("INSERT INTO metadata (key, value) VALUES ('github_color_mode', '  pr  ')");
  // The loop ended with this mode cleared, so the answer can only come from the row just inserted.
  EXPECT_EQ(*store_->GetGithubColorMode(ctx_), "pr");
}

TEST_F(NavPreferences, KeybindingsStoredFormAndDecoding) {
  // Given with z.last first, but the stored text has a.first first, so keys are written sorted. An
  // entry without a binding is kept as a JSON null and is not the same as a missing entry.
  nav::ACPNavKeybindings bindings{{"z.last", "ctrl+z"}, {"a.first", std::nullopt}};
  ASSERT_TRUE(store_->SetKeybindings(ctx_, bindings));
  EXPECT_EQ(Value("SELECT value FROM metadata WHERE key = 'keybindings'"), R"({"a.first":null,"z.last":"ctrl+z"})");
  EXPECT_EQ(*store_->GetKeybindings(ctx_), bindings);
  ASSERT_TRUE(store_->SetKeybindings(ctx_, {}));
  // An empty set deletes the row; no "{}" is stored.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM metadata WHERE key = 'keybindings'"), "0");

  struct {
    const char* stored;
    bool ok;
    size_t entries;
  } cases[] = {
      {"   ", true, 0},          {"null", true, 0}, {R"( {"x": "y", "n": null} )", true, 2},
      {R"({"x": 5})", false, 0}, {"[1]", false, 0}, {"{not json", false, 0},
  };
  for (const auto& c : cases) {
    // Writes past SetKeybindings, so text that it would not produce reaches the decoder. OR
    // REPLACE is needed because the previous case left its row under the same key.
    Exec("INSERT OR REPLACE INTO metadata (key, value) VALUES ('keybindings', ?)", {c.stored});
    auto got = store_->GetKeybindings(ctx_);
    ASSERT_EQ(got.has_value(), c.ok) << c.stored;
    if (c.ok) {
      // A null binding counts as an entry, so the object with x and n has 2; blank text and a bare
      // null both decode to an empty set.
      EXPECT_EQ(got->size(), c.entries) << c.stored;
      // Never null on the wire.
      EXPECT_TRUE(core::ToJson(nav::ACPNavKeybindingsState{*got})["keybindings"].is_object());
    } else {
      // Only the prefix is fixed; the rest is the decoder's own wording.
      EXPECT_EQ(got.error().text().rfind("decoding keybindings: ", 0), 0u) << got.error().text();
    }
  }
}

TEST_F(NavPreferences, ConfigCacheDefaultsAndReplacement) {
  // Dereferences the parse result at once, so it may be given valid JSON text only.
  auto raw = [](const char* text) { return *core::RawJson::FromText(text); };
  auto first = store_->UpsertConfigCache(ctx_, "default", raw(R"([{"id":"m"}])"), raw(R"({"a":1})"), raw("[1]"),
                                         raw(R"({"image":true})"), raw(R"({"name":"x"})"));
  ASSERT_TRUE(first) << first.error().text();
  // The name "default" is stored under the built-in server's name, which is why the lookup further
  // down asks for "quillmar".
  EXPECT_EQ(first->AgentServer, "quillmar");

  // Left-out and blank values take their defaults; a sent null stays null;
  // nothing of the first row survives.
  auto second = store_->UpsertConfigCache(ctx_, "  ", raw("null"), core::RawJson(), core::RawJson(), core::RawJson(),
                                          core::RawJson());
  ASSERT_TRUE(second);
  auto got = store_->GetConfigCache(ctx_, "quillmar");
  // Two layers: the outer result tells whether the query worked, the inner optional whether there
  // is a row. The blank name of the second upsert led to this same row.
  ASSERT_TRUE(got && got->has_value());
  const auto& e = **got;
  struct {
    const core::RawJson& value;
    const char* want;
  } cols[] = {{e.ConfigOptions, "null"},
              {e.Modes, "null"},
              {e.AvailableCommands, "[]"},
              {e.PromptCapabilities, "null"},
              {e.AgentInfo, "null"}};
  // Available commands are the exception among the left-out values: they default to an empty
  // array, the others to null.
  for (const auto& c : cols) EXPECT_EQ(c.value.text(), c.want);
  auto wire = core::ToJson(nav::ACPNavConfigCacheState{e});
  // A null capability is written out as a null key, not dropped.
  EXPECT_TRUE(wire["entry"].contains("promptCapabilities"));
  EXPECT_TRUE(wire["entry"]["promptCapabilities"].is_null());
  EXPECT_EQ(e.CachedAt, second->CachedAt);

  auto none = store_->GetConfigCache(ctx_, "nobody");
  ASSERT_TRUE(none);
  // An unknown server is no error, just an absent entry, and on the wire the key disappears.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(core::ToJson(nav::ACPNavConfigCacheState{}).dump(), "{}");
}

TEST_F(NavPreferences, LegacyRowsAndDefault) {
  // With nothing ever stored the default is empty; the built-in name appears only once a default
  // has been set.
  EXPECT_EQ(*store_->GetDefaultAgentServer(ctx_), "");
  ACPAgentServers set;
  // The set below holds four keys, but " claude " and "claude" trim to the same name, so three
  // rows are expected. A server that has a binary needs no command.
  set[" claude "].Command = "  npx ";
  set["claude"].Command = "other";  // normalises alike: one of the two is kept
  set["default"] = {};              // the built-in needs no command
  ACPAgentServerConfig bin;
  bin.Binary["linux-x86_64"] = {"https://example.invalid/a.tgz", "", "agent", {}, {}};
  set["binary-only"] = bin;
  ASSERT_TRUE(store_->SetAgentServers(ctx_, set, std::string("  ")));
  // A blank default is still a given default and becomes the built-in, unlike nullopt, which
  // leaves the stored one alone.
  EXPECT_EQ(*store_->GetDefaultAgentServer(ctx_), "quillmar");
  auto listed = store_->ListAgentServers(ctx_);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_TRUE(listed->count("quillmar") && listed->count("claude") && listed->count("binary-only"));
  // Unset lists and maps are stored as empty JSON containers, and reading them back gives no keys
  // at all, as the next check shows.
  EXPECT_EQ(Value("SELECT args_json, env_json, default_config_options_json FROM agent_servers WHERE name = 'quillmar'"),
            "[]|{}|{}");
  EXPECT_EQ(core::ToJson(listed->at("quillmar")).dump(), "{}");

  // Without a default the stored one stays.
  ASSERT_TRUE(store_->SetAgentServers(ctx_, {}, std::nullopt));
  EXPECT_EQ(*store_->GetDefaultAgentServer(ctx_), "quillmar");
  // Puts the old alias straight into the table, so its translation to "quillmar" must happen on
  // reading.
  Exec("UPDATE metadata SET value = 'default' WHERE key = 'default_agent_server'");
  EXPECT_EQ(*store_->GetDefaultAgentServer(ctx_), "quillmar");

  // A missing command fails the whole set and writes nothing.
  ACPAgentServers bad;
  // One valid entry goes along with the bad one, and it is also named as the new default; the
  // default staying "quillmar" shows that this part was not written either.
  bad["ok"].Command = "x";
  bad[" nocmd "] = {};
  auto st = store_->SetAgentServers(ctx_, bad, std::string("ok"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "agent server \"nocmd\" command is required");
  EXPECT_EQ(*store_->GetDefaultAgentServer(ctx_), "quillmar");

  // Seeding does nothing once the flag row exists, even with an empty table.
  ACPAgentServers seed;
  // The seeding flag was set by the SetAgentServers calls above, since this test has not seeded
  // before and a new database does accept a seed.
  seed["s"].Command = "x";
  ASSERT_TRUE(store_->SeedAgentServersIfNeeded(ctx_, seed));
  EXPECT_TRUE(store_->ListAgentServers(ctx_)->empty());
}

TEST_F(NavPreferences, LegacyRowsSeedOnceAndDecodeColumns) {
  ACPAgentServers seed;
  seed["s"].Command = "x";
  ASSERT_TRUE(store_->SeedAgentServersIfNeeded(ctx_, seed));
  EXPECT_EQ(Value("SELECT value FROM metadata WHERE key = 'agent_servers_seeded'"), "true");
  // Seeding stores the servers and the flag but chooses no default.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM metadata WHERE key = 'default_agent_server'"), "0");

  struct {
    const char* column;
    const char* text;
    const char* err;  // "" when the listing succeeds
  } cases[] = {
      {"args_json", "  ", ""},
      {"env_json", "[1]", "decoding env for agent server \"s\": "},
      {"args_json", "{", "decoding args for agent server \"s\": "},
      {"binary_json", "5", "decoding binary config for agent server \"s\": "},
      {"default_config_options_json", "\"x\"", "decoding default config options for agent server \"s\": "},
  };
  for (const auto& c : cases) {
    // Puts all four columns back to valid values first, so a failure can come only from the column
    // spoiled next.
    Exec(
        "UPDATE agent_servers SET args_json = '[]', env_json = '{}', binary_json = '{}',"
        " default_config_options_json = '{}'");
    // A column name cannot be bound as a parameter, so it is joined into the text; it comes from
    // the fixed table above.
    Exec(std::string("UPDATE agent_servers SET ") + c.column + " = ?", {c.text});
    auto listed = store_->ListAgentServers(ctx_);
    if (*c.err == '\0') {
      ASSERT_TRUE(listed) << listed.error().text();
      // Blank text counts as no arguments, not as bad JSON.
      EXPECT_TRUE(listed->at("s").Args.empty());
    } else {
      ASSERT_FALSE(listed) << c.column;
      EXPECT_EQ(listed.error().text().rfind(c.err, 0), 0u) << listed.error().text();
    }
  }
}

// The one-time move of the older rows into the agent-server file.
TEST_F(NavPreferences, RowsMoveIntoTheFileOnce) {
  std::string path = dir_.File("cfg/corvel.json");
  // The file stream does not create folders, so this must come before the file is written.
  std::filesystem::create_directories(dir_.File("cfg"));
  { std::ofstream(path) << R"({"agent_servers": {"shared": {"type": "custom", "command": "file"}}, "keep": 1})"; }
  ACPAgentServers rows;
  // Present on both sides with different commands; the entry already in the file wins, so "file"
  // is expected and "db" is lost.
  rows["shared"].Command = "db";
  // A row with a binary becomes a registry entry. Only its default config options are carried
  // over; the binary and the environment are not.
  rows["bin"].Binary["linux-x86_64"] = {"https://example.invalid/b.tgz", "", "b", {}, {}};
  rows["bin"].DefaultConfigOptions = {{"m", "1"}};
  rows["bin"].Env = {{"DROPPED", "1"}};
  ASSERT_TRUE(store_->SetAgentServers(ctx_, rows, std::string("bin")));

  CorvelConfigAgentServerStore file(path);
  ASSERT_TRUE(file.MigrateFromDB(ctx_, store_.get()));
  // Reads the file from disk again, so the checks see what was written and not what the store
  // object holds.
  auto doc = *core::ParseJson(*core::ReadWholeFile(path));
  EXPECT_EQ(
      doc["agent_servers"].dump(),
      R"({"bin":{"type":"registry","default_config_options":{"m":"1"}},"shared":{"type":"custom","command":"file"}})");
  EXPECT_EQ(doc["default_agent_server"], "bin");
  EXPECT_EQ(doc["keep"], 1);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM agent_servers"), "0");
  // The database no longer answers "bin": that default now lives in the file.
  EXPECT_EQ(*store_->GetDefaultAgentServer(ctx_), "quillmar");

  // With the table empty a second run writes nothing.
  std::filesystem::remove(path);
  ASSERT_TRUE(file.MigrateFromDB(ctx_, store_.get()));
  // The file was deleted before the second run, so any write would have brought it back.
  EXPECT_FALSE(std::filesystem::exists(path));
  // No database store: nothing happens.
  EXPECT_TRUE(file.MigrateFromDB(ctx_, nullptr));
}

// The navigation server's agent-server operations and the store it uses.
TEST_F(NavPreferences, ServerAgentServerStore) {
  Server server;
  // Null parameters do not matter here; the missing store is what gets reported.
  auto closed = server.ListAgentServers(ctx_, nullptr);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "sql: connection is already closed");
  auto noInstalls = server.RecordInstalledRegistryAgentServer(ctx_, "r", {});
  ASSERT_FALSE(noInstalls);
  EXPECT_EQ(noInstalls.error().text(), "ACP agent server store does not support registry install state");

  // The database store serves until the file store is installed; it does
  // not record installs.
  server.SetStore(store_);
  nav::ACPNavSetAgentServersParams set;
  set.AgentServers["a"].Command = "x";
  set.DefaultAgentServer = "a";
  auto state = server.SetAgentServers(ctx_, &set);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(core::ToJson(*state).dump(), R"({"agentServers":{"a":{"command":"x"}},"defaultAgentServer":"a"})");
  EXPECT_FALSE(server.RecordInstalledRegistryAgentServer(ctx_, "r", {}));

  auto file = std::make_shared<CorvelConfigAgentServerStore>(dir_.File("cfg2/corvel.json"));
  server.SetAgentServerStore(file);
  // With no default given, the file store answers with the built-in, not with the "a" saved
  // earlier in the database.
  set.DefaultAgentServer.reset();
  state = server.SetAgentServers(ctx_, &set);
  ASSERT_TRUE(state) << state.error().text();
  // The file store adds the local and built-in entries to the one that was set, and each entry
  // carries a type, which the database store's answer lacked.
  EXPECT_EQ(core::ToJson(*state).dump(),
            R"({"agentServers":{"a":{"type":"custom","command":"x"},"local":{"type":"local"},)"
            R"("quillmar":{"type":"custom"}},"defaultAgentServer":"quillmar"})");
  EXPECT_TRUE(server.RecordInstalledRegistryAgentServer(ctx_, "r", {"", "npx", {}, {}, {}, {}}));
  auto listed = server.AgentServers(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
  // Setting without parameters is refused even though a store is installed.
  EXPECT_FALSE(server.SetAgentServers(ctx_, nullptr));
  server.SetStore(nullptr);
}
