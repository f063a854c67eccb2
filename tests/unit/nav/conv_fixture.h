// A navigation store on a temporary database with the state folder (and so
// the chat folders) inside the same temporary folder, and helpers to seed
// and read conversation rows directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/dirs.h"
#include "core/record.h"
#include "nav/store.h"
#include "nav/testing.h"
#include "support/capture.h"

namespace navtest {

inline const quillmar::core::Context kConvCtx;

// A time older than any the store writes, to tell a kept touched_at from a
// fresh one.
inline constexpr const char* kOldTime = "2000-01-01T00:00:00Z";

// One conversations row as stored.
struct StoredConversation {
  std::string workspace, agent;
  std::optional<std::string> session;
  std::string cwd, title, nickname, updated;
  bool active = false, archived = false;
  std::string dirs, metadata;
  std::string created{}, touched{};  // never part of an expectation
};

// The fields of a seeded row; the defaults make an archived conversation
// bound to (/w, a, s) with every text set.
struct SeedConversation {
  std::string id = "c1";
  std::string workspace = "/w";
  std::string agent = "a";
  std::optional<std::string> session = "s";
  std::string cwd = "/w";
  std::string title = "T";
  std::string nickname = "N";
  std::string updated = "2026-01-01T00:00:00Z";
  std::string metadata = R"({"m":1})";
  std::string dirs = R"(["/w"])";
  int active = 0;
  int archived = 1;
};

class ConversationStore : public ::testing::Test {
 protected:
  struct StateEnv : testsupport::EnvGuard {
    ~StateEnv() { quillmar::core::ResetDirsForTest(); }
  };

  void SetUp() override {
    env_.Set("XDG_STATE_HOME", dir_.File("state"));
    quillmar::core::ResetDirsForTest();
    LogCapture quiet;
    auto s = quillmar::nav::Open(kConvCtx, dir_.File("nav.db"));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = *s;
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  void Exec(std::string_view sql, const quillmar::sqlite::Args& args = {}) {
    auto r = store_->db->Exec(kConvCtx, sql, args);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  void Seed(const SeedConversation& c) {
    Exec(
        "INSERT INTO conversations (id, workspace_path, agent_server, session_id, cwd, title, nickname, updated_at,"
        " active, archived, working_directories_json, metadata_json, created_at, touched_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {c.id, c.workspace, c.agent, c.session, c.cwd, c.title, c.nickname, c.updated, c.active, c.archived, c.dirs,
         c.metadata, kOldTime, kOldTime});
  }

  std::optional<StoredConversation> Read(const std::string& id) {
    auto row = store_->db->QueryRow(kConvCtx,
                                    "SELECT workspace_path, agent_server, session_id, cwd, title, nickname, updated_at,"
                                    " active, archived, working_directories_json, metadata_json, created_at, touched_at"
                                    " FROM conversations WHERE id = ?",
                                    {id});
    if (!row) return std::nullopt;
    StoredConversation c;
    auto st = row->Scan(c.workspace, c.agent, c.session, c.cwd, c.title, c.nickname, c.updated, c.active, c.archived,
                        c.dirs, c.metadata, c.created, c.touched);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return c;
  }

  std::vector<std::string> IDs(std::string_view where = "1 = 1") {
    auto rows =
        store_->db->Query(kConvCtx, "SELECT id FROM conversations WHERE " + std::string(where) + " ORDER BY id");
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (;;) {
      auto more = rows->Next();
      if (!more || !*more) break;
      std::string id;
      (void)rows->Scan(id);
      out.push_back(id);
    }
    return out;
  }

  int64_t Count(std::string_view sql, const quillmar::sqlite::Args& args = {}) {
    auto row = store_->db->QueryRow(kConvCtx, sql, args);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().text());
    int64_t n = -1;
    if (row) (void)row->Scan(n);
    return n;
  }

  StateEnv env_;
  TempDir dir_;
  std::shared_ptr<quillmar::nav::Store> store_;
};

inline quillmar::core::RawJson Raw(std::string_view text) {
  auto r = quillmar::core::RawJson::FromText(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : quillmar::core::RawJson();
}

}  // namespace navtest
