/*
 * Checks skill discovery on small folder trees written to a fresh temporary directory: which roots
 * are searched and in what order, which entries count as skills, which skill wins a name clash and
 * how the result is sorted. The last two tests read front matter alone, covering its size limit
 * and accepted forms. Home and configuration folders are passed in as arguments, and an empty one
 * stands for none.
 */
#include "agents/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace quillmar;
using namespace quillmar::agents;
namespace fs = std::filesystem;

namespace {

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "skills-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of the string.
    // root_ is set only after success; otherwise it stays empty and TearDown has nothing to
    // remove.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  // Replaces an existing file, which the front matter tables rely on when they write the same path
  // again and again.
  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << content;
  }

  // A skill folder rel holding a SKILL.md with the given name and description.
  void Skill(const std::string& rel, const std::string& name, const std::string& description = "d") const {
    // The name and description go into the YAML without quotes, so callers have to pass text that
    // is valid as a plain scalar.
    Write(rel + "/SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n---\n# Body\n");
  }

  std::string root_;
};

// Joins the names in list order, so a single string comparison checks membership, spelling and
// order together.
std::string Names(const std::vector<SkillSummary>& skills) {
  std::string out;
  for (const auto& s : skills) out += (out.empty() ? "" : ",") + s.name;
  return out;
}

}  // namespace

TEST_F(SkillsTest, NoRootsGiveAnEmptyList) {
  // Both folders are absent, which is not an error. The list must also appear as [] in the JSON
  // and not as null.
  auto out = ListSkills({}, {}, P("nohome"), P("noconfig"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(core::ToJson(*out).dump(), R"({"skills":[]})");
}

TEST_F(SkillsTest, RootsInOrder) {
  // Later roots win name clashes, so this order is also the precedence: home, configuration, then
  // the workspaces as given, with .claude before .quillmar in each.
  std::vector<SkillRoot> want = {
      {"/h/.claude/skills", "user"},         {"/c/quillmar/skills", "user"},      {"/w1/.claude/skills", "workspace"},
      {"/w1/.quillmar/skills", "workspace"}, {"/w2/.claude/skills", "workspace"}, {"/w2/.quillmar/skills", "workspace"},
  };
  // The paths are tidied without needing to exist: "/h/" gives no double slash and "/w2/x/.."
  // becomes /w2. The empty workspace adds no root.
  EXPECT_EQ(SkillRoots("/h/", "/c", {"/w1", "", "/w2/x/.."}), want);
  EXPECT_EQ(SkillRoots("", "", {}), std::vector<SkillRoot>{});
}

TEST_F(SkillsTest, SymbolicLinksAreRefused) {
  // The link targets lie outside the searched root, so they could get into the result only by way
  // of the links.
  Skill("real/linked-target", "target");
  Write("real/file-target.md", "---\nname: via-file-link\n---\n");
  Skill("home/.claude/skills/plain", "plain");
  fs::create_directory_symlink(P("real/linked-target"), P("home/.claude/skills/dir-link"));
  fs::create_directories(P("home/.claude/skills/file-link"));
  fs::create_symlink(P("real/file-target.md"), P("home/.claude/skills/file-link/SKILL.md"));
  // A special file in place of SKILL.md is refused without being opened.
  fs::create_directories(P("home/.claude/skills/fifo"));
  // Opening a FIFO for reading blocks until a writer appears, and none does here. Code that opened
  // it in the usual way would hang the test.
  ASSERT_EQ(mkfifo(P("home/.claude/skills/fifo/SKILL.md").c_str(), 0600), 0);
  // Plain files beside the skill folders are not skills.
  Write("home/.claude/skills/loose.md", "---\nname: loose\n---\n");

  auto skills = DiscoverSkills(SkillRoots(P("home"), "", {}));
  EXPECT_EQ(Names(skills), "plain");
  EXPECT_FALSE(ReadSkillFrontmatter(P("home/.claude/skills/file-link/SKILL.md")).found);
  // The same content is accepted when read directly, which shows that the check above failed
  // because of the link and not because of the text.
  EXPECT_TRUE(ReadSkillFrontmatter(P("real/file-target.md")).found);
}

TEST_F(SkillsTest, LaterRootsWinNameClashes) {
  // Names clash regardless of case. Of the four "review" skills the last root visited, .quillmar
  // in ws1, wins, and the winner's own spelling is kept, as DEPLOY shows.
  Skill("home/.claude/skills/deploy", "Deploy", "from home");
  Skill("config/quillmar/skills/deploy", "DEPLOY", "from config");
  Skill("home/.claude/skills/review", "review", "home review");
  Skill("config/quillmar/skills/review", "Review", "config review");
  Skill("ws1/.claude/skills/review-x", "REVIEW", "ws1 claude review");
  Skill("ws1/.quillmar/skills/r", "review", "ws1 quillmar review");
  Skill("ws1/.claude/skills/lint", "lint", "ws1 lint");
  Skill("ws2/.claude/skills/lint", "Lint", "ws2 lint");
  // Within one root the folder visited later (by folder name) wins.
  Skill("home/.claude/skills/a-fmt", "fmt", "first folder");
  Skill("home/.claude/skills/b-fmt", "FMT", "second folder");

  // The second workspace has an empty URI and is skipped, whereas a URI of another scheme is an
  // error, as WorkspaceFolderURIs checks.
  auto out = ListSkills({}, {{"file://" + P("ws1"), "ws1"}, {"", "unnamed"}, {"file://" + P("ws2"), "ws2"}}, P("home"),
                        P("config"));
  ASSERT_TRUE(out) << out.error().text();
  struct {
    const char* name;
    const char* description;
    const char* location;
    std::string dir;
  } want[] = {
      {"DEPLOY", "from config", "user", P("config/quillmar/skills/deploy")},
      {"FMT", "second folder", "user", P("home/.claude/skills/b-fmt")},
      {"Lint", "ws2 lint", "workspace", P("ws2/.claude/skills/lint")},
      {"review", "ws1 quillmar review", "workspace", P("ws1/.quillmar/skills/r")},
  };
  ASSERT_EQ(out->skills.size(), std::size(want)) << Names(out->skills);
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(out->skills[i].name, want[i].name);
    EXPECT_EQ(out->skills[i].description, want[i].description);
    EXPECT_EQ(out->skills[i].location, want[i].location);
    EXPECT_EQ(out->skills[i].dirPath, want[i].dir);
  }
  EXPECT_EQ(core::ToJson(out->skills[0]).dump(),
            R"({"name":"DEPLOY","description":"from config","location":"user","dir_path":")" +
                P("config/quillmar/skills/deploy") + R"("})");
}

TEST_F(SkillsTest, SortedByLowerCasedName) {
  // In plain byte order "Zed" would come before "alpha2", since capitals precede small letters in
  // ASCII. Lower-casing puts it after "beta".
  for (const char* n : {"beta", "Zed", "alpha2", "Alpha"}) Skill(std::string("h/.claude/skills/") + n, n);
  // Names are compared after Unicode lower-casing: these two clash, and the
  // later folder wins; "é" sorts after every ASCII letter.
  Skill("h/.claude/skills/x1",
        "\xC3\x89"
        "clair");
  // The literals are split because "c" is a hexadecimal digit: written without a break, the escape
  // would swallow the first letter of "clair".
  Skill("h/.claude/skills/x2",
        "\xC3\xA9"
        "clair");
  EXPECT_EQ(Names(DiscoverSkills(SkillRoots(P("h"), "", {}))),
            "Alpha,alpha2,beta,Zed,\xC3\xA9"
            "clair");
}

TEST_F(SkillsTest, WorkspaceFolderURIs) {
  Skill("my ws/.quillmar/skills/x", "x");
  // The %20 in the URI has to be decoded to find the folder, whose name contains a real space.
  auto out = ListSkills({}, {{"file://" + P("my%20ws"), "ws"}}, "", "");
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->skills.size(), 1u);
  EXPECT_EQ(out->skills[0].dirPath, P("my ws/.quillmar/skills/x"));
  EXPECT_EQ(out->skills[0].location, "workspace");

  // The first folder is valid, yet the one unsupported URI fails the whole call; no partial list
  // is returned.
  auto bad = ListSkills({}, {{"file://" + P("my%20ws"), "ws"}, {"untitled:Untitled-1", "u"}}, "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(only file URIs are supported, got "untitled" from "untitled:Untitled-1")");
}

TEST_F(SkillsTest, FrontMatterSizeCap) {
  // Lines counted from the opening "---" through the closing one, a byte per
  // line ending: exactly the cap is read, one byte more is not.
  const std::string head = "---\nname: big\ndescription: ";
  const std::string tail = "\n---\n";
  // The fixed text takes 27 bytes in head and 5 in tail, so the description gets the cap minus 32
  // bytes and the block comes to exactly the cap.
  const size_t filler = kMaxSkillFrontmatter - head.size() - tail.size();
  std::string body(200000, 'b');  // what follows the front matter is never needed
  Write("exact.md", head + std::string(filler, 'x') + tail + body);
  Write("over.md", head + std::string(filler + 1, 'x') + tail + body);
  Write("over-no-body.md", head + std::string(filler + 1, 'x') + tail);

  auto exact = ReadSkillFrontmatter(P("exact.md"));
  ASSERT_TRUE(exact.found);
  EXPECT_EQ(exact.name, "big");
  EXPECT_EQ(exact.description.size(), filler);
  EXPECT_FALSE(ReadSkillFrontmatter(P("over.md")).found);
  EXPECT_FALSE(ReadSkillFrontmatter(P("over-no-body.md")).found);

  // A closing line without a newline at the very end of the file counts one
  // byte for its (missing) line ending.
  Write("exact-no-newline.md", head + std::string(filler, 'x') + "\n---");
  EXPECT_TRUE(ReadSkillFrontmatter(P("exact-no-newline.md")).found);
}

TEST_F(SkillsTest, FrontMatterForms) {
  // 20000 nested lists in one value. The input has to be turned down as not found; a parser that
  // recursed once per level could run out of stack on it.
  std::string deep = "description: " + std::string(20000, '[') + std::string(20000, ']') + "\n";
  // The two expected strings matter only in rows with found set. The trimmed case shows that a
  // no-break space is cut off like a blank, and the scalar case that 123 and true are taken as the
  // text they were written with.
  struct {
    const char* name;
    std::string content;
    bool found;
    const char* wantName;
    const char* wantDescription;
  } cases[] = {
      {"plain", "---\nname: a\ndescription: b\n---\n", true, "a", "b"},
      {"blanks around the opening line", "  ---\t \nname: a\n---\n", true, "a", ""},
      {"closing line with blanks", "---\nname: a\n  ---  \nrest", true, "a", ""},
      {"carriage returns", "---\r\nname: a\r\ndescription: b\r\n---\r\n", true, "a", "b"},
      {"trimmed values", "---\nname: \"  spaced  \"\ndescription: \" \\u00a0d \"\n---\n", true, "spaced", "d"},
      {"scalar of another type", "---\nname: 123\ndescription: true\n---\n", true, "123", "true"},
      {"block description", "---\nname: a\ndescription: |\n  line one\n  line two\n---\n", true, "a",
       "line one\nline two"},
      {"other keys ignored", "---\nname: a\nlicense: [x, y]\nmeta: {k: v}\n---\n", true, "a", ""},
      {"heading first", "# Title\n---\nname: a\n---\n", false, "", ""},
      {"empty file", "", false, "", ""},
      {"blank name", "---\nname: \"   \"\ndescription: b\n---\n", false, "", ""},
      {"null name", "---\nname:\ndescription: b\n---\n", false, "", ""},
      {"no name", "---\ndescription: b\n---\n", false, "", ""},
      {"no closing line", "---\nname: a\ndescription: b\n", false, "", ""},
      {"invalid YAML", "---\nname: [a\n---\n", false, "", ""},
      {"name is a list", "---\nname: [a, b]\n---\n", false, "", ""},
      {"description is a map", "---\nname: a\ndescription: {k: v}\n---\n", false, "", ""},
      {"key given twice", "---\nname: a\nname: b\n---\n", false, "", ""},
      {"not a mapping", "---\n- name\n---\n", false, "", ""},
      {"deep nesting", "---\nname: a\n" + deep + "---\n", false, "", ""},
  };
  for (const auto& c : cases) {
    Write("fm.md", c.content);
    auto fm = ReadSkillFrontmatter(P("fm.md"));
    EXPECT_EQ(fm.found, c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(fm.name, c.wantName) << c.name;
      EXPECT_EQ(fm.description, c.wantDescription) << c.name;
    }
  }
}
