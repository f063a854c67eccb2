// The navigation database: opening, migrations and the final schema as the
// sqlite3 tool sees them, and the survival of committed rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/embedded.h"
#include "core/sqlite.h"
#include "nav/migrate.h"
#include "nav/store.h"
#include "nav/testing.h"

using namespace quillmar;
using navtest::Sqlite3;
using navtest::TempDir;
namespace fs = std::filesystem;

namespace {

const core::Context kCtx;
// Version of the newest step. A new migration means changing this, the same number in the literal
// texts below, and the step count of 18.
constexpr uint64_t kLatest = 20260716120000;

std::vector<nav::Migration> Migrations() {
  auto m = nav::ParseMigrations(embedded::nav_migrations());
  EXPECT_TRUE(m.has_value());
  return m ? *m : std::vector<nav::Migration>{};
}

// A database as a build that knew only the first n steps left it.
std::shared_ptr<sqlite::DB> BuildOlder(const std::string& path, size_t n) {
  // Runs the up scripts directly and not through nav::Migrate, so nothing records a version and
  // the table for it is made by hand afterwards.
  auto db = sqlite::DB::Open(path);
  EXPECT_TRUE(db.has_value()) << db.error().text();
  auto migs = Migrations();
  for (size_t i = 0; i < n; ++i) {
    auto st = (*db)->ExecScript(kCtx, migs[i].up);
    EXPECT_TRUE(st.has_value()) << migs[i].name << ": " << st.error().text();
  }
  // sqlite_master keeps the text of a CREATE statement, and SchemaDump compares that text with a
  // database made by nav::Open. The wording and spacing here must therefore match what the
  // migration code creates.
  EXPECT_TRUE((*db)->ExecScript(kCtx,
                                "CREATE TABLE acp_nav_migrations (version uint64, dirty bool);"
                                "CREATE UNIQUE INDEX version_unique ON acp_nav_migrations (version);"));
  // The table holds a single row with the last step applied, so n = 5 stores migs[4].version. With
  // n = 0 it stays empty: a database that has the table but no version.
  if (n > 0) {
    EXPECT_TRUE((*db)->Exec(kCtx, "INSERT INTO acp_nav_migrations (version, dirty) VALUES (?, 0)",
                            {static_cast<int64_t>(migs[n - 1].version)}));
  }
  return *db;
}

// A failed ASSERT leaves only this helper, not the test that called it; the test goes on and is
// marked failed.
void Exec(sqlite::DB& db, std::string_view sql, const sqlite::Args& args = {}) {
  auto r = db.Exec(kCtx, sql, args);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
}

std::shared_ptr<nav::Store> MustOpen(const std::string& path) {
  auto s = nav::Open(kCtx, path);
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return s ? *s : nullptr;
}

// Everything that makes up the schema, as sqlite3 prints it.
std::string SchemaDump(const std::string& path) {
  // Sorted by type and name, so the order in which the steps created things does not matter, but
  // their SQL text does.
  return Sqlite3(path, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

// One line per column: name, type, not-null flag, default, place in the primary key. The default
// is SQL text, so '' means an empty string and '-' means none; "nickname|TEXT|1|''|0" is a
// required column that defaults to an empty string.
std::string Columns(const std::string& path, const std::string& table) {
  return Sqlite3(path,
                 "SELECT name, type, \"notnull\", ifnull(dflt_value, '-'), pk FROM pragma_table_info('" + table + "')");
}

}  // namespace

TEST(NavDB, FreshFileHasTheFullSchema) {
  TempDir dir;
  std::string path = dir.File("nav.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());

  EXPECT_EQ(Sqlite3(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "acp_config_cache\nacp_nav_migrations\nagent_servers\nconversation_legs\nconversations\n"
            "metadata\nprojects\n");

  struct {
    const char* table;
    const char* columns;
  } tables[] = {
      {"projects",
       "path|TEXT|1|-|1\nname|TEXT|1|-|0\nis_worktree|INTEGER|1|0|0\nparent_path|TEXT|0|-|0\n"
       "created_at|TEXT|1|-|0\nupdated_at|TEXT|1|-|0\ncollapsed|INTEGER|1|0|0\nsetup_script|TEXT|1|''|0\n"
       "teardown_script|TEXT|1|''|0\ndisplay_order|INTEGER|1|0|0\nnickname|TEXT|1|''|0\n"
       "user_prompt|TEXT|1|''|0\n"},
      {"conversations",
       "id|TEXT|1|-|1\nworkspace_path|TEXT|1|-|0\nagent_server|TEXT|1|-|0\nsession_id|TEXT|0|-|0\n"
       "cwd|TEXT|1|-|0\ntitle|TEXT|1|''|0\nupdated_at|TEXT|1|''|0\nactive|INTEGER|1|1|0\n"
       "archived|INTEGER|1|0|0\ncreated_at|TEXT|1|-|0\ntouched_at|TEXT|1|-|0\n"
       "working_directories_json|TEXT|1|'[]'|0\nmetadata_json|TEXT|1|''|0\nnickname|TEXT|1|''|0\n"},
      {"conversation_legs",
       "handoff_id|TEXT|1|-|1\nconversation_id|TEXT|1|-|0\nordinal|INTEGER|1|-|0\nagent_server|TEXT|1|-|0\n"
       "session_id|TEXT|1|-|0\ntarget_agent_server|TEXT|1|-|0\ntarget_session_id|TEXT|0|-|0\n"
       "schema_version|INTEGER|1|1|0\nevents_json|TEXT|1|-|0\nturns_json|TEXT|1|-|0\nplan_json|TEXT|1|-|0\n"
       "created_at|TEXT|1|-|0\ncommitted|INTEGER|1|0|0\n"},
      {"metadata", "key|TEXT|1|-|1\nvalue|TEXT|1|-|0\n"},
      {"acp_config_cache",
       "agent_server|TEXT|1|-|1\nconfig_options_json|TEXT|1|'[]'|0\nmodes_json|TEXT|1|'null'|0\n"
       "available_commands_json|TEXT|1|'[]'|0\ncached_at|TEXT|1|-|0\n"
       "prompt_capabilities_json|TEXT|1|'null'|0\nagent_info_json|TEXT|1|'null'|0\n"},
      {"agent_servers",
       "name|TEXT|1|-|1\ncommand|TEXT|1|-|0\nargs_json|TEXT|1|'[]'|0\nenv_json|TEXT|1|'{}'|0\n"
       "default_config_options_json|TEXT|1|'{}'|0\ncreated_at|TEXT|1|-|0\nupdated_at|TEXT|1|-|0\n"
       "binary_json|TEXT|1|'{}'|0\n"},
      {"acp_nav_migrations", "version|uint64|0|-|0\ndirty|bool|0|-|0\n"},
  };
  for (const auto& t : tables) EXPECT_EQ(Columns(path, t.table), t.columns) << t.table;

  // Indexes that SQLite makes for primary keys have no SQL text, and the IS NOT NULL test leaves
  // them out. The inner query sorts by seqno because the order of columns in an index matters.
  EXPECT_EQ(Sqlite3(path,
                    "SELECT m.name, m.tbl_name, il.\"unique\", il.partial,"
                    " (SELECT group_concat(name, ',') FROM"
                    "   (SELECT name FROM pragma_index_info(m.name) ORDER BY seqno))"
                    " FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) il ON il.name = m.name"
                    " WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name"),
            "conversation_legs_committed_source_idx|conversation_legs|1|1|conversation_id,agent_server,session_id\n"
            "conversation_legs_conversation_idx|conversation_legs|0|0|conversation_id,committed,ordinal\n"
            "conversations_workspace_active_idx|conversations|0|0|workspace_path,active,archived,touched_at\n"
            "conversations_workspace_session_idx|conversations|1|1|workspace_path,agent_server,session_id\n"
            "version_unique|acp_nav_migrations|1|0|version\n");
  EXPECT_EQ(Sqlite3(path,
                    "SELECT name, substr(sql, instr(sql, 'WHERE')) FROM sqlite_master"
                    " WHERE type = 'index' AND sql LIKE '%WHERE%' ORDER BY name"),
            "conversation_legs_committed_source_idx|WHERE committed = 1\n"
            "conversations_workspace_session_idx|WHERE session_id IS NOT NULL\n");
  // Deleting a conversation removes its legs, while deleting a project leaves the projects that
  // name it as parent with none.
  EXPECT_EQ(Sqlite3(path,
                    "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete"
                    " FROM sqlite_master m, pragma_foreign_key_list(m.name) f"
                    " WHERE m.type = 'table' ORDER BY m.name"),
            "conversation_legs|conversation_id|conversations|id|CASCADE\n"
            "projects|parent_path|projects|path|SET NULL\n");

  EXPECT_EQ(Sqlite3(path, "SELECT version, dirty FROM acp_nav_migrations"), "20260716120000|0\n");
  // WAL mode is stored in the database file, so another process sees it too.
  EXPECT_EQ(Sqlite3(path, "PRAGMA journal_mode"), "wal\n");

  // Reopening a current database applies nothing.
  std::string before = SchemaDump(path);
  // Capturing starts after the first open, so only lines from the second one count.
  navtest::LogCapture logs;
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(logs.Lines("migration: ").empty());
  EXPECT_EQ(SchemaDump(path), before);
}

TEST(NavDB, FreshFileLogsEveryStepOnce) {
  TempDir dir;
  navtest::LogCapture logs;
  ASSERT_TRUE(MustOpen(dir.File("nav.db")));
  auto lines = logs.Lines("msg=\"migration: applied ");
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_NE(lines.front().find("20260511120000_initial"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("20260716120000_conversation_legs"), std::string::npos) << lines.back();
  EXPECT_NE(lines.front().find("level=INFO"), std::string::npos);
}

TEST(NavDB, EveryConnectionHasBusyTimeoutAndForeignKeys) {
  TempDir dir;
  auto store = MustOpen(dir.File("nav.db"));
  ASSERT_TRUE(store);
  // Holding a cursor open forces the next statements onto other connections.
  std::vector<sqlite::Rows> held;
  // Both settings belong to a connection and not to the file, so they have to be set each time one
  // is opened. With two cursors kept per pass, the third pass runs with four already held.
  for (int i = 0; i < 3; ++i) {
    auto fk = store->db->Query(kCtx, "PRAGMA foreign_keys");
    auto busy = store->db->Query(kCtx, "PRAGMA busy_timeout");
    ASSERT_TRUE(fk && busy);
    ASSERT_TRUE(fk->Next().value_or(false) && busy->Next().value_or(false));
    int64_t fkOn = 0, timeout = 0;
    ASSERT_TRUE(fk->Scan(fkOn));
    ASSERT_TRUE(busy->Scan(timeout));
    EXPECT_EQ(fkOn, 1);
    EXPECT_EQ(timeout, 5000);
    // Only one row was read, so the cursor is not finished and keeps its connection busy.
    held.push_back(std::move(*fk));
    held.push_back(std::move(*busy));
  }
}

TEST(NavDB, EveryOlderVersionMigratesToTheFreshSchema) {
  TempDir dir;
  std::string fresh = dir.File("fresh.db");
  ASSERT_TRUE(MustOpen(fresh));
  std::string want = SchemaDump(fresh);
  // 0 is a database with an empty version table and 18 one that is already current, so both ends
  // are covered along with the steps between.
  for (size_t n = 0; n <= 18; ++n) {
    std::string path = dir.File("older-" + std::to_string(n) + ".db");
    ASSERT_TRUE(BuildOlder(path, n)->Close()) << n;
    ASSERT_TRUE(MustOpen(path)) << n;
    EXPECT_EQ(SchemaDump(path), want) << "from " << n << " steps";
    EXPECT_EQ(Sqlite3(path, "SELECT version, dirty FROM acp_nav_migrations"), "20260716120000|0\n");
  }
}

TEST(NavDB, OlderDatabaseCarriesItsRows) {
  TempDir dir;
  std::string path = dir.File("older.db");
  {
    // Before sessionless conversations (the first five steps).
    auto db = BuildOlder(path, 5);
    // No id is given here; the ids checked below are built by the migration from agent and
    // session.
    const char* conv =
        "INSERT INTO conversations (workspace_path, agent_server, session_id, cwd, title, updated_at, active,"
        " archived, created_at, touched_at) VALUES (?, ?, ?, ?, ?, '', 1, 0, 't', 't')";
    Exec(*db, conv, {"/w", "a", "s", "/w", "with cwd"});
    Exec(*db, conv, {"/w", "a", "s2", "", "without cwd"});
    // One session under two workspaces, and two pairs whose ids would read
    // the same: the first key allowed both, and no row may be lost.
    Exec(*db, conv, {"/v", "a", "s", "/v", "same session elsewhere"});
    Exec(*db, conv, {"/w", "a:b", "c", "", "colon in agent"});
    Exec(*db, conv, {"/w", "a", "b:c", "", "colon in session"});

    const char* project =
        "INSERT INTO projects (path, name, is_worktree, parent_path, created_at, updated_at, collapsed)"
        " VALUES (?, ?, ?, ?, ?, 'u', ?)";
    // Roots: ordered by name ignoring case, then path.
    Exec(*db, project, {"/3", "beta", 0, nullptr, "2026-01-01T00:00:00Z", 1});
    // "Alpha" and "alpha" are equal without case, so the path decides and /1 comes before /2,
    // although /2 was inserted first.
    Exec(*db, project, {"/2", "Alpha", 0, nullptr, "2026-01-03T00:00:00Z", 0});
    Exec(*db, project, {"/1", "alpha", 0, nullptr, "2026-01-02T00:00:00Z", 0});
    Exec(*db, project, {"/p", "zeta", 0, nullptr, "2026-01-01T00:00:00Z", 0});
    // Worktrees of /p: newest first; equal times by path.
    Exec(*db, project, {"/p/w1", "w1", 1, "/p", "2026-02-01T00:00:00Z", 0});
    Exec(*db, project, {"/p/w3", "w3", 1, "/p", "2026-02-03T00:00:00Z", 0});
    Exec(*db, project, {"/p/w2", "w2", 1, "/p", "2026-02-02T00:00:00Z", 0});
    Exec(*db, project, {"/p/y", "y", 1, "/p", "2026-02-04T00:00:00Z", 0});
    Exec(*db, project, {"/p/x", "x", 1, "/p", "2026-02-04T00:00:00Z", 0});
    // Worktrees without a parent form one group.
    Exec(*db, project, {"/n1", "n1", 1, nullptr, "2026-03-01T00:00:00Z", 0});
    Exec(*db, project, {"/n2", "n2", 1, nullptr, "2026-03-02T00:00:00Z", 0});
    // Rows of the cache survive until the prompt-capabilities step empties it.
    Exec(*db, "INSERT INTO acp_config_cache (agent_server, cached_at) VALUES ('a', 't')");
    Exec(*db, "INSERT INTO metadata (key, value) VALUES ('k', 'v')");
  }
  // The block above ends first, which lets go of the older database before nav::Open migrates it.
  ASSERT_TRUE(MustOpen(path));

  // An id is made of "session", the agent and the session id. Agent "a:b" with session "c" and
  // agent "a" with session "b:c" both give session:a:b:c; the row inserted first keeps it and the
  // second gets "#2". A cwd becomes the single working directory, and an empty one gives an empty
  // list.
  EXPECT_EQ(Sqlite3(path,
                    "SELECT id, workspace_path, agent_server, session_id, cwd, working_directories_json, title"
                    " FROM conversations ORDER BY title"),
            "session:a:b:c|/w|a:b|c||[]|colon in agent\n"
            "session:a:b:c#2|/w|a|b:c||[]|colon in session\n"
            "session:a:s#2|/v|a|s|/v|[\"/v\"]|same session elsewhere\n"
            "session:a:s|/w|a|s|/w|[\"/w\"]|with cwd\n"
            "session:a:s2|/w|a|s2||[]|without cwd\n");
  // display_order starts at 0 in each group. Under /p, x and y share the newest time and x wins by
  // path, then come w3, w2 and w1 as 2, 3 and 4. The collapsed flag of /3 is carried over.
  EXPECT_EQ(Sqlite3(path, "SELECT path, display_order, collapsed FROM projects ORDER BY path"),
            "/1|0|0\n/2|1|0\n/3|2|1\n/n1|1|0\n/n2|0|0\n/p|3|0\n"
            "/p/w1|4|0\n/p/w2|3|0\n/p/w3|2|0\n/p/x|0|0\n/p/y|1|0\n");
  EXPECT_EQ(Sqlite3(path, "SELECT count(*) FROM acp_config_cache"), "0\n");
  EXPECT_EQ(Sqlite3(path, "SELECT key, value FROM metadata"), "k|v\n");
}

TEST(NavDB, DirtyVersionIsRefusedBeforeAnythingRuns) {
  // 3 leaves steps to run and 18 leaves none, so the flag is refused even when there is nothing to
  // apply.
  for (size_t n : {3u, 18u}) {
    TempDir dir;
    std::string path = dir.File("dirty.db");
    auto migs = Migrations();
    {
      auto db = BuildOlder(path, n);
      Exec(*db, "UPDATE acp_nav_migrations SET dirty = 1");
    }
    std::string before = SchemaDump(path);
    navtest::LogCapture logs;
    auto s = nav::Open(kCtx, path);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "migrating acp nav db: migration up: Dirty database version " +
                                    std::to_string(migs[n - 1].version) + ". Fix and force version.");
    // The refusal must come before any change: same schema, same version row with dirty still 1,
    // and no step logged.
    EXPECT_EQ(SchemaDump(path), before);
    EXPECT_EQ(Sqlite3(path, "SELECT version, dirty FROM acp_nav_migrations"),
              std::to_string(migs[n - 1].version) + "|1\n");
    EXPECT_TRUE(logs.Lines("migration: ").empty());
  }
}

TEST(NavDB, DatabaseAndItsWalFilesAreOwnerOnly) {
  auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto ownerRW = fs::perms::owner_read | fs::perms::owner_write;
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "files an older build left 0644" : "fresh");
    TempDir dir;
    std::string path = dir.File("nav.db");
    if (older) {
      {
        auto db = BuildOlder(path, 1);
        Exec(*db, "PRAGMA journal_mode=WAL");
        ASSERT_TRUE(db->Close());
      }
      for (const char* suffix : {"", "-wal", "-shm"}) {
        // Closing the last connection removes the -wal and -shm files. Append mode creates them
        // again if missing and leaves the content of the database file alone.
        std::ofstream(path + suffix, std::ios::app).flush();
        fs::permissions(path + suffix, ownerRW | fs::perms::group_read | fs::perms::others_read);
      }
    }
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
    auto listed = store->List(kCtx);  // a read opens the -shm file
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    // Checked while the store is open, because the two side files go away when it closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_TRUE(fs::exists(path + suffix)) << suffix;
      EXPECT_EQ(mode(path + suffix), ownerRW) << suffix;
    }
    ASSERT_TRUE(store->Close());
  }
}

TEST(NavDB, FailedStepLeavesTheVersionDirty) {
  TempDir dir;
  std::string path = dir.File("broken.db");
  {
    // A table in the way of the fifth step (the configuration cache).
    auto db = BuildOlder(path, 4);
    Exec(*db, "CREATE TABLE acp_config_cache (x TEXT)");
  }
  auto s = nav::Open(kCtx, path);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "migrating acp nav db: migration up: applying 20260515120000_config_cache: "
            "table acp_config_cache already exists");
  // The row names the step that failed and not the last one that worked, and its dirty flag is
  // set.
  EXPECT_EQ(Sqlite3(path, "SELECT version, dirty FROM acp_nav_migrations"), "20260515120000|1\n");
  // A second open does not try the step again: it stops at the flag, with a different message.
  auto again = nav::Open(kCtx, path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(),
            "migrating acp nav db: migration up: Dirty database version 20260515120000. Fix and force version.");
}

TEST(NavDB, VersionAheadOfTheBinaryWarnsOnce) {
  // Unlike a known version, one beyond the newest step is accepted even when dirty; the flag only
  // appears in the warning.
  for (bool dirty : {false, true}) {
    TempDir dir;
    std::string path = dir.File("ahead.db");
    ASSERT_TRUE(MustOpen(path));
    Sqlite3(path,
            std::string("UPDATE acp_nav_migrations SET version = 20990101000000, dirty = ") + (dirty ? "1" : "0"));
    std::string before = SchemaDump(path);

    navtest::LogCapture logs;
    auto s = nav::Open(kCtx, path);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto warns = logs.Lines("level=WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("msg=\"db is ahead of this binary's migrations\" db_version=20990101000000 "
                            "code_max_version=20260716120000 migrations_table=acp_nav_migrations dirty=" +
                            std::string(dirty ? "true" : "false")),
              std::string::npos)
        << warns[0];
    EXPECT_TRUE(logs.Lines("migration: ").empty());
    EXPECT_EQ(SchemaDump(path), before);
    auto listed = (*s)->List(kCtx);
    EXPECT_TRUE(listed.has_value());
  }
}

TEST(NavDB, MigrateReportsWhatItFound) {
  TempDir dir;
  auto db = BuildOlder(dir.File("m.db"), 7);
  std::vector<uint64_t> hooked;
  // The callback gets the version found in the file, here that of the seventh step, and not the
  // newest one. Its failure does not fail the migration.
  auto r = nav::Migrate(*db, embedded::nav_migrations(), "acp_nav_migrations", [&](uint64_t v) -> core::Status {
    hooked.push_back(v);
    return core::Fail("hook broke");
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->ahead);
  EXPECT_EQ(r->dbVersion, 20260518120000u);
  EXPECT_EQ(r->codeMaxVersion, kLatest);
  EXPECT_FALSE(r->dirty);
  EXPECT_EQ(hooked, std::vector<uint64_t>{20260518120000u});
}

TEST(NavDB, OpenFailures) {
  TempDir dir;
  std::string garbage = dir.File("garbage.db");
  // SQLite reads the header of a file only when it first needs it, so this failure shows at the
  // step that switches on WAL mode. That is why this message has a prefix, while the other two
  // fail at the open itself.
  std::ofstream(garbage) << std::string(8192, 'x');
  struct {
    std::string path;
    std::string want;
  } cases[] = {
      {dir.File("missing/nav.db"), "unable to open database file"},
      {dir.path(), "unable to open database file"},
      {garbage, "enabling acp nav wal mode: file is not a database"},
  };
  for (const auto& c : cases) {
    auto s = nav::Open(kCtx, c.path);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_EQ(s.error().text(), c.want) << c.path;
  }
}

TEST(NavDB, PathIsAPlainFileName) {
  TempDir dir;
  // Characters that mean something in a URI stay part of the name.
  for (std::string name : {"nav?mode=ro.db", "nav#frag.db", "nav%41%00.db", "nav?vfs=none&immutable=1#x.db"}) {
    std::string path = dir.File(name);
    auto s = nav::Open(kCtx, path);
    ASSERT_TRUE(s.has_value()) << name << ": " << s.error().text();
    // A write proves more than a successful open: with the name read as a URI, mode=ro or
    // immutable=1 would refuse it.
    ASSERT_TRUE((*s)->db->Exec(kCtx, "INSERT INTO metadata (key, value) VALUES ('k', 'v')"));
    EXPECT_TRUE(fs::exists(path)) << name;
  }
  // A relative name that starts like a URI.
  auto old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the open and
  // before an assertion can leave the test.
  fs::current_path(dir.path());
  auto s = nav::Open(kCtx, "file:rel.db?mode=memory");
  fs::current_path(old);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_TRUE(fs::exists(dir.File("file:rel.db?mode=memory")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    auto n = e.path().filename().string();
    if (n.find("-wal") == std::string::npos && n.find("-shm") == std::string::npos) names.push_back(n);
  }
  // Four names from the loop plus the relative one; the -wal and -shm files are skipped because
  // they may or may not be present.
  EXPECT_EQ(names.size(), 5u);
}

TEST(NavDB, DatabasePath) {
  TempDir dir;
  const char* oldEnv = std::getenv("QUILLMAR_ACP_NAV_DB_PATH");
  const char* oldCache = std::getenv("XDG_CACHE_HOME");
  // Copied at once, because setenv may invalidate the pointers from getenv. The pointers are later
  // tested only for null, to tell an unset variable from an empty one.
  std::string savedEnv = oldEnv ? oldEnv : "", savedCache = oldCache ? oldCache : "";

  setenv("QUILLMAR_ACP_NAV_DB_PATH", "relative/../x.db", 1);
  EXPECT_EQ(nav::acpNavDB().value(), "relative/../x.db");

  // An empty value counts as unset, so the path falls back to the cache folder, which points into
  // the temporary folder here.
  setenv("QUILLMAR_ACP_NAV_DB_PATH", "", 1);
  setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(nav::acpNavDB().value(), dir.path() + "/quillmar/acp-nav-v1.db");
  // Asking for the path also creates its folder, without which nav::Open would fail.
  EXPECT_TRUE(fs::is_directory(dir.path() + "/quillmar"));

  if (oldEnv) setenv("QUILLMAR_ACP_NAV_DB_PATH", savedEnv.c_str(), 1);
  else unsetenv("QUILLMAR_ACP_NAV_DB_PATH");
  if (oldCache) setenv("XDG_CACHE_HOME", savedCache.c_str(), 1);
  else unsetenv("XDG_CACHE_HOME");
}

TEST(NavDB, ClosedStoreFailsWithTheClosedError) {
  TempDir dir;
  auto store = MustOpen(dir.File("nav.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());
  // Closing twice is allowed, and so is closing a store that holds no database, below.
  EXPECT_TRUE(store->Close());
  auto listed = store->List(kCtx);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(), "listing projects: sql: database is closed");
  nav::Store empty(nullptr);
  EXPECT_TRUE(empty.Close());
}

// A writer killed in the middle of a long transaction: everything it
// committed is there, nothing of the open transaction is.
TEST(NavDB, SurvivesAWriterKilledMidTransaction) {
  TempDir dir;
  std::string path = dir.File("kill.db");
  // The schema is made and the store closed before the fork, because an open SQLite connection
  // must not be carried into a child process.
  ASSERT_TRUE(MustOpen(path)->Close());

  constexpr int kCommitted = 40;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto store = nav::Open(kCtx, path);
    if (!store) ::_exit(2);
    auto& db = *(*store)->db;
    const char* insert =
        "INSERT INTO projects (path, name, created_at, updated_at) VALUES (?, ?, '2026-01-01T00:00:00Z', 'u')";
    for (int i = 0; i < kCommitted; ++i) {
      if (!db.Exec(kCtx, insert, {"/committed/" + std::to_string(i), "c"})) ::_exit(3);
      // Sent only after Exec has returned, so a 'c' the parent reads stands for a row that is
      // committed.
      if (::write(fds[1], "c", 1) != 1) ::_exit(4);
    }
    auto tx = db.Begin(kCtx, sqlite::TxMode::Immediate);
    if (!tx) ::_exit(5);
    std::string big(1024, 'u');
    // The loop has no normal end; the parent kills the child. The bound at ten million rows ends
    // it if the kill does not come.
    for (int j = 0;; ++j) {
      if (!tx->Exec(kCtx, insert, {"/open/" + std::to_string(j), big})) ::_exit(6);
      // One byte per 1000 rows of about 1 KB each, so the five that the parent waits for stand for
      // about 5 MB.
      if (j % 1000 == 999 && ::write(fds[1], "u", 1) != 1) ::_exit(7);
      if (j > 10'000'000) ::_exit(8);
    }
  }
  ::close(fds[1]);
  // The parent closed its own write end above, so read returns 0 when the child ends early, and
  // the loop stops instead of hanging.
  int committed = 0, open = 0;
  char ch;
  // Wait for every commit and for several megabytes of the open
  // transaction, enough to spill pages into the log file.
  while (open < 5 && ::read(fds[0], &ch, 1) == 1) {
    if (ch == 'c') ++committed;
    if (ch == 'u') ++open;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(committed, kCommitted);
  // Guards the test itself: rows of the open transaction must have reached the log file, or the
  // reopening would have nothing to discard.
  EXPECT_GT(fs::file_size(path + "-wal"), 1u << 20);

  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  auto state = store->List(kCtx);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  ASSERT_TRUE(state->Projects.has_value());
  EXPECT_EQ(state->Projects->size(), static_cast<size_t>(kCommitted));
  for (const auto& p : *state->Projects) EXPECT_EQ(p.Path.rfind("/committed/", 0), 0u) << p.Path;
  EXPECT_EQ(Sqlite3(path, "PRAGMA integrity_check"), "ok\n");
}
