/*
 * Checks file search from the raw query to the ranked and displayed result. Most tests are tables
 * whose rows are run through one function, with the input streamed into the failure message. The
 * fuzzy tests instead use the single-candidate matcher as the reference for the list search, and a
 * plain subsequence scan as the reference for the matcher itself. The process environment is the
 * one piece of shared state touched, and it is put back after each case that changes it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "workspace/fuzzy.h"
#include "workspace/paths.h"
#include "workspace/query.h"
#include "workspace/server.h"
#include "workspace/unicode.h"

using namespace quillmar;
using namespace quillmar::workspace;

namespace {

// Sets HOME (or unsets it for nullptr) for one scope.
class HomeScope {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // stop being valid once the environment changes. had_ is kept apart from old_ so that a HOME
  // that was set but empty is restored as empty, not removed.
  explicit HomeScope(const char* home) {
    if (const char* h = std::getenv("HOME")) old_ = h, had_ = true;
    if (home) ::setenv("HOME", home, 1);
    else ::unsetenv("HOME");
  }
  ~HomeScope() {
    if (had_) ::setenv("HOME", old_.c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace

// A prefix counts as a path only when a separator follows it or, for "~" and ".", when it is the
// whole query: "~user", ".git" and "C:" stay fuzzy, and "1:/x" does too because a drive needs a
// letter. An opening quote is dropped even when unclosed, and the kind is then taken from what is
// left, but a quote found only at the end is kept as text.
TEST(FileSearchQuery, ClassifiesKindsAndQuotes) {
  struct {
    std::string query, kind, path;
  } cases[] = {
      {"", "fuzzy", ""},
      {"~user", "fuzzy", "~user"},
      {"~", "user", "~"},
      {"~/Doc", "user", "~/Doc"},
      {"~\\x", "user", "~\\x"},
      {".", "relative", "."},
      {"./src", "relative", "./src"},
      {".\\src", "relative", ".\\src"},
      {".git", "fuzzy", ".git"},
      {"/etc/hosts", "absolute", "/etc/hosts"},
      {"//server/share", "absolute", "//server/share"},
      {"C:/dir", "absolute", "C:/dir"},
      {"z:\\dir", "absolute", "z:\\dir"},
      {"\\\\host", "absolute", "\\\\host"},
      {"C:", "fuzzy", "C:"},
      {"1:/x", "fuzzy", "1:/x"},
      {"\"/a b/c\"", "absolute", "/a b/c"},
      {"\"main", "fuzzy", "main"},
      {"main\"", "fuzzy", "main\""},
      {"\"", "fuzzy", ""},
      {"\"\"", "fuzzy", ""},
  };
  for (const auto& c : cases) {
    auto got = ClassifyQuery(c.query);
    EXPECT_EQ(got.kind, c.kind) << c.query;
    EXPECT_EQ(got.path, c.path) << c.query;
  }
}

// Containment works on whole normalised components: "/ab" shares a string prefix with "/a" but is
// outside it, and "/a/../b" resolves to "/b" before the comparison.
TEST(FileSearchQuery, PathHelpers) {
  struct {
    std::string base, target;
    bool contains;
  } contains[] = {{"/a", "/a", true},      {"/a", "/ab", false}, {"/a", "/a/../b", false}, {"/a", "/a/b/c", true},
                  {"/a/", "/a/b", true},   {"a", "/a/b", false}, {"/", "/x", true},        {"/a/b", "/a", false},
                  {"/a", "/a/./b/", true}, {"..", "x", false}};
  for (const auto& c : contains) EXPECT_EQ(PathContains(c.base, c.target), c.contains) << c.base << " " << c.target;

  // The two strippers differ only at a drive root, where the display form keeps one separator of
  // the kind typed. A root of slashes collapses to a single "/" in both, never to an empty string.
  struct {
    std::string in, stripped, display;
  } trims[] = {{"/", "/", "/"},          {"//", "/", "/"},  {"a/b//", "a/b", "a/b"}, {"C:/", "C:", "C:/"},
               {"C:\\\\", "C:", "C:\\"}, {"x\\", "x", "x"}, {"ab", "ab", "ab"},      {"~/", "~", "~"}};
  for (const auto& t : trims) {
    EXPECT_EQ(StripTrailingPathSeparators(t.in), t.stripped) << t.in;
    EXPECT_EQ(StripDisplayPathTrailingSeparators(t.in), t.display) << t.in;
  }
  // A trailing separator goes before the parent is taken, so "src/" gives "." and not "src".
  struct {
    std::string in, dir;
  } dirs[] = {{"./seg/sub/file", "seg/sub"},
              {"./seg/x", "seg"},
              {"~/a/b", "~/a"},
              {"/x", "/"},
              {"name", "."},
              {"src/", "."},
              {"./app-0/", "."}};
  for (const auto& d : dirs) EXPECT_EQ(DisplayDirectoryPath(d.in), d.dir) << d.in;
  EXPECT_EQ(FirstPathSeparatorIndex("ab\\c/d"), 2);
  EXPECT_EQ(FirstPathSeparatorIndex("abc"), -1);
  EXPECT_EQ(*RelPath("/a/b", "/a/c/d"), "../c/d");
  // No result is possible when one path is absolute and the other relative. Going from "../x" to
  // "y" fails as well, since it would need the name of the current directory.
  EXPECT_FALSE(RelPath("/a", "b"));
  EXPECT_FALSE(RelPath("../x", "y"));
}

// Fuzzy and relative results are shortened against the workspace folders, user results against
// HOME, and absolute ones not at all, even inside a folder. A path outside its base stays whole.
// Directories gain a trailing slash except when the result is ".", "/" or "~".
TEST(FileSearchQuery, DisplayPathsFollowTheQueryKind) {
  std::vector<SearchFilesWorkspaceFolder> folders = {{"/w/one", "one", 0}, {"/w/two", "two", 1}};
  struct {
    const char* home;
    std::string path, kind;
    bool dir;
    std::string want;
  } cases[] = {
      {"/home/u", "/w/one", "fuzzy", true, "."},
      {"/home/u", "/w/one/src", "fuzzy", true, "src/"},
      {"/home/u", "/w/two/a.go", "relative", false, "a.go"},
      {"/home/u", "/elsewhere/f.txt", "fuzzy", false, "/elsewhere/f.txt"},
      {"/home/u", "/elsewhere/d", "fuzzy", true, "/elsewhere/d/"},
      {"/home/u", "/w/one/src", "absolute", true, "/w/one/src/"},
      {"/home/u", "/", "absolute", true, "/"},
      {"/home/u", "/home/u", "user", true, "~"},
      {"/home/u", "/home/u/Docs", "user", true, "~/Docs/"},
      {"/home/u", "/home/u/a.txt", "user", false, "~/a.txt"},
      {"/home/u", "/etc", "user", true, "/etc/"},
      {"", "/home/u/Docs", "user", true, "/home/u/Docs/"},
      {nullptr, "/home/u/Docs", "user", false, "/home/u/Docs"},
  };
  for (const auto& c : cases) {
    // Scoped to the loop body, so each case starts from the original HOME. An empty HOME and an
    // unset one must both leave the path unabbreviated.
    HomeScope home(c.home);
    EXPECT_EQ(FormatDisplayPath(c.path, c.kind, c.dir, folders), c.want) << c.path << " " << c.kind;
  }
}

// Names are trimmed and their separators turned into dashes before being compared, so "a/b" and
// "a-b" collide. Colliding names get the folder's own index field, not its position in the list:
// the third blank name has index -1 and becomes "workspace--1". A generated segment can also take
// a later folder's real name, as "x-1" does here, and that folder must then move on to "x-1-2-1".
TEST(FileSearchQuery, WorkspaceSegmentsAreUnique) {
  using F = SearchFilesWorkspaceFolder;
  struct {
    std::vector<F> folders;
    std::vector<std::string> want;
  } cases[] = {
      {{{"/a", "app", 0}, {"/b", "app", 1}}, {"app-0", "app-1"}},
      {{{"/a", "a/b", 0}, {"/b", "a-b", 1}}, {"a-b-0", "a-b-1"}},
      {{{"/a", "x", 0}, {"/b", "x", 1}, {"/c", "x-1", 2}}, {"x-0", "x-1", "x-1-2-1"}},
      {{{"/a", "", 0}, {"/b", "  \t", 1}, {"/c", "", -1}}, {"workspace-0", "workspace-1", "workspace--1"}},
      {{{"/a", " one ", 0}, {"/b", "two\\x", 1}}, {"one", "two-x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& s : GetWorkspaceSegments(c.folders)) got.push_back(s.segment);
    EXPECT_EQ(got, c.want);
  }
}

TEST(FileSearchQuery, FuzzyFindDoublesHitsOnTheQueryAndKeepsTheBest25) {
  std::vector<std::string> cands = {"maps/input.go", "src/main.go", "lib/domain.go", "docs/readme.md"};
  auto hits = FuzzyFind(core::Context(), "main", cands, 25);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  std::map<std::string, int64_t> raw, got;
  for (const auto& c : cands) {
    fuzzy::Hit h;
    if (fuzzy::MatchOne("main", c, h)) raw[c] = h.score;
  }
  for (const auto& h : *hits) got[h.value] = h.score;
  EXPECT_EQ(got["src/main.go"], 2 * raw["src/main.go"]);
  EXPECT_EQ(got["lib/domain.go"], 2 * raw["lib/domain.go"]);
  EXPECT_EQ(got["maps/input.go"], raw["maps/input.go"]);
  // "maps/input.go" has the letters of "main" in order but not side by side, so its score is not
  // doubled and it ranks last.
  EXPECT_EQ((*hits)[2].value, "maps/input.go");
  for (size_t i = 1; i < hits->size(); ++i) EXPECT_GE((*hits)[i - 1].score, (*hits)[i].score);

  // 40 hits: the 25 best by the matcher's own score, and no candidate
  // outside them is promoted by the doubling.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("d" + std::to_string(i) + "/x_a_b_c" + std::string(i, 'z') + ".txt");
  // This path holds "abc" unbroken, so it qualifies for doubling, while the 40 above have it split
  // by underscores. The cut to 25 has to be made on undoubled scores for the check below to hold.
  many.push_back(
      "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz/abc");
  auto top = FuzzyFind(core::Context(), "abc", many, 25);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 25u);
  // Negating the score lets an ascending sort put the highest first and break ties by the lower
  // index.
  std::vector<std::pair<int64_t, size_t>> rawScores;
  for (size_t i = 0; i < many.size(); ++i) {
    fuzzy::Hit h;
    ASSERT_TRUE(fuzzy::MatchOne("abc", many[i], h));
    rawScores.push_back({-h.score, i});
  }
  std::sort(rawScores.begin(), rawScores.end());
  std::set<size_t> best;
  for (size_t i = 0; i < 25; ++i) best.insert(rawScores[i].second);
  // Only membership is compared, since doubling may reorder hits within the 25.
  for (const auto& h : *top) EXPECT_TRUE(best.count(h.index)) << h.value;

  // A context cancelled before the call must give no result at all, not an empty or partial list.
  auto [c, cancel] = core::WithCancel(core::Context());
  cancel();
  EXPECT_FALSE(FuzzyFind(c, "a", many, 25));
}

TEST(FileSearchQuery, MatcherScoring) {
  // Equal scores keep the candidates' order; bonuses rank boundary and
  // adjacent matches first.
  std::vector<std::string> same = {"b/x.go", "a/x.go", "c/x.go"};
  auto hits = FuzzyFind(core::Context(), "x", same, 25);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].index, 0u);
  EXPECT_EQ((*hits)[1].index, 1u);
  EXPECT_EQ((*hits)[2].index, 2u);

  struct {
    std::string pattern, better, worse;
  } order[] = {
      {"fb", "foo_bar", "xfxxxb"},           {"fb", "FooBar", "foxbxr"},  {"abc", "abc.txt", "a_b_c.txt"},
      {"main", "src/main.go", "srcmain.go"}, {"x", "x", "aaaaaaaaaaaax"}, {"ab", "a.b", "axxxxxxb"},
  };
  for (const auto& o : order) {
    fuzzy::Hit b, w;
    ASSERT_TRUE(fuzzy::MatchOne(o.pattern, o.better, b)) << o.better;
    ASSERT_TRUE(fuzzy::MatchOne(o.pattern, o.worse, w)) << o.worse;
    EXPECT_GT(b.score, w.score) << o.pattern << ": " << o.better << " vs " << o.worse;
  }
  // Folding, and positions counted in code points.
  fuzzy::Hit h;
  ASSERT_TRUE(fuzzy::MatchOne("ÉT", "café/été.txt", h));
  // "é" and "t" after the slash are code points 5 and 6, though they start at bytes 6 and 8. The
  // earlier "é" at 3 would also make a valid subsequence, so this shows the better-placed match
  // being chosen over the leftmost.
  EXPECT_EQ(h.positions, (std::vector<int64_t>{5, 6}));
  ASSERT_TRUE(fuzzy::MatchOne("k", "\u212A.txt", h)) << "KELVIN SIGN folds to k";
  EXPECT_EQ(h.positions, (std::vector<int64_t>{0}));
  EXPECT_FALSE(fuzzy::MatchOne("ss", "ß", h)) << "simple folding only";
}

// The matcher against a brute-force subsequence test on random strings.
TEST(FileSearchQuery, MatcherAgreesWithBruteForce) {
  // The fixed seed and plain modulo, in place of a library distribution, give the same strings on
  // every platform, so a failing round can be repeated.
  std::mt19937 rng(17);
  // A small set makes matches frequent. It mixes characters of one to four bytes with case
  // variants such as the three sigmas, so errors in folding or in byte and code point offsets show
  // up.
  const std::vector<std::string> alphabet = {"a", "B", "b", "/", "_", ".",  "-",          " ", "é",
                                             "É", "ß", "Σ", "σ", "ς", "日", "\U0001F600", "k", "\u212A"};
  auto randomText = [&](size_t maxLen) {
    std::string s;
    size_t n = rng() % (maxLen + 1);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  // Gives one folded entry per code point, so its indexes line up with the matcher's positions.
  auto chars = [](const std::string& s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
      auto d = unicode::DecodeUTF8(s, i);
      out.push_back(unicode::Fold(d.cp));
      i += d.len;
    }
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = randomText(14), pat = randomText(4);
    if (pat.empty()) continue;
    auto t = chars(text), p = chars(pat);
    // Taking the earliest match for each pattern character is enough to decide whether a
    // subsequence exists. For text "aBb" and pattern "ab", j reaches 1 at i = 0 and 2 at i = 1.
    size_t j = 0;
    for (size_t i = 0; i < t.size() && j < p.size(); ++i)
      if (t[i] == p[j]) ++j;
    bool want = j == p.size();
    fuzzy::Hit h;
    bool got = fuzzy::MatchOne(pat, text, h);
    ASSERT_EQ(got, want) << "pattern " << pat << " text " << text;
    if (!got) continue;
    // The matcher may pick other positions than the scan did, so they are checked by rule: one per
    // pattern character, in range, strictly rising, and each on an equal folded character.
    ASSERT_EQ(h.positions.size(), p.size());
    for (size_t k = 0; k < p.size(); ++k) {
      ASSERT_LT(h.positions[k], static_cast<int64_t>(t.size()));
      if (k) {
        ASSERT_GT(h.positions[k], h.positions[k - 1]);
      }
      EXPECT_EQ(t[static_cast<size_t>(h.positions[k])], p[k]) << pat << " in " << text;
    }
  }
}

TEST(FileSearchQuery, FuzzyFindOnALargeListMatchesOneThread) {
  // Large lists are split across threads; the merged top 25 is the one a
  // single pass gives (equal scores in candidate order).
  std::vector<std::string> cands;
  for (int i = 0; i < 60000; ++i)
    cands.push_back("dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".txt");
  // Directory numbers repeat every 97 entries, so many candidates score alike and the cut at 25
  // depends on ties going to the lower index.
  auto all = FuzzyFind(core::Context(), "d1f", cands, 25);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 25u);
  std::vector<std::pair<int64_t, size_t>> brute;
  for (size_t i = 0; i < cands.size(); ++i) {
    fuzzy::Hit h;
    if (fuzzy::MatchOne("d1f", cands[i], h)) brute.push_back({-h.score, i});
  }
  std::sort(brute.begin(), brute.end());
  std::vector<size_t> want, got;
  for (size_t i = 0; i < 25; ++i) want.push_back(brute[i].second);
  // Hits are scored again with the matcher and sorted like the reference, so neither doubling nor
  // the returned order affects the comparison. The lookup also needs h.index to refer to the full
  // list, not to one thread's share.
  std::vector<std::pair<int64_t, size_t>> mine;
  for (const auto& h : *all) {
    fuzzy::Hit raw;
    fuzzy::MatchOne("d1f", cands[h.index], raw);
    mine.push_back({-raw.score, h.index});
  }
  std::sort(mine.begin(), mine.end());
  for (const auto& m : mine) got.push_back(m.second);
  EXPECT_EQ(got, want);
}
