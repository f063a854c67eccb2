// Conversations of the navigation store: upsert merge rules, session
// bindings, titles, archiving, renaming, deleting with chat folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "nav/conv_fixture.h"
#include "nav/util.h"

using namespace quillmar;
using navtest::kConvCtx;
using navtest::kOldTime;
using navtest::Raw;
using navtest::SeedConversation;
using navtest::StoredConversation;
namespace fs = std::filesystem;

namespace {

// Tests on this fixture set up rows with plain SQL, call a store method and read the rows back
// with plain SQL, so the store's own readers cannot hide a wrong write. The database is fresh for
// each test but not for each case of a table, so loops that reuse ids empty the conversations
// table first.
class NavConversations : public navtest::ConversationStore {};

// Title, nickname, update time, metadata and working directories stay unset, which an upsert
// treats as "not given". Tests that need one of them set it on the returned value.
nav::ACPNavConversation Conv(std::string id, std::string workspace, std::string agent, std::string session = "",
                             std::string cwd = "") {
  nav::ACPNavConversation c;
  c.ID = std::move(id);
  c.WorkspacePath = std::move(workspace);
  c.AgentServer = std::move(agent);
  c.SessionID = std::move(session);
  c.Cwd = std::move(cwd);
  return c;
}

// Every field of a stored row but its creation and touch times, which each
// test checks in its own way.
void ExpectStoredFields(const StoredConversation& got, const StoredConversation& want) {
  EXPECT_EQ(got.workspace, want.workspace);
  EXPECT_EQ(got.agent, want.agent);
  // The session is an optional, so a row with a NULL session does not pass for one with an empty
  // string.
  EXPECT_EQ(got.session, want.session);
  EXPECT_EQ(got.cwd, want.cwd);
  EXPECT_EQ(got.title, want.title);
  EXPECT_EQ(got.nickname, want.nickname);
  EXPECT_EQ(got.updated, want.updated);
  EXPECT_EQ(got.active, want.active);
  EXPECT_EQ(got.archived, want.archived);
  EXPECT_EQ(got.dirs, want.dirs);
  EXPECT_EQ(got.metadata, want.metadata);
}

}  // namespace

// The merge works field by field. Workspace and cwd follow the input, a bound row holds on to its
// agent server and session, and texts that are not given keep their stored value. An upsert also
// makes the conversation active and takes it out of the archive.
TEST_F(NavConversations, UpsertMergesIntoTheStoredRow) {
  // The stored row (when seeded) is SeedConversation's default: archived,
  // bound to (/w, a, s), every text set, touched long ago.
  struct Case {
    const char* name;
    std::optional<SeedConversation> seed;
    nav::ACPNavConversation in;
    StoredConversation want;  // created and touched are checked apart
    bool touchedKept;
  };
  // A NULL session marks the row as unbound, the one state in which the upsert may still set the
  // agent server and session of an existing row.
  SeedConversation unbound;
  unbound.session = std::nullopt;

  auto withTexts = Conv("c1", "/w", "a");
  // Only an empty title counts as not given. Two blanks are a value and overwrite the stored "T".
  withTexts.Title = "  ";
  withTexts.Nickname = "New";
  withTexts.UpdatedAt = "2026-02-02T00:00:00Z";
  // The blanks around the object are gone from the stored text, but those inside it stay: the
  // metadata is kept as raw text and not encoded again.
  withTexts.Metadata = Raw(R"(  { "m" : 2 }  )");
  auto nullMetadata = Conv("c1", "/w", "a");
  // A JSON null differs from absent metadata: it replaces the stored {"m":1} with the text null.
  nullMetadata.Metadata = Raw("null");

  // Without a cwd the workspace stands in for it, and the working directories follow: "/w2" alone
  // gives cwd "/w2" and ["/w2"], while a cwd of "/w/sub" gives ["/w/sub"]. For new rows, "
  // /no/such/w/../v/ " is stored as "/no/such/v", and a session of blanks is stored as NULL.
  Case cases[] = {
      {"bound row keeps agent server and session",
       SeedConversation{},
       Conv("c1", "/w2", "b", "t"),
       {"/w2", "a", "s", "/w2", "T", "N", "2026-01-01T00:00:00Z", true, false, R"(["/w2"])", R"({"m":1})"},
       false},
      {"unbound row takes agent server and session",
       unbound,
       Conv("c1", "/w", "b", "t", "/w/sub"),
       {"/w", "b", "t", "/w/sub", "T", "N", "2026-01-01T00:00:00Z", true, false, R"(["/w/sub"])", R"({"m":1})"},
       false},
      {"no session and no updatedAt keep touched_at and reactivate",
       SeedConversation{},
       Conv("c1", "/w", "a"),
       {"/w", "a", "s", "/w", "T", "N", "2026-01-01T00:00:00Z", true, false, R"(["/w"])", R"({"m":1})"},
       true},
      {"unbound row without session stays unbound",
       unbound,
       Conv("c1", "/w", "a"),
       {"/w", "a", std::nullopt, "/w", "T", "N", "2026-01-01T00:00:00Z", true, false, R"(["/w"])", R"({"m":1})"},
       true},
      {"given texts replace, a title of blanks too",
       SeedConversation{},
       withTexts,
       {"/w", "a", "s", "/w", "  ", "New", "2026-02-02T00:00:00Z", true, false, R"(["/w"])", R"({ "m" : 2 })"},
       false},
      {"a metadata null is kept as null",
       SeedConversation{},
       nullMetadata,
       {"/w", "a", "s", "/w", "T", "N", "2026-01-01T00:00:00Z", true, false, R"(["/w"])", "null"},
       true},
      {"new row with its texts cleaned",
       std::nullopt,
       Conv("c1", " /no/such/w/../v/ ", " a ", " s "),
       {"/no/such/v", "a", "s", "/no/such/v", "", "", "", true, false, R"(["/no/such/v"])", ""},
       false},
      {"new unbound row",
       std::nullopt,
       Conv(" c1 ", "IDE", "a", "  ", "/no/such/c"),
       {"IDE", "a", std::nullopt, "/no/such/c", "", "", "", true, false, R"(["/no/such/c"])", ""},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the id c1, so a row left by the case before would turn a "new row" case into
    // an update.
    Exec("DELETE FROM conversations");
    if (c.seed) Seed(*c.seed);
    auto st = store_->UpsertConversation(kConvCtx, c.in);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    auto got = Read("c1");
    ASSERT_TRUE(got.has_value());
    ExpectStoredFields(*got, c.want);
    // Seeded rows carry kOldTime, so equality means the upsert left touched_at alone. A new row
    // can never match it.
    EXPECT_EQ(got->touched == kOldTime, c.touchedKept) << got->touched;
    // An update must not move the creation time; only a row the upsert inserted has a fresh one.
    EXPECT_EQ(got->created == kOldTime, c.seed.has_value()) << got->created;
  }
}

// A given id decides which row is meant. The session is used to find a row only when the id is
// empty.
TEST_F(NavConversations, UpsertIdentity) {
  // Neither id nor session: two new conversations with fresh ids.
  ASSERT_TRUE(store_->UpsertConversation(kConvCtx, Conv("", "/w", "a")).has_value());
  // Workspace and agent server repeat the call above, yet without a session there is nothing to
  // merge on, so a second row appears.
  ASSERT_TRUE(store_->UpsertConversation(kConvCtx, Conv("", "/w", "a")).has_value());
  auto ids = IDs();
  ASSERT_EQ(ids.size(), 2u);
  // The length of 37 is 5 characters for "conv_" and 32 for the generated part.
  for (const auto& id : ids) EXPECT_TRUE(id.size() == 37 && id.rfind("conv_", 0) == 0) << id;
  EXPECT_NE(ids[0], ids[1]);

  // No id, but the session of a bound conversation in the same workspace:
  // that conversation is updated.
  Seed(SeedConversation{});
  auto same = Conv("", "/w", "a", "s");
  same.Title = "again";
  ASSERT_TRUE(store_->UpsertConversation(kConvCtx, same).has_value());
  // Two generated rows plus the seeded c1 make three, so the call with the session added none.
  EXPECT_EQ(IDs().size(), 3u);
  EXPECT_EQ(Read("c1")->title, "again");

  // A new id with a session another conversation holds in the workspace.
  auto st = store_->UpsertConversation(kConvCtx, Conv("c2", "/w", "a", "s"));
  // The new id is not redirected to c1, which holds (/w, a, s). The insert goes ahead and runs
  // into the unique constraint. Only the start of the message is compared, because SQLite goes on
  // to name the columns.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text().rfind("upserting conversation: UNIQUE constraint failed", 0), 0u) << st.error().text();
  EXPECT_FALSE(Read("c2").has_value());
}

// Blank values count as missing, and the check comes before any write, so the table is still empty
// at the end.
TEST_F(NavConversations, UpsertRequiresWorkspaceAndAgentServer) {
  for (const auto& in : {Conv("c1", "", "a"), Conv("c1", "  ", "a"), Conv("c1", "/w", " "), Conv("c1", "", "")}) {
    auto st = store_->UpsertConversation(kConvCtx, in);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "workspacePath and agentServer are required");
  }
  EXPECT_TRUE(IDs().empty());
}

// The given list wins, then the cwd, then the workspace. List entries are cleaned before
// duplicates are dropped: " /no/such/a/../b " becomes "/no/such/b", equals the second entry and is
// kept once, and the empty entry disappears. The order of first appearance stays.
TEST_F(NavConversations, UpsertWorkingDirectories) {
  struct {
    std::vector<std::string> dirs;
    std::string workspace, cwd, want;
  } cases[] = {
      {{" /no/such/a/../b ", "/no/such/b", ""}, "/no/such/w", "/no/such/c", R"(["/no/such/b"])"},
      {{}, "/no/such/w", "/no/such/c", R"(["/no/such/c"])"},
      {{}, "/no/such/w", "", R"(["/no/such/w"])"},
      {{"/no/such/x", "/no/such/y", "/no/such/x/"}, "/no/such/w", "", R"(["/no/such/x","/no/such/y"])"},
  };
  for (const auto& c : cases) {
    // The row is not deleted between cases, so from the second case on this is an update. It shows
    // that the stored directories are replaced on each call and not added to.
    auto in = Conv("c1", c.workspace, "a", "", c.cwd);
    in.WorkingDirectories = c.dirs;
    ASSERT_TRUE(store_->UpsertConversation(kConvCtx, in).has_value());
    EXPECT_EQ(Read("c1")->dirs, c.want) << c.cwd;
  }
}

// A binding for an unknown id creates the row and derives its workspace from the cwd. For a known
// id it changes only the agent server and session: the cwd is ignored and an archived conversation
// stays archived.
TEST_F(NavConversations, BindConversationSession) {
  // The chat folder of c-chat exists, as createChat leaves it.
  std::string chat = nav::chatStoragePath("c-chat");
  fs::create_directories(chat);
  std::string otherChat = nav::chatStoragePath("someone-else");
  fs::create_directories(otherChat);
  Seed(SeedConversation{});

  // The five cases bind the same agent server and session in one table without clearing it. They
  // do not collide because each row ends in a different workspace: CHAT, the other chat's folder,
  // "/", "/no/such/d/e" and "/w". Expected chat paths go through cleanPath because the store keeps
  // paths in that form.
  struct {
    const char* name;
    std::string id, cwd;
    StoredConversation want;
  } cases[] = {
      {"own chat folder gives CHAT",
       "c-chat",
       chat,
       {"CHAT", "b", "t", nav::cleanPath(chat), "", "", "", true, false, "[\"" + nav::cleanPath(chat) + "\"]", ""}},
      {"another chat's folder is a plain workspace",
       "c-other",
       otherChat,
       {nav::cleanPath(otherChat), "b", "t", nav::cleanPath(otherChat), "", "", "", true, false,
        "[\"" + nav::cleanPath(otherChat) + "\"]", ""}},
      {"no cwd gives the root workspace", "c-root", "  ", {"/", "b", "t", "", "", "", "", true, false, "[]", ""}},
      {"cwd cleaned",
       "c-dir",
       " /no/such/d/./e/ ",
       {"/no/such/d/e", "b", "t", "/no/such/d/e", "", "", "", true, false, R"(["/no/such/d/e"])", ""}},
      {"existing id keeps everything but agent server and session",
       "c1",
       "/no/such/elsewhere",
       {"/w", "b", "t", "/w", "T", "N", "2026-01-01T00:00:00Z", false, true, R"(["/w"])", R"({"m":1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The padding makes every case check that the id, agent server and session are trimmed;
    // reading back by the bare id would otherwise find nothing.
    auto st = store_->bindConversationSession(kConvCtx, *store_->db, " " + c.id + " ", " b ", " t ", c.cwd);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    auto got = Read(c.id);
    ASSERT_TRUE(got.has_value());
    ExpectStoredFields(*got, c.want);
    // A binding refreshes touched_at also on the existing row c1, unlike an upsert without a
    // session.
    EXPECT_NE(got->touched, kOldTime);
  }
}

// The first three cases fail on a blank argument. The last passes that check and fails in the
// database, because the cwd "/w" gives c2 the same workspace as c1.
TEST_F(NavConversations, BindConversationSessionErrors) {
  Seed(SeedConversation{});
  struct {
    std::string id, agent, session, wantPrefix;
  } cases[] = {
      {" ", "a", "s", "conversationID, agentServer and sessionID are required"},
      {"c2", "", "s", "conversationID, agentServer and sessionID are required"},
      {"c2", "a", " ", "conversationID, agentServer and sessionID are required"},
      // c1 holds (/w, a, s): a second conversation cannot take it.
      {"c2", "a", "s", "binding conversation session: UNIQUE constraint failed"},
  };
  for (const auto& c : cases) {
    auto st = store_->bindConversationSession(kConvCtx, *store_->db, c.id, c.agent, c.session, "/w");
    ASSERT_FALSE(st.has_value()) << c.id;
    EXPECT_EQ(st.error().text().rfind(c.wantPrefix, 0), 0u) << st.error().text();
  }
  // None of the failed calls may leave a c2 behind.
  EXPECT_EQ(IDs(), std::vector<std::string>{"c1"});
}

// The title goes to the rows that match both agent server and session, whatever their workspace.
// The result tells whether a row changed, so an equal title, an unknown session and a blank
// argument give false and not an error.
TEST_F(NavConversations, UpdateConversationTitle) {
  struct {
    const char* agent;
    const char* session;
    const char* title;
    bool wantChanged;
    std::vector<std::string> wantRetitled;  // ids whose title became the trimmed title
  } cases[] = {
      // Every workspace's conversation of the session, not other agents'.
      {" a ", " s ", " New ", true, {"c1", "c2"}},
      {"a", "s2", "Same", false, {}},
      {"a", "nobody", "X", false, {}},
      {"", "s", "X", false, {}},
      {"a", "", "X", false, {}},
      {"a", "s", "  ", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + "/" + c.session + "/" + c.title);
    Exec("DELETE FROM conversations");
    // c1 and c2 share (a, s) in two workspaces, c3 differs only in its agent server, and c4 has
    // another session and already bears the title "Same".
    Seed({.id = "c1", .title = "Old", .nickname = "Nick"});
    Seed({.id = "c2", .workspace = "/v", .cwd = "/v", .title = "Old"});
    Seed({.id = "c3", .agent = "b", .title = "Old"});
    Seed({.id = "c4", .session = "s2", .title = "Same"});
    auto changed = store_->UpdateConversationTitle(kConvCtx, c.agent, c.session, c.title);
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_EQ(*changed, c.wantChanged);
    std::vector<std::string> retitled;
    for (const char* id : {"c1", "c2", "c3", "c4"}) {
      auto row = Read(id);
      // Setting "Same" on c4 cannot be seen in its title. The touched_at check below is what
      // proves that an equal title writes nothing.
      std::string before = std::string(id) == "c4" ? "Same" : "Old";
      if (row->title != before) {
        retitled.push_back(id);
        EXPECT_EQ(row->title, "New");
        EXPECT_NE(row->touched, kOldTime);
      } else {
        EXPECT_EQ(row->touched, kOldTime) << id;
      }
    }
    EXPECT_EQ(retitled, c.wantRetitled);
    // The nickname is a separate field, and a new title must not overwrite it.
    EXPECT_EQ(Read("c1")->nickname, "Nick");
  }
}

// A given id is the only key, even when it finds nothing: "nope" archives no row although (/w, a,
// s) would fit c1. Without an id the session is looked up under the given path, as workspace or as
// cwd, and only when that finds nothing in every workspace.
TEST_F(NavConversations, ArchiveConversation) {
  struct {
    const char* name;
    const char* workspace;
    const char* id;
    const char* agent;
    const char* session;
    std::vector<std::string> wantArchived;
  } cases[] = {
      {"by id", "/elsewhere", " c3 ", "x", "y", {"c3"}},
      {"by an id that matches nothing", "/w", "nope", "a", "s", {}},
      {"by session in the workspace", "/w", "", "a", "s", {"c1"}},
      {"by session under its cwd", " /v/sub/ ", "", "a", "s", {"c2"}},
      {"by session elsewhere: every workspace", "/elsewhere", "", "a", "s", {"c1", "c2"}},
      {"by an empty session elsewhere: nothing", "/elsewhere", "", "a", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM conversations");
    // The rows start active and not archived, the reverse of the seed defaults, so that archiving
    // has something to change.
    Seed({.id = "c1", .active = 1, .archived = 0});
    Seed({.id = "c2", .workspace = "/v", .cwd = "/v/sub", .active = 1, .archived = 0});
    Seed({.id = "c3", .session = "s9", .active = 1, .archived = 0});
    auto st = store_->ArchiveConversation(kConvCtx, c.workspace, c.id, c.agent, c.session);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    // The three queries must name the same rows: archiving sets archived, clears active and
    // refreshes touched_at together, and leaves other rows as they were.
    EXPECT_EQ(IDs("archived = 1"), c.wantArchived);
    EXPECT_EQ(IDs("active = 0"), c.wantArchived);
    EXPECT_EQ(IDs("touched_at <> '2000-01-01T00:00:00Z'"), c.wantArchived);
  }
}

// The nickname is required and the title optional: an empty title keeps the stored "T". Both are
// trimmed before they are written.
TEST_F(NavConversations, RenameConversation) {
  struct {
    const char* id;
    const char* nickname;
    const char* title;
    const char* wantErr;  // nullptr: success
    const char* wantNickname;
    const char* wantTitle;
  } cases[] = {
      {" c1 ", " Nick ", "", nullptr, "Nick", "T"},
      {"c1", "Nick", "  New  ", nullptr, "Nick", "New"},
      {"  ", "Nick", "", "conversation id is required", "N", "T"},
      {"c1", "  ", "X", "conversation name is required", "N", "T"},
      {"nope", "Nick", "", "conversation not found: nope", "N", "T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Exec("DELETE FROM conversations");
    Seed(SeedConversation{});
    auto st = store_->RenameConversation(kConvCtx, c.id, c.nickname, c.title);
    if (c.wantErr) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.wantErr);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
    auto row = Read("c1");
    EXPECT_EQ(row->nickname, c.wantNickname);
    // For the blank nickname this also shows that the given title "X" is not written on its own.
    EXPECT_EQ(row->title, c.wantTitle);
    // touched_at keeps its old value exactly when the rename fails, also when the failing call
    // named another id.
    EXPECT_EQ(row->touched == kOldTime, c.wantErr != nullptr);
  }
}

// Blank arguments must match nothing. c4 has a NULL session, so a delete that took a blank session
// for "no session" would wrongly remove it.
TEST_F(NavConversations, DeleteConversations) {
  struct {
    const char* name;
    std::function<core::Status(nav::Store&)> del;
    std::vector<std::string> wantLeft;
    int64_t wantLegs;
  } cases[] = {
      {"by id, with its legs",
       [](nav::Store& s) { return s.DeleteConversationByID(kConvCtx, " c1 "); },
       {"c2", "c3", "c4"},
       1},
      {"by session in every workspace",
       [](nav::Store& s) { return s.DeleteConversationBySession(kConvCtx, " a ", " s "); },
       {"c3", "c4"},
       0},
      {"by a blank id: nothing",
       [](nav::Store& s) { return s.DeleteConversationByID(kConvCtx, "   "); },
       {"c1", "c2", "c3", "c4"},
       3},
      {"by an empty session: nothing",
       [](nav::Store& s) { return s.DeleteConversationBySession(kConvCtx, "a", " "); },
       {"c1", "c2", "c3", "c4"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only conversations are cleared, yet the leg counts below start from zero in each case. That
    // relies on legs being removed together with the conversation they belong to.
    Exec("DELETE FROM conversations");
    Seed({.id = "c1"});
    Seed({.id = "c2", .workspace = "/v", .cwd = "/v"});
    Seed({.id = "c3", .agent = "b"});
    Seed({.id = "c4", .session = std::nullopt});
    const char* leg =
        "INSERT INTO conversation_legs (handoff_id, conversation_id, ordinal, agent_server, session_id,"
        " target_agent_server, target_session_id, events_json, turns_json, plan_json, created_at, committed)"
        " VALUES (?, ?, ?, 'a', 's', 'b', ?, '[]', '[]', '{}', 't', ?)";
    // c1 gets two legs, one committed and one not, and c2 gets one. Deleting c1 therefore leaves 1
    // leg, and deleting c1 and c2 by their shared session leaves 0.
    Exec(leg, {"h1", "c1", 0, "t1", 1});
    Exec(leg, {"h2", "c1", 1, nullptr, 0});
    Exec(leg, {"h3", "c2", 0, nullptr, 0});
    auto st = c.del(*store_);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(IDs(), c.wantLeft);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM conversation_legs"), c.wantLegs);
  }
}

// Deleting a CHAT row also removes its folder. The folder is worked out from the conversation id
// and must agree with the stored cwd before anything is deleted.
TEST_F(NavConversations, DeleteChatConversations) {
  auto makeChat = [&](const std::string& id) {
    std::string folder = nav::chatStoragePath(id);
    fs::create_directories(folder);
    // With a file inside, the folder can only go by a recursive delete.
    std::ofstream(folder + "/notes.txt") << "kept until the chat goes";
    return folder;
  };

  // A chat bound in its own folder: row and folder go together.
  std::string chat = makeChat("chat-1");
  ASSERT_TRUE(store_->bindConversationSession(kConvCtx, *store_->db, "chat-1", "a", "s1", chat).has_value());
  // The folder is removed only for a CHAT row, so the checks after the delete mean something only
  // if the binding recognised the folder.
  ASSERT_EQ(Read("chat-1")->workspace, "CHAT");
  ASSERT_TRUE(store_->DeleteConversationByID(kConvCtx, "chat-1").has_value());
  EXPECT_FALSE(Read("chat-1").has_value());
  EXPECT_FALSE(fs::exists(chat));

  // A chat whose folder is already gone deletes without complaint.
  ASSERT_TRUE(
      store_->bindConversationSession(kConvCtx, *store_->db, "chat-2", "a", "s2", makeChat("chat-2")).has_value());
  // The folder goes after the binding, so the row is already a CHAT row and the delete does look
  // for its folder.
  fs::remove_all(nav::chatStoragePath("chat-2"));
  ASSERT_TRUE(store_->DeleteConversationBySession(kConvCtx, "a", "s2").has_value());
  EXPECT_FALSE(Read("chat-2").has_value());

  // A "CHAT" row whose cwd is not its own chat folder: refused, nothing
  // deleted, neither the row nor any folder.
  std::string own = makeChat("chat-3");
  std::string stray = dir_.File("stray");
  fs::create_directories(stray);
  // This row is written directly, because a binding with the stray folder would have stored it as
  // a plain workspace and not as CHAT.
  Seed({.id = "chat-3", .workspace = "CHAT", .session = "s3", .cwd = stray});
  auto st = store_->DeleteConversationByID(kConvCtx, "chat-3");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "refusing to delete unexpected chat working directory \"" + stray + "\" (expected \"" +
                                   nav::cleanPath(own) + "\")");
  // The refusal must come before the first removal. The file in the chat's own folder shows that
  // its content was not touched either.
  EXPECT_TRUE(Read("chat-3").has_value());
  EXPECT_TRUE(fs::exists(own + "/notes.txt"));
  EXPECT_TRUE(fs::exists(stray));
}

TEST_F(NavConversations, DeleteChatRemovesALinkNotItsTarget) {
  // A link standing where the chat folder belongs: the binding resolves it,
  // so the row counts as a chat; deleting it takes the link away and leaves
  // the folder it pointed to with its content.
  std::string target = dir_.File("precious");
  fs::create_directories(target);
  std::ofstream(target + "/data.txt") << "not the chat's";
  std::string link = nav::chatStoragePath("chat-link");
  // Only the parent is created, as the link itself has to take the name of the chat folder.
  fs::create_directories(fs::path(link).parent_path());
  fs::create_directory_symlink(target, link);
  ASSERT_TRUE(store_->bindConversationSession(kConvCtx, *store_->db, "chat-link", "a", "s", link).has_value());
  ASSERT_EQ(Read("chat-link")->workspace, "CHAT");

  ASSERT_TRUE(store_->DeleteConversationByID(kConvCtx, "chat-link").has_value());
  EXPECT_FALSE(Read("chat-link").has_value());
  // symlink_status looks at the link and does not follow it, so a link left behind would be
  // noticed even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target + "/data.txt"));
}

namespace {

// Adds real folders to the store fixture, since a restore checks that the workspace exists and
// reads the git files in it to find worktrees.
class NavRestore : public navtest::ConversationStore {
 protected:
  void SetUp() override {
    ConversationStore::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // setup would go on with no open store.
    if (HasFatalFailure()) return;
    proj_ = MakeDir("proj");
    // A main checkout and a linked worktree of it, as git lays them out.
    main_ = MakeDir("main");
    MakeDir("main/.git/worktrees/wt1");
    // The path is relative to the folder that holds this file: two levels up from
    // main/.git/worktrees/wt1 is main/.git, and that leads to main as the parent project.
    std::ofstream(main_ + "/.git/worktrees/wt1/commondir") << "../..\n";
    wt_ = MakeDir("wt");
    MakeDir("wt/sub");
    // In a linked worktree .git is a file and not a folder. It points to the worktree's entry in
    // the main checkout, the first step on the way from wt to main.
    std::ofstream(wt_ + "/.git") << "gitdir: " << main_ << "/.git/worktrees/wt1\n";
    chat_ = nav::chatStoragePath("chat-r");
    fs::create_directories(chat_);
  }

  // Returns the cleaned path so that it can be compared with what the store writes.
  std::string MakeDir(const std::string& name) {
    fs::create_directories(dir_.File(name));
    return nav::cleanPath(dir_.File(name));
  }

  // "path|name|isWorktree|parent" of every project row, by path.
  std::vector<std::string> Projects() {
    // A root project has a NULL parent, which becomes an empty text here, so its line ends in "|",
    // as in "|proj|0|".
    auto rows = store_->db->Query(
        kConvCtx, "SELECT path, name, is_worktree, COALESCE(parent_path, '') FROM projects ORDER BY path");
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (;;) {
      auto more = rows->Next();
      if (!more || !*more) break;
      std::string path, name, parent;
      int64_t worktree = 0;
      (void)rows->Scan(path, name, worktree, parent);
      out.push_back(path + "|" + name + "|" + std::to_string(worktree) + "|" + parent);
    }
    return out;
  }

  std::string proj_, main_, wt_, chat_;
};

}  // namespace

// A restore settles the workspace, checks that its folder exists, records the projects it belongs
// to and then upserts the conversation. IDE skips the folder check, and neither IDE nor CHAT adds
// a project.
TEST_F(NavRestore, RestoreConversation) {
  struct Case {
    const char* name;
    nav::ACPNavConversation in;
    const char* wantErr;  // nullptr: success
    std::string wantWorkspace, wantCwd;
    std::vector<std::string> wantProjects;
    std::string wantDir = "";  // the one working directory when not the cwd
  };
  Case cases[] = {
      {"a plain folder becomes a root project",
       Conv("r1", " " + proj_ + "/ ", "a", "s"),
       nullptr,
       proj_,
       proj_,
       {proj_ + "|proj|0|"}},
      {"no workspace: the cwd is the workspace",
       Conv("r1", "", "a", "", proj_),
       nullptr,
       proj_,
       proj_,
       {proj_ + "|proj|0|"}},
      // The working directories come from the cwd as given, before the
      // workspace moved to the worktree's top folder.
      {"a folder inside a linked worktree: the worktree and its main checkout",
       Conv("r1", wt_ + "/sub", "a"),
       nullptr,
       wt_,
       wt_,
       {main_ + "|main|0|", wt_ + "|wt|1|" + main_},
       wt_ + "/sub"},
      {"a cwd of its own stays",
       Conv("r1", wt_, "a", "", wt_ + "/sub"),
       nullptr,
       wt_,
       wt_ + "/sub",
       {main_ + "|main|0|", wt_ + "|wt|1|" + main_}},
      {"IDE: no folder, no project", Conv("r1", "IDE", "a", "s", "/no/such/ide"), nullptr, "IDE", "/no/such/ide", {}},
      {"CHAT: the chat folder, no project",
       Conv("r1", "CHAT", "a", "s", chat_),
       nullptr,
       "CHAT",
       nav::cleanPath(chat_),
       {}},
      {"missing workspace folder", Conv("r1", dir_.File("gone"), "a"), "workspace path does not exist: ", "", "", {}},
      {"missing chat folder",
       Conv("r1", "CHAT", "a", "", dir_.File("gone")),
       "workspace path does not exist: CHAT",
       "",
       "",
       {}},
      {"no agent server", Conv("r1", proj_, " "), "workspacePath and agentServer are required", "", "", {}},
      {"neither workspace nor cwd", Conv("r1", " ", "a"), "workspacePath and agentServer are required", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are cleared, because project rows do not go away with the conversations and
    // would show up in the next case.
    Exec("DELETE FROM conversations");
    Exec("DELETE FROM projects");
    auto st = store_->RestoreConversation(kConvCtx, c.in);
    // The projects are compared before the branch on errors, so a failing case also has to prove
    // that it left no project row.
    EXPECT_EQ(Projects(), c.wantProjects);
    if (c.wantErr) {
      ASSERT_FALSE(st.has_value());
      // Only the start is compared, because the message for a missing folder ends in a temporary
      // path. The full text is checked after the loop.
      EXPECT_EQ(st.error().text().rfind(c.wantErr, 0), 0u) << st.error().text();
      EXPECT_TRUE(IDs().empty());
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().text();
    auto got = Read("r1");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->workspace, c.wantWorkspace);
    EXPECT_EQ(got->cwd, c.wantCwd);
    // The whole JSON list is compared, so a second directory would fail the test as well.
    EXPECT_EQ(got->dirs, "[\"" + (c.wantDir.empty() ? c.wantCwd : c.wantDir) + "\"]");
    EXPECT_TRUE(got->active);
    EXPECT_FALSE(got->archived);
  }
  auto st = store_->RestoreConversation(kConvCtx, Conv("r1", dir_.File("gone"), "a"));
  ASSERT_FALSE(st.has_value());
  // The message names the cleaned path, not the text that was passed in.
  EXPECT_EQ(st.error().text(), "workspace path does not exist: " + nav::cleanPath(dir_.File("gone")));
}

TEST_F(NavRestore, RestoreMergesIntoTheBoundConversation) {
  // The archived conversation still holds the session: a restore under
  // another id brings that conversation back instead of adding one.
  Seed({.id = "c1", .workspace = proj_, .cwd = proj_});
  auto in = Conv("other-id", proj_, "a", "s");
  in.Title = "restored";
  ASSERT_TRUE(store_->RestoreConversation(kConvCtx, in).has_value());
  EXPECT_EQ(IDs(), std::vector<std::string>{"c1"});
  auto got = Read("c1");
  EXPECT_TRUE(got->active);
  EXPECT_FALSE(got->archived);
  // The usual merge applies to the row that was found: the given title replaces the stored one,
  // while the nickname, which was not given, stays "N".
  EXPECT_EQ(got->title, "restored");
  EXPECT_EQ(got->nickname, "N");
}

TEST_F(NavRestore, FailedRestoreAddsNoProject) {
  // c1 keeps its session when restored into main; there another
  // conversation holds that session, so the write fails and the project
  // row written before it in the transaction goes too.
  Seed({.id = "c1", .workspace = proj_, .cwd = proj_});
  Seed({.id = "c2", .workspace = main_, .cwd = main_});
  // No session is passed, so c1 keeps its "s" and the move would make it (main, a, s), which c2
  // already is.
  auto st = store_->RestoreConversation(kConvCtx, Conv("c1", main_, "a"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text().rfind("upserting conversation: UNIQUE constraint failed", 0), 0u) << st.error().text();
  EXPECT_TRUE(Projects().empty());
  // c1 is still in its old workspace, so the failed restore left no half-done move.
  EXPECT_EQ(Read("c1")->workspace, proj_);
}
