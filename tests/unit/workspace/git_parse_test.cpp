/*
 * Checks the pure parts of the git layer against values written out in tables: status, numstat,
 * name-status and hunk parsing, path, scope and cursor checks, bounded reading and the environment
 * given to git. Parser input is typed as text, mostly turned into NUL-ended records by one helper,
 * then parsed and compared with whole lists or totals. The tests that count lines write real files
 * into a temporary directory which the fixture removes. The environment test changes process-wide
 * variables and unsets them at its end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "workspace/git/diff.h"
#include "workspace/git/runner.h"
#include "workspace/git/status.h"

using namespace quillmar;
using namespace quillmar::workspace::git;
namespace fs = std::filesystem;

namespace {

using Changes = std::vector<GitFileChange>;

// git's -z form of a text written with line ends: every "\n" a NUL.
std::string Z(std::string text) {
  // A std::string made from a plain literal ends at its first NUL, so the tables write line ends
  // and this swaps them in its own copy. The length stays the same: "? a.txt\n" is still eight
  // characters, the last now NUL. Text passed through here therefore can't hold a name with a real
  // line end.
  for (char& c : text)
    if (c == '\n') c = '\0';
  return text;
}

TEST(GitPorcelain, BranchHeaders) {
  struct Case {
    const char* name;
    std::string text;
    std::string branch;
    bool detached;
    std::string upstream;
    // Expected counts without their sign: "+3 -2" must give 3 and 2.
    int64_t ahead, behind;
  };
  // The two numbers of branch.ab are read apart from each other: "+a -4" leaves ahead at 0 yet
  // still sets behind to 4. With a third field the whole header is dropped, so both stay 0. A
  // detached head leaves the branch name empty instead of "(detached)".
  const Case cases[] = {
      {"branch with upstream",
       "# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +3 -2\n", "main", false,
       "origin/main", 3, 2},
      {"detached", "# branch.oid abc\n# branch.head (detached)\n", "", true, "", 0, 0},
      {"no upstream", "# branch.head topic\n", "topic", false, "", 0, 0},
      {"ab with three fields is ignored", "# branch.head x\n# branch.ab +1 -1 +1\n", "x", false, "", 0, 0},
      {"ab with letters keeps zero", "# branch.head x\n# branch.ab +a -4\n", "x", false, "", 0, 4},
      {"branch name with blanks", "# branch.head a b\n", "a b", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitStatusOutput out = parsePorcelainV2(Z(c.text));
    EXPECT_TRUE(out.isRepo);
    EXPECT_EQ(out.branch, c.branch);
    EXPECT_EQ(out.detached, c.detached);
    EXPECT_EQ(out.upstream, c.upstream);
    EXPECT_EQ(out.ahead, c.ahead);
    EXPECT_EQ(out.behind, c.behind);
    // The three lists must be present even when the text has headers alone, as here; the tests
    // below dereference them without a check.
    ASSERT_TRUE(out.staged && out.unstaged && out.untracked);
  }
}

TEST(GitPorcelain, EntryLines) {
  // Records end with NUL; names keep their bytes (tab, line end, quote,
  // backslash, UTF-8) and a rename's former path is the next record.
  using namespace std::string_literals;
  // The s suffix takes the literal's full length, so the NULs inside survive; from a bare pointer
  // the string would end after the first record. The literal is also split after each NUL that
  // comes before a digit, since "\01" in one piece would be read as a single octal escape.
  const std::string text =
      "1 M. N... 100644 100644 100644 aaa bbb staged only.txt\0"
      "1 .M N... 100644 100644 100644 aaa bbb dir/with blanks.txt\0"
      "1 MM N... 100644 100644 100644 aaa bbb both.txt\0"
      "1 A. N... 000000 100644 100644 000 bbb new\tline\n.txt\0"
      "2 R. N... 100644 100644 100644 aaa bbb R100 moved \"name\".txt\0old\\name.txt\0"
      "u UU N... 100644 100644 100644 100644 a b c conflict caf\xc3\xa9.txt\0"
      "? untracked file.txt\0"
      "? 1 M. N... looks like an entry\0"
      "! ignored.txt\0"
      "1 M. short\0"
      "2 R. N... 100644 100644 100644 aaa bbb R100 last\0"s;
  GitStatusOutput out = parsePorcelainV2(text);
  // The first status column feeds this list and the second feeds unstaged, so the MM record shows
  // up in both. The "1 M. short" record lacks fields and is dropped. The last rename has no record
  // after it for its former path and is still reported, with that path empty.
  EXPECT_EQ(*out.staged, (Changes{{"staged only.txt", "", "modified"},
                                  {"both.txt", "", "modified"},
                                  {"new\tline\n.txt", "", "added"},
                                  {"moved \"name\".txt", "old\\name.txt", "renamed"},
                                  {"last", "", "renamed"}}));
  // A "u" record lands here alone, not in staged as well, although both of its letters are set.
  // Entries keep the order of the records.
  EXPECT_EQ(*out.unstaged, (Changes{{"dir/with blanks.txt", "", "modified"},
                                    {"both.txt", "", "modified"},
                                    {"conflict caf\xc3\xa9.txt", "", "unmerged"}}));
  // The mark at the start of a record decides its kind, so a name that looks like a changed entry
  // stays an untracked name. The "!" record appears in no list.
  EXPECT_EQ(*out.untracked,
            (Changes{{"untracked file.txt", "", "untracked"}, {"1 M. N... looks like an entry", "", "untracked"}}));
}

TEST(GitPorcelain, StatusLetters) {
  // X and ? have no text of their own and must give "unknown", not an empty string.
  const std::pair<char, const char*> cases[] = {{'A', "added"},    {'C', "copied"},  {'D', "deleted"},
                                                {'M', "modified"}, {'R', "renamed"}, {'T', "typechange"},
                                                {'U', "unmerged"}, {'X', "unknown"}, {'?', "unknown"}};
  for (auto [letter, text] : cases) EXPECT_EQ(statusText(letter), text) << letter;
}

TEST(GitPorcelain, RebaseOntoPrefix) {
  // Three renames cover the directions: into sub/, out of it, and within it. subway.txt shares
  // letters with the prefix but not its slash, so it counts as outside.
  GitStatusOutput out =
      parsePorcelainV2(Z("2 R. N... 100644 100644 100644 a b R100 sub/in.txt\ntop.txt\n"
                         "2 R. N... 100644 100644 100644 a b R100 out.txt\nsub/left.txt\n"
                         "2 R. N... 100644 100644 100644 a b R100 sub/b.txt\nsub/a.txt\n"
                         "1 .M N... 100644 100644 100644 a b subway.txt\n"
                         "1 .M N... 100644 100644 100644 a b sub/x.txt\n"
                         "? sub/new.txt\n"
                         "? other/new.txt\n"));
  rebaseOntoPrefix(out, "sub/");
  // The entry's present path decides whether it stays, so out.txt is gone though it came from
  // sub/. A former path loses the prefix where it has it, as sub/a.txt does, and is otherwise kept
  // whole, as top.txt is.
  EXPECT_EQ(*out.staged, (Changes{{"in.txt", "top.txt", "renamed"}, {"b.txt", "a.txt", "renamed"}}));
  EXPECT_EQ(*out.unstaged, (Changes{{"x.txt", "", "modified"}}));
  EXPECT_EQ(*out.untracked, (Changes{{"new.txt", "", "untracked"}}));

  GitStatusOutput same = parsePorcelainV2(Z("? a.txt\n"));
  rebaseOntoPrefix(same, "");
  EXPECT_EQ(*same.untracked, (Changes{{"a.txt", "", "untracked"}}));
}

TEST(GitNumstat, Totals) {
  struct Case {
    std::string text;
    int64_t add, del;
  };
  // A field that isn't a usable number adds 0 without spoiling its neighbour: "7\tx" adds 7 and 0,
  // and a count too large for int64_t adds 0 while its single deletion still counts. "5\t5" has no
  // path field and is skipped. In the rename row the empty path makes the next two records names,
  // so "7\t7\tnew" is not counted: 4 + 1 = 5 and 2 + 1 = 3.
  const Case cases[] = {
      {"", 0, 0},
      {"3\t1\ta.txt\n10\t0\tb.txt\n", 13, 1},
      {"-\t-\tbin.png\n2\t2\tc.txt", 2, 2},
      {"5\t5\n7\tx\tname\twith\ttabs\n", 7, 0},
      {"99999999999999999999\t1\thuge\n", 0, 1},
      // A rename's two paths are records of their own, whatever they hold.
      {"4\t2\t\nold\n7\t7\tnew\n1\t1\tnext\n", 5, 3},
      {"4\t2\t\nonly-old", 4, 2},
  };
  for (const auto& c : cases) {
    auto [a, d] = parseNumstatTotals(Z(c.text));
    EXPECT_EQ(a, c.add) << c.text;
    EXPECT_EQ(d, c.del) << c.text;
  }
}

TEST(GitLimitedBuffer, KeepsFirst32KiB) {
  // Write reports the full length it was given even when it drops some, so a writer sees no short
  // write. After 32760 bytes there is room for 8 of the next 20, which makes 32768.
  limitedBuffer b;
  EXPECT_EQ(b.Write(std::string(32760, 'a')), 32760u);
  EXPECT_EQ(b.Write(std::string(20, 'b')), 20u);  // only 8 fit
  EXPECT_EQ(b.Write("ccc"), 3u);                  // full: nothing kept
  EXPECT_EQ(b.Bytes().size(), 32768u);
  EXPECT_EQ(b.Bytes().substr(32760), "bbbbbbbb");

  limitedBuffer t;
  // String trims blanks and line ends at both ends, so the text can go straight into an error
  // message; the raw content stays available through Bytes.
  t.Write("  \n fatal: bad revision\n\n");
  EXPECT_EQ(t.String(), "fatal: bad revision");
}

TEST(GitBoundedLine, CapAndEnd) {
  struct Case {
    const char* name;
    std::string input;
    size_t cap;
    size_t readSize;
    std::vector<std::string> lines;
    std::vector<size_t> totals;
  };
  // With its newline this is 32768 bytes, exactly the cap, and so the longest line that comes back
  // whole.
  const std::string at(32767, 'x');
  // A line past the cap shrinks to its first byte and a marker with its real length, or to a blank
  // and the marker when the cap is 0. The totals count the bytes read, newline included, not those
  // returned. Input that ends in a newline gives one more empty line carrying the end; "b" without
  // a newline carries the end itself.
  const Case cases[] = {
      {"32767 bytes and newline come back whole", at + "\n", 32768, 65536, {at + "\n", ""}, {32768, 0}},
      {"one byte more is the marker",
       "y" + at + "\n",
       32768,
       65536,
       {"y[line omitted: 32769 bytes]\n", ""},
       {32769, 0}},
      {"read in small pieces",
       "y" + at + "\nnext\n",
       32768,
       7,
       {"y[line omitted: 32769 bytes]\n", "next\n", ""},
       {32769, 5, 0}},
      {"partial last line", "a\nb", 10, 65536, {"a\n", "b"}, {2, 1}},
      {"nothing kept gives a blank", "abc\n", 0, 65536, {" [line omitted: 4 bytes]\n", ""}, {4, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.input, c.readSize);
    BufferedReader r(src, 65536);
    std::vector<std::string> got;
    std::vector<size_t> totals;
    // Ten rounds are more than any case needs (three at most), so a reader that failed to report
    // the end would fail the comparison instead of looping for ever.
    for (int i = 0; i < 10; ++i) {
      BoundedLine l = readBoundedLine(r, c.cap);
      ASSERT_FALSE(l.err);
      got.push_back(l.line);
      totals.push_back(l.total);
      EXPECT_EQ(l.truncated, l.line.find("[line omitted:") != std::string::npos);
      if (l.eof) break;
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(totals, c.totals);
  }
}

// Hands out three bytes without a newline, then fails, so the error strikes in the middle of a
// line.
class FailingSource : public ByteSource {
 public:
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (calls_++ == 0) {
      std::memcpy(buf, "abc", std::min<size_t>(n, 3));
      return size_t{3};
    }
    return core::Fail("boom");
  }

 private:
  int calls_ = 0;
};

TEST(GitBoundedLine, ReadErrorGivesEmptyLine) {
  FailingSource src;
  BufferedReader r(src, 16);
  // The "abc" read before the failure is not handed out as a partial line: on an error the line is
  // empty.
  BoundedLine l = readBoundedLine(r, 100);
  EXPECT_EQ(l.err.text(), "boom");
  EXPECT_EQ(l.line, "");
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quillmar-git-unit-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is returned. An existing file of that name is replaced.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir_;
};

using GitLineCount = TempDir;

TEST_F(GitLineCount, Files) {
  struct Case {
    const char* name;
    std::string content;
    int64_t lines;
    bool binary;
  };
  // The NUL sits 150000 bytes in, where a check of just the start of the file would miss it.
  std::string bigWithNul(200000, 'a');
  bigWithNul[150000] = '\0';
  bigWithNul[199999] = '\n';
  // Text after the last newline counts as a line: "one\ntwo" gives 2, the same as "one\ntwo\n".
  const Case cases[] = {
      {"empty", "", 0, false},
      {"last line without end", "one\ntwo", 2, false},
      {"ends with newline", "one\ntwo\n", 2, false},
      {"only newlines", "\n\n\n", 3, false},
      {"NUL in a later block", bigWithNul, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = countTextFileLines(core::Context(), Write("f", c.content));
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->lines, c.lines);
    EXPECT_EQ(n->binary, c.binary);
  }
}

TEST_F(GitLineCount, NonRegularAndMissing) {
  // The link points to a regular file that could be counted, so refusing it shows that links are
  // not followed. Opening a FIFO for reading normally waits for a writer, so it must be refused
  // without that wait.
  Write("target", "a\nb\n");
  ASSERT_EQ(::symlink((dir_ + "/target").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "fifo"}) {
    auto n = countTextFileLines(core::Context(), dir_ + "/" + name);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "cannot count lines in non-regular file \"" + dir_ + "/" + name + "\"");
  }
  auto dirCount = countTextFileLines(core::Context(), dir_);
  EXPECT_FALSE(dirCount);
  EXPECT_FALSE(countTextFileLines(core::Context(), dir_ + "/missing"));

  // The context has ended before the call and the file is a countable one, so the error can come
  // from the context alone.
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  auto ended = countTextFileLines(ctx, Write("g", "x\n"));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(core::ErrCanceled()));
}

TEST(GitValidateRepoFile, Table) {
  struct Case {
    std::string file;
    std::string err;
  };
  // An empty err means the path is accepted. Escape is judged by walking the parts: "a/../b" stays
  // inside, while in "a/../../b" the second ".." climbs out. "..a" is an ordinary name. The NUL
  // case needs the explicit length of 3, and the message must show the byte as \x00.
  const Case cases[] = {
      {"", "empty file path"},
      {"-x", "invalid file path \"-x\""},
      {"--all", "invalid file path \"--all\""},
      {std::string("a\0b", 3), "invalid file path \"a\\x00b\""},
      {"/etc/passwd", "file path must be repo-relative: \"/etc/passwd\""},
      {"..", "file path escapes the worktree: \"..\""},
      {"a/../../b", "file path escapes the worktree: \"a/../../b\""},
      {"./../b", "file path escapes the worktree: \"./../b\""},
      {"a/../b", ""},
      {".", ""},
      {"a//b/./c", ""},
      {"..a", ""},
      {"with \"quote\"\n", ""},
      {":/", ""},  // a name; git takes it literally
  };
  for (const auto& c : cases) {
    auto s = validateRepoFile("/repo", c.file);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.file;
    } else {
      ASSERT_FALSE(s) << c.file;
      EXPECT_EQ(s.error().text(), c.err);
    }
  }
}

TEST(GitCleanPath, Table) {
  // A ".." removes the part before it; with none left it stays in a relative path ("a/../../b"
  // gives "../b") and vanishes at the root ("/../a" gives "/a").
  const std::pair<const char*, const char*> cases[] = {{"", "."},           {"a/../b", "b"}, {"a/../../b", "../b"},
                                                       {"//a//b/", "/a/b"}, {"/../a", "/a"}, {"./", "."}};
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(GitDiffScope, Normalize) {
  const std::pair<const char*, const char*> ok[] = {
      {"", "uncommitted"}, {"uncommitted", "uncommitted"}, {"staged", "staged"}, {"unstaged", "unstaged"}};
  for (auto [in, want] : ok) {
    auto s = normalizeDiffScope(in);
    ASSERT_TRUE(s) << in;
    EXPECT_EQ(*s, want);
  }
  // The match is exact: neither letter case nor blanks are forgiven, and just the empty scope has
  // a default.
  for (const char* bad : {"Staged", "all", " staged"}) {
    auto s = normalizeDiffScope(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().text(), "unknown diff scope \"" + std::string(bad) + "\"");
  }
}

TEST(GitDiffCursor, Parse) {
  EXPECT_EQ(*parseDiffCursor(""), 0u);
  EXPECT_EQ(*parseDiffCursor("0"), 0u);
  EXPECT_EQ(*parseDiffCursor("250"), 250u);
  // The whole string must be digits and fit the type; "12x" is not read as 12, and the twenty
  // nines are refused, not cut to a maximum.
  for (const char* bad : {"-1", "abc", "12x", "99999999999999999999", " 1"}) {
    auto c = parseDiffCursor(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().text(), "invalid diff cursor \"" + std::string(bad) + "\"");
  }
}

GitDiffFileSummary Sum(std::string path, std::string status, std::string origPath = "") {
  GitDiffFileSummary s;
  s.path = std::move(path);
  s.status = std::move(status);
  s.origPath = std::move(origPath);
  return s;
}

TEST(GitNameStatus, Records) {
  struct Case {
    std::string text;  // records, "\n" for each NUL
    std::vector<GitDiffFileSummary> want;
  };
  // The score after R or C is dropped, and the former path comes first in the records though it is
  // the second value in the result. An empty path yields no entry but is still consumed, so the D
  // after it is read as a status. A record set cut short yields nothing.
  const Case cases[] = {
      {"M\na.txt\n", {Sum("a.txt", "modified")}},
      {"A\ndir/new file.txt\nD\ngone\n", {Sum("dir/new file.txt", "added"), Sum("gone", "deleted")}},
      {"R100\nold.txt\nnew.txt\n", {Sum("new.txt", "renamed", "old.txt")}},
      {"C75\nsrc.txt\ncopy.txt\nM\nx\n", {Sum("copy.txt", "copied", "src.txt"), Sum("x", "modified")}},
      {"T\nlink\nU\nc.txt\nX\nx.txt\n", {Sum("link", "typechange"), Sum("c.txt", "unmerged"), Sum("x.txt", "unknown")}},
      // A path is one record whatever it holds: a tab, a quote, a letter
      // that is also a status.
      {"M\ntab\there\nM\nsay \"hi\"\nD\nM\n",
       {Sum("tab\there", "modified"), Sum("say \"hi\"", "modified"), Sum("M", "deleted")}},
      {"M\n\nD\ngone\n", {Sum("gone", "deleted")}},
      {"R100\nonly-one", {}},
      {"M", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Feed remembers the status and paths seen so far, so each case needs a fresh object.
    nameStatusRecords records;
    std::vector<GitDiffFileSummary> got;
    std::string text = Z(c.text);
    // The last NUL would make splitAll yield an extra empty record. Just one is removed, so empty
    // records inside the text stay.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    for (std::string_view r : splitAll(text, '\0'))
      if (auto e = records.Feed(r)) got.push_back(*e);
    EXPECT_EQ(got, c.want);
  }
}

TEST(GitHunkHeader, Parse) {
  struct Case {
    std::string line;
    bool found;
    int64_t oldStart, newStart;
    std::string section;
  };
  // The line counts may be left out, but a comma must be followed by digits. The section is
  // whatever follows the first closing "@@", blank included, hence "@@ odd". Three at signs, a
  // leading blank or a number that doesn't fit make the line no header at all.
  const Case cases[] = {
      {"@@ -1,3 +1,4 @@", true, 1, 1, ""},
      {"@@ -10 +12 @@ int main()", true, 10, 12, " int main()"},
      {"@@ -0,0 +1 @@", true, 0, 1, ""},
      {"@@ -5,2 +7,0 @@@@ odd", true, 5, 7, "@@ odd"},
      {"@@ -a,1 +1 @@", false, 0, 0, ""},
      {"@@ -1, +1 @@", false, 0, 0, ""},
      {"@@@ -1,2 -1,2 +1,3 @@@", false, 0, 0, ""},
      {" @@ -1 +1 @@", false, 0, 0, ""},
      {"@@ -1 +1", false, 0, 0, ""},
      {"@@ -99999999999999999999 +1 @@", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto h = parseDiffHunkHeader(c.line);
    ASSERT_EQ(h.has_value(), c.found) << c.line;
    if (!c.found) continue;
    EXPECT_EQ(h->oldStart, c.oldStart) << c.line;
    EXPECT_EQ(h->newStart, c.newStart) << c.line;
    EXPECT_EQ(h->section, c.section) << c.line;
  }
}

TEST(GitEnvironment, OwnVariablesLast) {
  ::setenv("GIT_OPTIONAL_LOCKS", "1", 1);
  ::setenv("GIT_LITERAL_PATHSPECS", "0", 1);
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test.
  auto count = [](const std::vector<std::string>& env, const std::string& prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  // The inherited lock setting is replaced, not joined by a second entry, while the inherited
  // pathspec setting passes through as it was. Asking for literal paths replaces that one too,
  // again leaving one entry.
  auto plain = gitEnvironment(false);
  EXPECT_EQ(plain.back(), "GIT_OPTIONAL_LOCKS=0");
  EXPECT_EQ(count(plain, "GIT_OPTIONAL_LOCKS="), 1);
  EXPECT_EQ(count(plain, "GIT_LITERAL_PATHSPECS=0"), 1);
  auto literal = gitEnvironment(true);
  ASSERT_GE(literal.size(), 2u);
  EXPECT_EQ(literal[literal.size() - 2], "GIT_OPTIONAL_LOCKS=0");
  EXPECT_EQ(literal.back(), "GIT_LITERAL_PATHSPECS=1");
  EXPECT_EQ(count(literal, "GIT_LITERAL_PATHSPECS="), 1);
  ::unsetenv("GIT_OPTIONAL_LOCKS");
  ::unsetenv("GIT_LITERAL_PATHSPECS");
}

}  // namespace
