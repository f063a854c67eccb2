// A navigation store on a temporary database, with private HOME and state
// folders, and real git repositories made for the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dirs.h"
#include "core/subprocess.h"
#include "nav/store.h"
#include "nav/testing.h"
#include "nav/util.h"
#include "support/capture.h"

namespace navtest {

// Gives a test an open store on a fresh database, with environment variables that keep git and the
// state folders inside a temporary directory. SetUp changes the environment before it resets the
// cached folders and opens the store; TearDown closes the store first, then drops the environment
// guard and resets the folders again. The helpers run real git commands or reach the same
// database, through the store or the sqlite3 tool.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.File("home");
    std::filesystem::create_directories(home_);
    env_.emplace();
    env_->Set("HOME", home_);
    env_->Set("XDG_STATE_HOME", dir_.File("state"));
    env_->Set("GIT_CONFIG_NOSYSTEM", "1");
    // Unset rather than redirected, so git looks for its global settings under the private HOME
    // and XDG_CONFIG_HOME.
    env_->Set("GIT_CONFIG_GLOBAL", std::nullopt);
    env_->Set("XDG_CONFIG_HOME", dir_.File("config"));
    quillmar::core::ResetDirsForTest();
    dbPath_ = dir_.File("nav.db");
    LogCapture quiet;
    auto s = quillmar::nav::Open(ctx_, dbPath_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = *s;
  }

  void TearDown() override {
    // The store is null when opening it failed in SetUp, as TearDown still runs then.
    if (store_) (void)store_->Close();
    env_.reset();
    quillmar::core::ResetDirsForTest();
  }

  bool HaveGit() {
    const char* path = getenv("PATH");
    return quillmar::core::LookPath("git", path ? path : "").has_value();
  }

  // Runs git with args; the output on success.
  std::string Git(std::vector<std::string> args) {
    quillmar::core::Command cmd{.path = "git", .args = std::move(args)};
    cmd.stdout_ = quillmar::core::Stdio::Pipe();
    // Joins git's error text to the output, so a failure message shows it.
    cmd.stderr_ = quillmar::core::Stdio::ToStdout();
    auto r = quillmar::core::Run(quillmar::core::Context::Background(), std::move(cmd));
    EXPECT_TRUE(r.err.ok()) << r.err.text() << ": " << r.out;
    return r.out;
  }

  // A new repository with one commit; its cleaned path.
  std::string MakeRepo(const std::string& name) {
    std::string repo = dir_.File(name);
    Git({"init", "-q", "-b", "main", repo});
    // The private HOME has no git identity, so the commit brings its own.
    Git({"-C", repo, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "--allow-empty",
         "-m", "first"});
    return quillmar::nav::cleanPath(repo);
  }

  // A git that cannot run also reads as false.
  bool BranchExists(const std::string& repo, const std::string& branch) {
    quillmar::core::Command cmd{.path = "git",
                                .args = {"-C", repo, "show-ref", "--verify", "--quiet", "refs/heads/" + branch}};
    return quillmar::core::Run(quillmar::core::Context::Background(), std::move(cmd)).err.ok();
  }

  void Exec(std::string_view sql, const quillmar::sqlite::Args& args = {}) {
    auto r = store_->db->Exec(ctx_, sql, args);
    // A failure here leaves just this helper; the calling test goes on.
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  // One query through the sqlite3 tool, rows "|"-separated, one a line.
  std::string Sql(const std::string& sql) { return Sqlite3(dbPath_, sql); }

  const quillmar::core::Context ctx_;
  TempDir dir_;
  std::string home_;
  std::string dbPath_;
  std::optional<testsupport::EnvGuard> env_;
  std::shared_ptr<quillmar::nav::Store> store_;
};

}  // namespace navtest
