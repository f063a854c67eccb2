/*
 * Checks two results that depend on the handler's state: which conversations of a navigation state
 * a host may see, and which folders a file search covers by default. Handlers are made with just a
 * host name in their published config; the folder test then adds workspace folders to one handler
 * and a navigation database to another, to reach both sources.
 */
#include <gtest/gtest.h>

#include <set>

#include "../nav/testing.h"
#include "core/sqlite.h"
#include "handler/hooks.h"
#include "handler/method_table.h"
#include "nav/server.h"
#include "nav/store.h"

using namespace quillmar;
using namespace quillmar::api;
using namespace quillmar::handler;
using core::Json;

namespace {
// Publishes a new Config in which only the host is set; the other fields keep their defaults.
std::shared_ptr<QuillmarHandler> WithHost(const std::string& host) {
  auto h = *New();
  auto cfg = std::make_shared<Config>();
  cfg->corvelHost = host;
  h->publishConfig(cfg);
  return h;
}
}  // namespace

// A conversation counts as local after spaces are trimmed, so " local " is hidden like "local",
// while an empty or "default" server stays visible. The host must match "desktop" exactly:
// "Desktop" is treated like any other host.
TEST(Hooks, LocalConversationsAreShownOnlyToTheDesktop) {
  std::vector<nav::ACPNavConversation> all(4);
  all[0].ID = "a";
  all[0].AgentServer = "local";
  all[1].ID = "b";
  all[1].AgentServer = "";
  all[2].ID = "c";
  all[2].AgentServer = "default";
  all[3].ID = "d";
  all[3].AgentServer = " local ";
  struct {
    std::string host;
    std::vector<std::string> ids;
  } cases[] = {{"desktop", {"a", "b", "c", "d"}}, {"vscode", {"b", "c"}}, {"", {"b", "c"}}, {"Desktop", {"b", "c"}}};
  for (const auto& c : cases) {
    auto h = WithHost(c.host);
    nav::ACPNavState state;
    state.Projects = std::vector<nav::ACPNavProject>(1);
    state.Conversations = all;
    auto shown = ACPNavStateForHost(*h, state);
    std::vector<std::string> ids;
    for (const auto& cv : *shown.Conversations) ids.push_back(cv.ID);
    EXPECT_EQ(ids, c.ids) << c.host;
    // The filter touches conversations only; projects pass through for each host.
    EXPECT_EQ(shown.Projects->size(), 1u);
  }
  // An empty list: null for the desktop, [] for any other host, also when
  // filtering left nothing.
  struct {
    std::string host;
    std::optional<std::vector<nav::ACPNavConversation>> conversations;
    std::string json;
  } empties[] = {{"desktop", std::nullopt, "null"},
                 {"vscode", std::nullopt, "[]"},
                 {"vscode", std::vector<nav::ACPNavConversation>{all[0]}, "[]"}};
  for (const auto& e : empties) {
    nav::ACPNavState state;
    state.Conversations = e.conversations;
    auto shown = ACPNavStateForHost(*WithHost(e.host), state);
    EXPECT_EQ(core::ToJson(shown)["conversations"].dump(), e.json) << e.host;
  }
}

TEST(Hooks, DefaultSearchFoldersFromWorkspaceFoldersElseProjects) {
  auto h = WithHost("vscode");
  EXPECT_TRUE(SearchFileWorkspaceFolders(*h, core::Context()).empty()) << "no folders and no database";
  h->workspaceFolders().Set(
      WorkspaceFolders{{"file:///home/u/My%20Repo", ""}, {"untitled:scratch", "Scratch"}, {"file:///w/b", "B"}});
  auto got = SearchFileWorkspaceFolders(*h, core::Context());
  ASSERT_EQ(got.size(), 3u);
  // An empty name is filled from the last part of the decoded path, so "My%20Repo" becomes "My
  // Repo". A given name is kept, as in the next entry.
  EXPECT_EQ(core::ToJson(got[0]), Json::parse(R"({"path":"/home/u/My Repo","name":"My Repo","index":0})"));
  EXPECT_EQ(core::ToJson(got[1]), Json::parse(R"({"path":"untitled:scratch","name":"Scratch","index":1})"));
  EXPECT_EQ(got[2].index, 2);

  // No folders: the navigation projects, with index -1; a project without a path is skipped.
  navtest::TempDir dir;
  auto store = nav::Open(core::Context(), dir.File("nav.db"));
  ASSERT_TRUE(store);
  for (auto [path, name] :
       std::vector<std::pair<std::string, std::string>>{{"/p/one", "One"}, {"/p/two", ""}, {"", "empty"}}) {
    ASSERT_TRUE(
        (*store)->db->Exec(core::Context(),
                           "INSERT INTO projects (path, name, is_worktree, created_at, updated_at, display_order)"
                           " VALUES (?, ?, 0, 't', 'u', 0)",
                           {path, name}));
  }
  // This handler has no workspace folders, so the lookup falls through to the projects in the
  // store.
  auto h2 = WithHost("vscode");
  h2->navServer().SetStore(*store);
  auto projects = SearchFileWorkspaceFolders(*h2, core::Context());
  ASSERT_EQ(projects.size(), 2u);
  for (const auto& p : projects) EXPECT_EQ(p.index, -1);
  // A set, so the order of the projects is not checked. "two" comes from the path, as that row's
  // name is empty.
  std::set<std::string> names{projects[0].name, projects[1].name};
  EXPECT_EQ(names, (std::set<std::string>{"One", "two"}));
}
