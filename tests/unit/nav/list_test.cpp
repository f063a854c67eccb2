// The listing of projects and conversations.
#include <gtest/gtest.h>

#include "core/record.h"
#include "nav/store.h"
#include "nav/testing.h"

using namespace quillmar;
using navtest::TempDir;

namespace {

// Every database call in these tests passes this one default-built context; it is const, so no
// test can change it for the next.
const core::Context kCtx;

// GoogleTest builds a new fixture object for each test, so every test opens its own database and
// starts with no rows. Rows go in as plain SQL instead of through the store's own methods, which
// lets a test choose times, orders and malformed text freely before it calls List.
class NavList : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lives until SetUp returns, so it covers the opening only; a test that checks log lines makes
    // its own capture later.
    navtest::LogCapture quiet;
    auto s = nav::Open(kCtx, dir_.File("nav.db"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // store_.
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = *s;
  }

  // The values bind to the ? marks in order. A failed ASSERT returns from this helper only: the
  // test is marked failed, but the calling test goes on with its next line.
  void Exec(std::string_view sql, const sqlite::Args& args) {
    auto r = store_->db->Exec(kCtx, sql, args);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  // Columns not named here keep their schema defaults, and updated_at is the same 'u' in each row,
  // so it cannot influence the order under test. A parent of nullopt marks a root.
  void Project(const char* path, const char* name, int worktree, std::optional<std::string> parent, const char* created,
               int order) {
    Exec(
        "INSERT INTO projects (path, name, is_worktree, parent_path, created_at, updated_at, display_order)"
        " VALUES (?, ?, ?, ?, ?, 'u', ?)",
        {path, name, worktree, parent, created, order});
  }

  // The session id is derived from the id, "newest" giving "s-newest", so rows with different ids
  // never share one. Only updated_at and touched_at vary between rows; created_at is fixed and
  // cannot decide an order.
  void Conversation(const char* id, const char* updated, const char* touched) {
    Exec(
        "INSERT INTO conversations (id, workspace_path, agent_server, session_id, cwd, updated_at, created_at,"
        " touched_at) VALUES (?, '/w', 'a', ?, '/w', ?, 't', ?)",
        {id, std::string("s-") + id, updated, touched});
  }

  // Declared before store_, and members are destroyed in reverse order, so the fixture lets go of
  // the store before the directory object that holds its file.
  TempDir dir_;
  std::shared_ptr<nav::Store> store_;
};

// An absent list comes out as an empty vector, so this helper cannot tell the two apart; tests
// that care check has_value() themselves. The vector from value_or is a temporary that the
// range-for keeps alive for the whole loop.
std::vector<std::string> ProjectPaths(const nav::ACPNavState& s) {
  std::vector<std::string> out;
  for (const auto& p : s.Projects.value_or(std::vector<nav::ACPNavProject>{})) out.push_back(p.Path);
  return out;
}

std::vector<std::string> ConversationIDs(const nav::ACPNavState& s) {
  std::vector<std::string> out;
  for (const auto& c : s.Conversations.value_or(std::vector<nav::ACPNavConversation>{})) out.push_back(c.ID);
  return out;
}

}  // namespace

TEST_F(NavList, EmptyListsAreNull) {
  auto s = store_->List(kCtx);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_FALSE(s->Projects.has_value());
  EXPECT_FALSE(s->Conversations.has_value());
  // Compared as text, which also fixes the key order and shows null where an empty array might be
  // expected.
  EXPECT_EQ(core::ToJson(*s).dump(), R"({"projects":null,"conversations":null})");
}

TEST_F(NavList, ProjectsInDisplayOrder) {
  // Roots before worktrees whatever the display order; then display order,
  // newest first, name ignoring case, path.
  Project("/root5", "five", 0, std::nullopt, "2026-01-01T00:00:00Z", 5);
  // This root and the next three share display order 1. /rootA leads them with the later creation
  // date; the other three tie on it and go by name. ALPHA and alpha are equal when case is
  // ignored, so the path puts /rootC before /rootD, and Beta follows. A case-sensitive sort would
  // give /rootD, /rootB, /rootC instead.
  Project("/rootB", "Beta", 0, std::nullopt, "2026-01-01T00:00:00Z", 1);
  Project("/rootD", "ALPHA", 0, std::nullopt, "2026-01-01T00:00:00Z", 1);
  Project("/rootC", "alpha", 0, std::nullopt, "2026-01-01T00:00:00Z", 1);
  Project("/rootA", "zed", 0, std::nullopt, "2026-01-02T00:00:00Z", 1);
  Project("/root0", "zero", 0, std::nullopt, "2026-01-01T00:00:00Z", 0);
  // Both worktrees must come after /root5, although their orders 1 and 0 are smaller than its 5.
  // Between themselves the display order decides, so wt0 precedes wt1 against the order of
  // insertion.
  Project("/rootA/wt1", "wt1", 1, "/rootA", "2026-01-01T00:00:00Z", 1);
  Project("/rootA/wt0", "wt0", 1, "/rootA", "2026-01-01T00:00:00Z", 0);
  auto s = store_->List(kCtx);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(ProjectPaths(*s), (std::vector<std::string>{"/root0", "/rootA", "/rootC", "/rootD", "/rootB", "/root5",
                                                        "/rootA/wt0", "/rootA/wt1"}));
  // Each list is null on its own account: stored projects do not turn the missing conversations
  // into an empty array.
  EXPECT_FALSE(s->Conversations.has_value());
}

TEST_F(NavList, ProjectFields) {
  Project("/r", "r", 0, std::nullopt, "2026-01-01T00:00:00Z", 0);
  // The flags hold 7 and 3 on purpose of the check below: a value other than 0 reads as true, not
  // just 1. The display order -2 must pass through with its sign.
  Exec(
      "INSERT INTO projects (path, name, nickname, is_worktree, parent_path, created_at, updated_at, collapsed,"
      " display_order, setup_script, teardown_script, user_prompt)"
      " VALUES ('/r/w', 'w', 'nick', 7, '/r', 'c', 'u', 3, -2, 'make', 'clean', 'be brief')",
      {});
  auto s = store_->List(kCtx);
  ASSERT_TRUE(s.has_value() && s->Projects.has_value());
  ASSERT_EQ(s->Projects->size(), 2u);
  // Unset nickname, parent, scripts and prompt leave their keys out entirely, while false and 0
  // are still written.
  EXPECT_EQ(core::ToJson((*s->Projects)[0]),
            core::Json::parse(R"({"path":"/r","name":"r","isWorktree":false,"collapsed":false,"displayOrder":0,
                                 "createdAt":"2026-01-01T00:00:00Z","updatedAt":"u"})"));
  EXPECT_EQ(core::ToJson((*s->Projects)[1]),
            core::Json::parse(R"({"path":"/r/w","name":"w","nickname":"nick","isWorktree":true,"parentPath":"/r",
                                 "collapsed":true,"displayOrder":-2,"createdAt":"c","updatedAt":"u",
                                 "setupScript":"make","teardownScript":"clean","userPrompt":"be brief"})"));
}

TEST_F(NavList, ConversationsInActivityOrder) {
  // The sort time is updated_at, or touched_at while updated_at is empty;
  // equal sort times come by touched_at, newest first.
  Conversation("updated-yesterday", "2026-05-11T09:00:00Z", "2026-05-12T11:00:00Z");
  Conversation("tie-older-touch", "2026-05-11T08:00:00Z", "2026-05-11T08:30:00Z");
  Conversation("never-updated", "", "2026-05-12T10:00:00Z");
  Conversation("newest", "2026-05-12T12:00:00Z", "2026-05-12T12:00:00Z");
  Conversation("tie-newer-touch", "2026-05-11T08:00:00Z", "2026-05-11T09:30:00Z");
  // An inactive, archived conversation is still listed and keeps its place; neither flag filters
  // or sorts.
  Exec("UPDATE conversations SET active = 0, archived = 1 WHERE id = ?", {"tie-older-touch"});
  auto s = store_->List(kCtx);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(ConversationIDs(*s), (std::vector<std::string>{"newest", "never-updated", "updated-yesterday",
                                                           "tie-newer-touch", "tie-older-touch"}));
  EXPECT_FALSE(s->Projects.has_value());
}

TEST_F(NavList, ConversationFields) {
  // Eleven values are bound, in the order of the ? marks. The sort times descend from row to row,
  // so the listing returns them as inserted and the indexes below are fixed.
  const char* insert =
      "INSERT INTO conversations (id, workspace_path, agent_server, session_id, cwd, title, nickname, updated_at,"
      " active, archived, created_at, touched_at, working_directories_json, metadata_json)"
      " VALUES (?, 'CHAT', 'a', ?, ?, ?, ?, ?, ?, ?, 'c', ?, ?, ?)";
  // Unbound, no metadata, working directories from the cwd.
  Exec(insert, {"bare", nullptr, "/x", "", "", "", 1, 0, "2026-01-03T00:00:00Z", "[]", "  "});
  // Everything set; working directories cleaned and deduplicated.
  Exec(insert, {"full", "s1", "/y", "Title", "Nick", "2026-01-02T00:00:00Z", 5, 1, "2026-01-01T00:00:00Z",
                R"(["/no/such/a", " /no/such/a/../a/ ", "", "/no/such/b"])", R"(  {"k":[1,2],"s":"v"}  )"});
  // No cwd and no directories: an empty list, not an absent one.
  Exec(insert, {"empty", "s2", "", "", "", "", 0, 0, "2026-01-01T00:00:00Z", "", ""});
  auto s = store_->List(kCtx);
  ASSERT_TRUE(s.has_value() && s->Conversations.has_value()) << (s ? "" : s.error().text());
  ASSERT_EQ(s->Conversations->size(), 3u);
  // The NULL session, the empty title, nickname and update time, and the blank metadata all lose
  // their keys. The stored "[]" is replaced by the cwd, giving ["/x"].
  EXPECT_EQ(core::ToJson((*s->Conversations)[0]),
            core::Json::parse(R"({"id":"bare","workspacePath":"CHAT","agentServer":"a","cwd":"/x",
                                 "active":true,"archived":false,"workingDirectories":["/x"]})"));
  // The second directory is trimmed and cleaned to /no/such/a, a duplicate of the first, and the
  // empty one is dropped, so two of four remain. The cwd /y is not added to a list that has
  // entries. Active 5 reads as true.
  EXPECT_EQ(core::ToJson((*s->Conversations)[1]),
            core::Json::parse(R"({"id":"full","workspacePath":"CHAT","agentServer":"a","sessionId":"s1",
                                 "cwd":"/y","title":"Title","nickname":"Nick","updatedAt":"2026-01-02T00:00:00Z",
                                 "active":true,"archived":true,"workingDirectories":["/no/such/a","/no/such/b"],
                                 "metadata":{"k":[1,2],"s":"v"}})"));
  EXPECT_EQ(core::ToJson((*s->Conversations)[2]),
            core::Json::parse(R"({"id":"empty","workspacePath":"CHAT","agentServer":"a","sessionId":"s2",
                                 "cwd":"","active":false,"archived":false,"workingDirectories":[]})"));
}

TEST_F(NavList, BadColumnEndsTheListing) {
  struct {
    const char* dirs;
    const char* metadata;
    const char* want;
  } cases[] = {
      {"not json", "", "decoding conversation working directories: "},
      {R"({"a":1})", "", "decoding conversation working directories: json: cannot unmarshal object"},
      {"[1]", "", "decoding conversation working directories: json: cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    // Clears the row of the previous case, so the id 'x' can be used again and List meets one bad
    // row at a time.
    Exec("DELETE FROM conversations", {});
    Exec(
        "INSERT INTO conversations (id, workspace_path, agent_server, cwd, created_at, touched_at,"
        " working_directories_json, metadata_json) VALUES ('x', '/w', 'a', '/w', 't', 't', ?, ?)",
        {c.dirs, c.metadata});
    auto s = store_->List(kCtx);
    ASSERT_FALSE(s.has_value()) << c.dirs;
    // rfind with position 0 matches only at the start, so this is a prefix test; whatever detail
    // the decoder adds after it is not fixed.
    EXPECT_EQ(s.error().text().rfind(c.want, 0), 0u) << s.error().text();
  }
}

TEST_F(NavList, UnreadableMetadataIsLeftOutOfItsRowOnly) {
  const char* insert =
      "INSERT INTO conversations (id, workspace_path, agent_server, cwd, created_at, touched_at, updated_at,"
      " metadata_json) VALUES (?, '/w', 'a', '/w', 't', 't', ?, ?)";
  Exec(insert, {"good", "2026-01-02T00:00:00Z", R"({"k":1})"});
  Exec(insert, {"broken", "2026-01-01T00:00:00Z", "{broken"});
  // Starts after the inserts, so the lines counted below come from the listing.
  navtest::LogCapture logs;
  auto s = store_->List(kCtx);
  ASSERT_TRUE(s.has_value() && s->Conversations.has_value()) << (s ? "" : s.error().text());
  ASSERT_EQ(ConversationIDs(*s), (std::vector<std::string>{"good", "broken"}));
  EXPECT_EQ(core::ToJson((*s->Conversations)[0])["metadata"], core::Json::parse(R"({"k":1})"));
  // The key is missing, not null, and the row itself stays in the list.
  EXPECT_FALSE(core::ToJson((*s->Conversations)[1]).contains("metadata"));
  auto warns = logs.Lines("level=WARN");
  // Exactly one warning: the readable row causes none.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("msg=\"acpnav: conversation metadata is not valid JSON; listed without it\" "
                          "conversation=broken error="),
            std::string::npos)
      << warns[0];
}

TEST_F(NavList, UnreadableRowIsAScanError) {
  // A NULL where the schema promises text (written by hand around the
  // constraint) fails the listing with the scan context.
  ASSERT_TRUE(store_->db->ExecScript(kCtx,
                                     "CREATE TABLE p2 AS SELECT * FROM projects;"
                                     "DROP TABLE projects;"
                                     "CREATE TABLE projects (path TEXT, name TEXT, nickname TEXT, is_worktree INTEGER,"
                                     " parent_path TEXT, collapsed INTEGER, display_order INTEGER, created_at TEXT,"
                                     " updated_at TEXT, setup_script TEXT, teardown_script TEXT, user_prompt TEXT);"
                                     "INSERT INTO projects (path, name) VALUES ('/p', NULL);"));
  auto s = store_->List(kCtx);
  ASSERT_FALSE(s.has_value());
  // The index counts from 0, so name is the second column read. Later columns of this row are NULL
  // too, but the error names the first one that cannot be read.
  EXPECT_EQ(s.error().text(),
            "scanning project: sql: Scan error on column index 1, name \"name\": converting NULL to string is "
            "unsupported");
}
