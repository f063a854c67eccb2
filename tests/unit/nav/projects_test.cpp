// Project rows: normalisation of linked git worktrees, display orders,
// upserts of stored rows, renames, reorders, settings and the removal of a
// project with its worktrees and conversations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "nav/store.h"
#include "nav/store_fixture.h"
#include "nav/util.h"

using namespace quillmar;
using navtest::StoreFixture;
using navtest::TempDir;

namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, because a file stream will not. The stream is a temporary that
// closes at the end of its statement, so the content is readable as soon as this returns.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

// A folder tree laid out as git leaves a main checkout and its linked
// worktrees, written by hand so that each pointer can be bent.
struct LinkedLayout {
  // Labels the failures of its case through SCOPED_TRACE.
  std::string name;
  // A map runs in key order, not in the order written; that does no harm, since each entry creates
  // the folders it needs. An '@' in the content stands for the root of the case's temporary
  // folder.
  std::map<std::string, std::string> files;  // relative path -> content ("/" at the end: a folder)
  std::string upsert;                        // the folder upserted, relative
  std::string wantPath;                      // relative; the stored path
  // When false, wantParent is not looked at and no parent root may be returned.
  bool wantWorktree;
  std::string wantParent;  // relative; empty when none
};

}  // namespace

// Works on real folders, as the detection of linked worktrees reads the disk, and compares the
// stored rows as text after each operation.
class NavProjects : public StoreFixture {
 protected:
  // "path|name|is_worktree|parent|collapsed|display_order" of every row, by path.
  std::string Rows() {
    // The '-' makes a missing parent visible, and the sort by path gives the same text for the
    // same rows, so a snapshot taken before a failed call can be compared whole with one taken
    // after.
    return Sql(
        "SELECT path, name, is_worktree, COALESCE(parent_path, '-'), collapsed, display_order"
        " FROM projects ORDER BY path");
  }

  int64_t Order(const std::string& path) {
    auto row = store_->db->QueryRow(ctx_, "SELECT display_order FROM projects WHERE path = ?", {path});
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. A missing
    // row is thus recorded as a failure and the call still returns 0.
    EXPECT_TRUE(row.has_value());
    int64_t order = 0;
    if (row) {
      EXPECT_TRUE(row->Scan(order).has_value());
    }
    return order;
  }

  // Returns the cleaned path, the form in which project paths are stored, so tests can compare it
  // directly and append "/w1" and the like to it.
  std::string Folder(const std::string& name) {
    std::string p = dir_.File(name);
    fs::create_directories(p);
    return nav::cleanPath(p);
  }
};

// The nearest .git going upwards decides. If it is a file with a gitdir pointer into a worktrees
// folder, the project becomes the top of that worktree, even when a subfolder was given. A
// commondir file has precedence in naming the main repository; without one it is taken from the
// place of the git folder. An empty commondir does not fall back, and a repository folder not
// called .git has no checkout to serve as parent, so both stay plain projects.
TEST_F(NavProjects, LinkedWorktreeDetection) {
  // The first case traced: wt/.git points to ../main/.git/worktrees/wt, taken from wt itself. The
  // commondir there says ../.., which leads from that folder to main/.git, and the folder around
  // it, main, becomes the parent. In the "commondir elsewhere" case the git folder lies under
  // other, but commondir names main/.git, so main is the parent and not other.
  const std::vector<LinkedLayout> cases = {
      {"relative gitdir and commondir",
       {{"main/.git/worktrees/wt/commondir", "../..\n"}, {"wt/.git", "gitdir: ../main/.git/worktrees/wt\n"}},
       "wt",
       "wt",
       true,
       "main"},
      {"absolute gitdir without commondir",
       {{"main/.git/worktrees/wt/", ""}, {"wt/.git", "gitdir: @/main/.git/worktrees/wt"}},
       "wt",
       "wt",
       true,
       "main"},
      {"subfolder of a linked worktree",
       {{"main/.git/worktrees/wt/commondir", "../.."},
        {"wt/.git", "gitdir: @/main/.git/worktrees/wt"},
        {"wt/src/deep/", ""}},
       "wt/src/deep",
       "wt",
       true,
       "main"},
      {"commondir elsewhere than the fallback",
       {{"other/.git/worktrees/wt/commondir", "@/main/.git"}, {"wt/.git", "gitdir: @/other/.git/worktrees/wt"}},
       "wt",
       "wt",
       true,
       "main"},
      {"bare main repository named by commondir",
       {{"main.git/worktrees/wt/commondir", "../.."}, {"wt/.git", "gitdir: @/main.git/worktrees/wt"}},
       "wt",
       "wt",
       false,
       ""},
      {"bare main repository without commondir",
       {{"main.git/worktrees/wt/", ""}, {"wt/.git", "gitdir: @/main.git/worktrees/wt"}},
       "wt",
       "wt",
       false,
       ""},
      {"empty commondir",
       {{"main/.git/worktrees/wt/commondir", " \n"}, {"wt/.git", "gitdir: @/main/.git/worktrees/wt"}},
       "wt",
       "wt",
       false,
       ""},
      {"git folder not under worktrees",
       {{"main/.git/modules/wt/", ""}, {"wt/.git", "gitdir: @/main/.git/modules/wt"}},
       "wt",
       "wt",
       false,
       ""},
      {"pointer without the gitdir prefix",
       {{"main/.git/worktrees/wt/", ""}, {"wt/.git", "@/main/.git/worktrees/wt"}},
       "wt",
       "wt",
       false,
       ""},
      {"empty gitdir", {{"wt/.git", "gitdir: \n@/main/.git/worktrees/wt"}}, "wt", "wt", false, ""},
      {"ordinary checkout: subfolder stays itself",
       {{"main/.git/worktrees/wt/", ""}, {"main/src/", ""}},
       "main/src",
       "main/src",
       false,
       ""},
      {"nearest .git decides: a checkout inside a linked worktree",
       {{"main/.git/worktrees/wt/", ""}, {"wt/.git", "gitdir: @/main/.git/worktrees/wt"}, {"wt/inner/.git/", ""}},
       "wt/inner",
       "wt/inner",
       false,
       ""},
      {"no .git at all", {{"plain/sub/", ""}}, "plain/sub", "plain/sub", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no .git left by one layout can be found by the next.
    TempDir tmp;
    std::string root = nav::cleanPath(tmp.path());
    // Takes its argument by value and replaces every '@', since absolute pointers can be written
    // only once the temporary folder is known.
    auto expand = [&](std::string s) {
      for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, root);
      return s;
    };
    for (const auto& [rel, content] : c.files) {
      // The trailing slash asks for an empty folder; anything else is a file, and only file
      // contents are expanded.
      if (rel.back() == '/') fs::create_directories(root + "/" + rel);
      else WriteFile(root + "/" + rel, expand(content));
    }
    // Always passed as a plain project without a parent, so a worktree result can come only from
    // what the disk shows.
    auto n = nav::normalizeProjectForNav(root + "/" + c.upsert, "Given Name", false, std::nullopt);
    EXPECT_EQ(n.project.path, root + "/" + c.wantPath);
    EXPECT_EQ(n.project.isWorktree, c.wantWorktree);
    if (c.wantWorktree) {
      // The folder's own name replaces the given one, and the main checkout
      // comes along as a root to be stored first.
      EXPECT_EQ(n.project.name, "wt");
      EXPECT_EQ(n.project.parentPath, root + "/" + c.wantParent);
      ASSERT_TRUE(n.parentRoot.has_value());
      EXPECT_EQ(n.parentRoot->path, root + "/" + c.wantParent);
      EXPECT_EQ(n.parentRoot->name, "main");
      EXPECT_FALSE(n.parentRoot->isWorktree);
      EXPECT_FALSE(n.parentRoot->parentPath.has_value());
    } else {
      // Without a linked worktree the caller's name is kept.
      EXPECT_EQ(n.project.name, "Given Name");
      EXPECT_FALSE(n.project.parentPath.has_value());
      EXPECT_FALSE(n.parentRoot.has_value());
    }
  }
}

TEST_F(NavProjects, NormalisationOfPlainArguments) {
  // The folder name contains a space, so trimming has to stop at the ends of the path.
  std::string folder = Folder("My Folder");
  struct Case {
    std::string path, name;
    bool worktree;
    std::optional<std::string> parent;
    std::string wantPath, wantName;
  };
  // In the first case the spaces and the "/." go, and the blank name is filled from the last path
  // element. In the third, "/x/.." folds away although x does not exist, while the parent comes
  // back with its spaces. A blank path gives an empty one and no error here; UpsertProject is what
  // refuses it.
  const std::vector<Case> cases = {
      {"  " + folder + "/./  ", "", false, std::nullopt, folder, "My Folder"},
      {folder, "  Named  ", false, std::nullopt, folder, "Named"},
      // A worktree is taken as given: no detection, the parent not cleaned.
      {folder + "/x/..", " ", true, std::string(" /not/clean/ "), folder, "My Folder"},
      {"   ", "name", false, std::nullopt, "", "name"},
  };
  for (const auto& c : cases) {
    auto n = nav::normalizeProjectForNav(c.path, c.name, c.worktree, c.parent);
    EXPECT_EQ(n.project.path, c.wantPath) << c.path;
    EXPECT_EQ(n.project.name, c.wantName) << c.path;
    EXPECT_EQ(n.project.isWorktree, c.worktree);
    EXPECT_EQ(n.project.parentPath, c.parent);
    EXPECT_FALSE(n.parentRoot.has_value());
  }
}

// Checks the same detection against a layout made by git itself, this time through the store.
TEST_F(NavProjects, SubfolderOfRealLinkedWorktreeIsStoredUnderItsMainCheckout) {
  if (!HaveGit()) GTEST_SKIP() << "git is not installed";
  std::string repo = MakeRepo("app");
  std::string wt = dir_.File("app-feature");
  Git({"-C", repo, "worktree", "add", "-q", "-b", "feature", wt});
  fs::create_directories(wt + "/pkg/lib");
  // The store answers with cleaned paths, so the expected one is cleaned as well.
  wt = nav::cleanPath(wt);

  // Three things are corrected at once: the path goes up to the worktree's top, the given name
  // yields to the folder's, and the plain project becomes a worktree.
  auto p = store_->UpsertProject(ctx_, wt + "/pkg/lib", "ignored", false, std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->Path, wt);
  EXPECT_EQ(p->Name, "app-feature");
  EXPECT_TRUE(p->IsWorktree);
  EXPECT_EQ(p->ParentPath, repo);
  // The main checkout was never upserted by the test, yet it has a row: it is stored along with
  // its worktree, as the parent must exist. It gets 0 as the first root, and the worktree gets -1.
  EXPECT_EQ(Rows(), repo + "|app|0|-|0|0\n" + wt + "|app-feature|1|" + repo + "|0|-1\n");
}

TEST_F(NavProjects, DisplayOrdersOfNewRows) {
  std::string a = Folder("a"), b = Folder("b"), c = Folder("c");
  // Steps run in order; each upserts one row and checks the order it got.
  struct Step {
    std::string path;
    bool worktree;
    std::optional<std::string> parent;
    int64_t want;
  };
  // Roots grow upwards and worktrees downwards, so a new root lands at the end of its list and a
  // new worktree at the front of its own.
  const std::vector<Step> steps = {
      {a, false, std::nullopt, 0},             // the first root
      {b, false, std::nullopt, 1},             // one more than the largest root
      {a + "/w1", true, a, -1},                // the first worktree of a
      {a + "/w2", true, a, -2},                // one less than its smallest sibling
      {b + "/w1", true, b, -1},                // siblings of another parent do not count
      {c + "/loose", true, std::nullopt, -1},  // no parent: no siblings
      {c + "/loose2", true, std::nullopt, -1},
      {c, false, std::nullopt, 2},  // worktrees do not count among roots
  };
  for (const auto& s : steps) {
    auto p = store_->UpsertProject(ctx_, s.path, "", s.worktree, s.parent);
    ASSERT_TRUE(p.has_value()) << s.path << ": " << p.error().text();
    // Even where the row gets -2 the returned record says 0, so Order asks the table instead.
    EXPECT_EQ(p->DisplayOrder, 0) << "the answer is not read back";
    EXPECT_EQ(Order(s.path), s.want) << s.path;
  }

  // Gaps and negative orders left by reorders: still after the largest and
  // before the smallest.
  Exec("UPDATE projects SET display_order = 7 WHERE path = ?", {a});
  // The roots now hold 7, -9 and 2, so the next one gets 7 + 1 = 8. The worktrees of a hold 5 and
  // 3, so the next one gets 3 - 1 = 2; a new worktree's order is therefore not always negative.
  Exec("UPDATE projects SET display_order = -9 WHERE path = ?", {b});
  Exec("UPDATE projects SET display_order = 5 WHERE path = ?", {a + "/w1"});
  Exec("UPDATE projects SET display_order = 3 WHERE path = ?", {a + "/w2"});
  ASSERT_TRUE(store_->UpsertProject(ctx_, Folder("d"), "", false, std::nullopt).has_value());
  ASSERT_TRUE(store_->UpsertProject(ctx_, a + "/w3", "", true, a).has_value());
  EXPECT_EQ(Order(nav::cleanPath(dir_.File("d"))), 8);
  EXPECT_EQ(Order(a + "/w3"), 2);
}

TEST_F(NavProjects, UpsertOfStoredPathKeepsWhatTheUserSet) {
  std::string root = Folder("root"), other = Folder("other");
  // Stored first because it serves as the parent below, and a parent has to have a row.
  ASSERT_TRUE(store_->UpsertProject(ctx_, other, "", false, std::nullopt).has_value());
  ASSERT_TRUE(store_->UpsertProject(ctx_, root, "First", false, std::nullopt).has_value());
  // Sets by hand every column that a second upsert must leave alone, with a creation time that no
  // new stamp can equal.
  Exec(
      "UPDATE projects SET display_order = 42, collapsed = 1, nickname = 'nick', created_at = '2020-01-01T00:00:00Z',"
      " setup_script = 's', teardown_script = 't', user_prompt = 'u' WHERE path = ?",
      {root});

  // Name, kind and parent are replaced; the rest stays.
  auto p = store_->UpsertProject(ctx_, root, "Second", true, other);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->Name, "Second");
  // The returned record describes a new row, not the stored one: order, collapsed state and
  // nickname are blank, and the creation time equals the new update time. The query below shows
  // that the row itself kept 42, 1, nick and 2020.
  EXPECT_EQ(p->DisplayOrder, 0);
  EXPECT_FALSE(p->Collapsed);
  EXPECT_EQ(p->Nickname, "");
  EXPECT_EQ(p->CreatedAt, p->UpdatedAt);
  EXPECT_NE(p->CreatedAt, "2020-01-01T00:00:00Z");
  // The last column is a comparison and yields 1 when the stored update time is the one returned.
  // The row turned from a root into a worktree of other and still kept its display order.
  EXPECT_EQ(Sql("SELECT name, nickname, is_worktree, parent_path, collapsed, display_order, created_at,"
                " setup_script, teardown_script, user_prompt, updated_at = '" +
                p->UpdatedAt + "' FROM projects WHERE path = '" + root + "'"),
            "Second|nick|1|" + other + "|1|42|2020-01-01T00:00:00Z|s|t|u|1\n");
}

TEST_F(NavProjects, UpsertFailures) {
  std::string folder = Folder("f");
  struct Case {
    std::string path;
    bool worktree;
    std::optional<std::string> parent;
    std::string want;
  };
  // Two different stages refuse: a blank path is caught before the database is asked, while an
  // unknown parent is caught by the foreign key.
  const std::vector<Case> cases = {
      {" \t ", false, std::nullopt, "project path is required"},
      {folder + "/w", true, std::string("/nowhere/stored"), "upserting project: FOREIGN KEY constraint failed"},
      // The parent is not cleaned: it must be the exact stored text.
      {folder + "/w", true, folder + "/", "upserting project: FOREIGN KEY constraint failed"},
  };
  // Makes the folder a valid parent, so in the last case the trailing slash alone causes the
  // failure.
  ASSERT_TRUE(store_->UpsertProject(ctx_, folder, "", false, std::nullopt).has_value());
  for (const auto& c : cases) {
    auto p = store_->UpsertProject(ctx_, c.path, "", c.worktree, c.parent);
    ASSERT_FALSE(p.has_value()) << c.path;
    EXPECT_EQ(p.error().text(), c.want);
  }
  // Only the row stored before the loop is left; no failed upsert left anything behind.
  EXPECT_EQ(Sql("SELECT count(*) FROM projects"), "1\n");
}

TEST_F(NavProjects, Renames) {
  std::string root = Folder("root");
  ASSERT_TRUE(store_->UpsertProject(ctx_, root, "", false, std::nullopt).has_value());
  ASSERT_TRUE(store_->UpsertProject(ctx_, root + "/wt", "calm-cabin", true, root).has_value());
  struct Case {
    // A '|' in the text marks an expected row; a text without one is an expected error.
    std::string path, name, want;  // want: an error text, or "name|nickname" of the row
  };
  // Renaming a root changes both name and nickname, renaming a worktree only the nickname, so
  // "calm-cabin" stays. With both arguments blank the path is reported first. The unknown path is
  // cleaned before the lookup, so the error names root/gone.
  const std::vector<Case> cases = {
      {root, "  Renamed  ", "Renamed|Renamed"},
      {root + "/wt", "My work", "calm-cabin|My work"},
      {root, "   ", "project name is required"},
      {"  ", "x", "project path is required"},
      {"", "", "project path is required"},
      {root + "/missing/../gone", "x", "project not found: " + root + "/gone"},
  };
  for (const auto& c : cases) {
    auto st = store_->RenameProject(ctx_, c.path, c.name);
    if (c.want.find('|') == std::string::npos) {
      ASSERT_FALSE(st.has_value()) << c.path;
      EXPECT_EQ(st.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().text();
    // The row is stored under the cleaned path, so the query has to use that form too.
    EXPECT_EQ(Sql("SELECT name, nickname FROM projects WHERE path = '" + nav::cleanPath(c.path) + "'"), c.want + "\n");
  }
}

TEST_F(NavProjects, Reorders) {
  std::string a = Folder("a"), b = Folder("b"), c = Folder("c");
  for (const auto& p : {a, b, c}) ASSERT_TRUE(store_->UpsertProject(ctx_, p, "", false, std::nullopt).has_value());
  for (const auto& w : {"w1", "w2", "w3"}) {
    ASSERT_TRUE(store_->UpsertProject(ctx_, a + "/" + w, "", true, a).has_value());
  }
  ASSERT_TRUE(store_->UpsertProject(ctx_, b + "/w9", "", true, b).has_value());
  // Each failing case must leave exactly this text behind.
  const std::string before = Rows();

  struct Case {
    std::string name;
    std::optional<std::string> parent;  // none: roots
    std::vector<std::string> paths;
    std::string wantErr;
  };
  const std::string missing = nav::cleanPath(dir_.File("zzz"));
  // Wherever a list has a bad entry it follows a valid one, so the valid one could already have
  // been renumbered when the error appears. For instance c holds 2 and would become 0; if the
  // change were not rolled back, the comparison with the snapshot would fail.
  const std::vector<Case> cases = {
      {"roots: one missing rolls all back", std::nullopt, {c, b, missing}, "root project not found: " + missing},
      {"roots: a worktree is no root", std::nullopt, {c, a + "/w1"}, "root project not found: " + a + "/w1"},
      {"roots: a blank path", std::nullopt, {c, " "}, "project path is required"},
      {"worktrees: one of another parent", a, {a + "/w3", b + "/w9"}, "worktree not found: " + b + "/w9"},
      {"worktrees: a root", a, {a + "/w3", a}, "worktree not found: " + a},
      {"worktrees: a blank path", a, {a + "/w3", ""}, "worktree path is required"},
      {"worktrees: no parent", std::string(" "), {a + "/w3"}, "parent path is required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The presence of a parent selects the operation, so one table covers both kinds of reorder.
    auto st =
        tc.parent ? store_->ReorderWorktrees(ctx_, *tc.parent, tc.paths) : store_->ReorderProjects(ctx_, tc.paths);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), tc.wantErr);
    EXPECT_EQ(Rows(), before);
  }

  // A subset is numbered from 0; the rest keep their orders.
  ASSERT_TRUE(store_->ReorderProjects(ctx_, {c + "/", a}).has_value());
  EXPECT_EQ(Order(c), 0);
  EXPECT_EQ(Order(a), 1);
  // b was not in the list and keeps its 1, which a now has as well: a partial reorder can leave
  // equal orders.
  EXPECT_EQ(Order(b), 1);
  // Unlike in an upsert, the parent path is cleaned here, so "/." still finds the worktrees of a.
  ASSERT_TRUE(store_->ReorderWorktrees(ctx_, a + "/.", {a + "/w1", a + "/w3"}).has_value());
  EXPECT_EQ(Order(a + "/w1"), 0);
  EXPECT_EQ(Order(a + "/w3"), 1);
  // Left out of the list, w2 keeps -2 and now sorts before both renumbered worktrees.
  EXPECT_EQ(Order(a + "/w2"), -2);
  ASSERT_TRUE(store_->ReorderProjects(ctx_, {}).has_value());
  // An empty list is accepted and changes nothing.
  EXPECT_EQ(Order(c), 0);
}

TEST_F(NavProjects, CollapseAndSettings) {
  std::string root = Folder("root");
  ASSERT_TRUE(store_->UpsertProject(ctx_, root, "", false, std::nullopt).has_value());

  ASSERT_TRUE(store_->SetProjectCollapsed(ctx_, root, true).has_value());
  EXPECT_EQ(Sql("SELECT collapsed FROM projects"), "1\n");
  // Collapsing a path that has no row succeeds quietly, whereas both settings calls further down
  // report it as not found.
  EXPECT_TRUE(store_->SetProjectCollapsed(ctx_, dir_.File("never-stored"), true).has_value());
  EXPECT_EQ(store_->SetProjectCollapsed(ctx_, " ", true).error().text(), "project path is required");

  // White space at the ends of all three texts is removed, and the answer already shows the
  // trimmed form.
  auto set = store_->SetProjectSettings(ctx_, root + "/", "  make setup \n", "\tmake clean", " be brief ");
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_EQ(set->Path, root);
  EXPECT_EQ(set->SetupScript, "make setup");
  EXPECT_EQ(set->TeardownScript, "make clean");
  EXPECT_EQ(set->UserPrompt, "be brief");
  // Reads the values again through the getter, so the check does not rest on the answer of the
  // setter alone.
  auto got = store_->GetProjectSettings(ctx_, root);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->SetupScript, "make setup");
  EXPECT_EQ(got->TeardownScript, "make clean");
  EXPECT_EQ(got->UserPrompt, "be brief");

  std::string missing = nav::cleanPath(dir_.File("missing"));
  EXPECT_EQ(store_->GetProjectSettings(ctx_, missing).error().text(), "project not found: " + missing);
  EXPECT_EQ(store_->SetProjectSettings(ctx_, missing, "a", "b", "c").error().text(), "project not found: " + missing);
  // A blank path is refused for its own reason before any row is looked for.
  EXPECT_EQ(store_->GetProjectSettings(ctx_, "").error().text(), "project path is required");
  EXPECT_EQ(store_->SetProjectSettings(ctx_, "", "a", "b", "c").error().text(), "project path is required");
}

TEST_F(NavProjects, RemoveProjectTakesItsWorktreesAndConversations) {
  std::string a = Folder("a"), b = Folder("b");
  ASSERT_TRUE(store_->UpsertProject(ctx_, a, "", false, std::nullopt).has_value());
  ASSERT_TRUE(store_->UpsertProject(ctx_, b, "", false, std::nullopt).has_value());
  ASSERT_TRUE(store_->UpsertProject(ctx_, a + "/w1", "", true, a).has_value());
  ASSERT_TRUE(store_->UpsertProject(ctx_, a + "/w2", "", true, a).has_value());
  // Has the same last element as a worktree of a but another parent, so it must survive.
  ASSERT_TRUE(store_->UpsertProject(ctx_, b + "/w1", "", true, b).has_value());
  // A root that names a as its parent is no worktree of it.
  ASSERT_TRUE(store_->UpsertProject(ctx_, dir_.File("c"), "", false, a).has_value());
  // One conversation for each removed folder, and others just outside: on-a-sub lies below a in a
  // folder that is no project, and chat belongs to no folder.
  const std::vector<std::pair<std::string, std::string>> conversations = {
      {"on-a", a},     {"on-a-w1", a + "/w1"}, {"on-a-w2", a + "/w2"},
      {"on-b", b},     {"on-b-w1", b + "/w1"}, {"on-a-sub", a + "/sub"},
      {"chat", "CHAT"}};
  for (const auto& [id, ws] : conversations) {
    Exec(
        "INSERT INTO conversations (id, workspace_path, agent_server, cwd, created_at, touched_at)"
        " VALUES (?, ?, 'agent', ?, 't', 't')",
        {id, ws, ws});
  }
  {
    // The inner block ends the lock before RemoveProject is called.
    std::lock_guard lk(store_->worktreeMu);
    store_->preparedWorktrees.insert(a + "/reserved");
  }

  ASSERT_TRUE(store_->RemoveProject(ctx_, a + "/").has_value());
  std::string c = nav::cleanPath(dir_.File("c"));
  // The root c stays but loses its parent, shown as '-', since the row it named is gone. Being a
  // worktree decides what goes along, not merely having a as parent.
  EXPECT_EQ(Sql("SELECT path, COALESCE(parent_path, '-') FROM projects ORDER BY path"),
            b + "|-\n" + b + "/w1|" + b + "\n" + c + "|-\n");
  // on-a-sub remains because workspaces are matched by the exact path of a removed project, not by
  // prefix.
  EXPECT_EQ(Sql("SELECT id FROM conversations ORDER BY id"), "chat\non-a-sub\non-b\non-b-w1\n");
  // Removal touches rows only; the folder stays on disk.
  EXPECT_TRUE(fs::is_directory(a));
  // A reserved worktree path below the removed project keeps its reservation.
  EXPECT_EQ(store_->preparedWorktrees.count(a + "/reserved"), 1u);

  // Nothing stored: success, nothing changes.
  ASSERT_TRUE(store_->RemoveProject(ctx_, a).has_value());
  // Removing the same project again is a success and not a "not found", so a repeated request does
  // no harm.
  EXPECT_EQ(Sql("SELECT count(*) FROM projects"), "3\n");
  EXPECT_EQ(store_->RemoveProject(ctx_, "  ").error().text(), "project path is required");
}
