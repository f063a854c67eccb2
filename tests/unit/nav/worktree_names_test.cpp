// Generated worktree names: the word table, the unbiased draw, the name
// built from three draws, the numbered fallback and the local-branch test.
#include "nav/worktree_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/subprocess.h"
#include "nav/testing.h"

using namespace quillmar;
using namespace quillmar::nav;

namespace {

// Hands out the scripted bytes in order; fails with failure once they run
// out (or at once when the script is empty and a failure is set).
struct ScriptedSource {
  std::deque<unsigned char> bytes;
  core::Error failure = core::Error::New("scripted source ran dry");
  std::vector<size_t> requests;  // sizes asked for, in order

  RandomSource Source() {
    return [this](unsigned char* out, size_t n) -> core::Status {
      requests.push_back(n);
      if (bytes.size() < n) return core::Fail(failure);
      for (size_t i = 0; i < n; ++i) {
        out[i] = bytes.front();
        bytes.pop_front();
      }
      return {};
    };
  }
};

bool LowerAlpha(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w)
    if (c < 'a' || c > 'z') return false;
  return true;
}

bool Contains(std::span<const std::string_view> list, std::string_view w) {
  for (auto x : list)
    if (x == w) return true;
  return false;
}

}  // namespace

TEST(WorktreeNames, TableHasOneGroupPerLetterOfItsOwnWords) {
  ASSERT_EQ(worktreeNameGroups.size(), 26u);
  for (size_t i = 0; i < worktreeNameGroups.size(); ++i) {
    const auto& g = worktreeNameGroups[i];
    const char letter = static_cast<char>('a' + i);
    SCOPED_TRACE(std::string(1, letter));
    ASSERT_EQ(g.letter, std::string(1, letter));
    EXPECT_EQ(g.adjectives.size(), 15u);
    EXPECT_EQ(g.nouns.size(), (letter == 'p' || letter == 'w') ? 14u : 15u);
    for (const auto& list : {g.adjectives, g.nouns}) {
      std::set<std::string_view> seen;
      for (auto w : list) {
        EXPECT_TRUE(LowerAlpha(w)) << w;
        EXPECT_EQ(w.front(), letter) << w;
        EXPECT_TRUE(seen.insert(w).second) << "repeated in one list: " << w;
      }
    }
  }
}

TEST(WorktreeNames, TableKeepsTheWordsInTheirOrder) {
  // Index -> word at both ends and in the middle of lists, for groups of
  // both sizes; a shifted or reordered list moves one of these.
  struct Case {
    char letter;
    bool noun;
    size_t index;
    std::string_view word;
  };
  const Case cases[] = {
      {'a', false, 0, "able"},        {'a', false, 14, "awash"},     {'a', true, 0, "aft"},
      {'a', true, 14, "autopilot"},   {'c', false, 0, "calm"},       {'c', true, 0, "cabin"},
      {'m', true, 7, "mooring"},      {'p', true, 0, "paddle"},      {'p', true, 13, "pump"},
      {'s', false, 2, "spry"},        {'w', false, 9, "waterproof"}, {'w', true, 13, "wingfoil"},
      {'x', false, 14, "xenotropic"}, {'z', true, 14, "zdrive"},
  };
  for (const auto& c : cases) {
    const auto& g = worktreeNameGroups[static_cast<size_t>(c.letter - 'a')];
    const auto& list = c.noun ? g.nouns : g.adjectives;
    ASSERT_LT(c.index, list.size()) << c.letter;
    EXPECT_EQ(list[c.index], c.word) << c.letter << (c.noun ? " noun " : " adjective ") << c.index;
  }
  // The words that sit in both lists of their group.
  for (std::string_view w : {"outboard", "quayside", "upstream", "zigzag", "zinc", "trim", "yonder"}) {
    const auto& g = worktreeNameGroups[static_cast<size_t>(w.front() - 'a')];
    EXPECT_TRUE(Contains(g.adjectives, w) && Contains(g.nouns, w)) << w;
  }
}

TEST(WorktreeNames, RandomIndexRefusesCountsBelowOne) {
  for (int64_t n : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    ScriptedSource src;
    auto r = randomIndex(n, src.Source());
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), "cannot choose from " + std::to_string(n) + " items");
    EXPECT_TRUE(src.requests.empty()) << "drew randomness for a refused count";
  }
}

// Feeding every possible draw once gives every value in range the same
// number of times: out-of-range draws are drawn again, never folded back.
TEST(WorktreeNames, RandomIndexFavoursNoValue) {
  for (int64_t n : {int64_t{2}, int64_t{3}, int64_t{14}, int64_t{15}, int64_t{26}, int64_t{255}, int64_t{256},
                    int64_t{257}, int64_t{1000}}) {
    SCOPED_TRACE(n);
    const size_t width = n <= 256 ? 1 : 2;
    std::map<int64_t, int> hits;
    int rejected = 0;
    for (uint32_t v = 0; v < (1u << (8 * width)); ++v) {
      ScriptedSource src;
      for (size_t i = 0; i < width; ++i) src.bytes.push_back(static_cast<unsigned char>(v >> (8 * (width - 1 - i))));
      auto r = randomIndex(n, src.Source());
      if (!r) {  // out of range: the draw asked again and the script was dry
        ++rejected;
        ASSERT_EQ(src.requests.size(), 2u);
        continue;
      }
      ASSERT_GE(*r, 0);
      ASSERT_LT(*r, n);
      ++hits[*r];
      EXPECT_EQ(src.requests, std::vector<size_t>{width});
    }
    ASSERT_EQ(static_cast<int64_t>(hits.size()), n);
    const int each = hits.begin()->second;
    for (const auto& [value, count] : hits) EXPECT_EQ(count, each) << value;
    // Draws use no more bits than n-1 needs, so at most half are redrawn.
    EXPECT_LE(rejected, (1 << (8 * width)) / 2);
  }
}

TEST(WorktreeNames, RandomIndexDrawsAgainUntilInRange) {
  struct Case {
    int64_t n;
    std::vector<unsigned char> bytes;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {1, {}, 0},                            // one item: nothing drawn
      {26, {0x1a, 0xff, 0xe2}, 2},           // 26 and 31 redrawn; high bits masked off
      {14, {14, 15, 13}, 13},                // the last of fourteen
      {256, {0xff}, 255},                    // a full byte
      {257, {0x01, 0x01, 0x01, 0x00}, 256},  // 257 redrawn, then 256
      {INT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 7}, 7},
  };
  for (const auto& c : cases) {
    ScriptedSource src;
    src.bytes.assign(c.bytes.begin(), c.bytes.end());
    auto r = randomIndex(c.n, src.Source());
    ASSERT_TRUE(r) << c.n << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.n;
    EXPECT_TRUE(src.bytes.empty()) << c.n << ": left " << src.bytes.size() << " bytes";
  }
}

TEST(WorktreeNames, RandomIndexReturnsTheSourceFailureUnchanged) {
  const core::Error broken = core::Error::Sentinel("getrandom: function not implemented");
  ScriptedSource src;
  src.failure = broken;
  auto r = randomIndex(26, src.Source());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(broken));
  EXPECT_EQ(r.error().text(), "getrandom: function not implemented");
}

TEST(WorktreeNames, RandomIndexGivesUpOnASourceThatNeverFits) {
  // Always 0xff: 31 for a count of 26, forever out of range.
  RandomSource stuck = [](unsigned char* out, size_t n) -> core::Status {
    std::memset(out, 0xff, n);
    return {};
  };
  auto r = randomIndex(26, stuck);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "random source gave no value below 26 in 1000 draws");
}

TEST(WorktreeNames, NameIsAGroupThenAnAdjectiveThenANoun) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{2, 0, 0}, "calm-cabin"},
      {{1, 11, 3}, "brisk-beacon"},
      {{0, 14, 14}, "awash-autopilot"},
      {{25, 0, 0}, "zany-zbar"},
      {{19, 9, 13}, "trim-trim"},                // a word of both lists
      {{15, 14, 14, 15, 13}, "purple-pump"},     // p has 14 nouns: 14 and 15 drawn again
      {{31, 26, 22, 14, 13}, "woven-wingfoil"},  // group redrawn twice; w has 14 nouns
  };
  for (const auto& c : cases) {
    ScriptedSource src;
    src.bytes.assign(c.bytes.begin(), c.bytes.end());
    auto r = randomAlliterativeWorktreeName(src.Source());
    ASSERT_TRUE(r) << c.want << ": " << r.error().text();
    EXPECT_EQ(*r, c.want);
    EXPECT_TRUE(src.bytes.empty()) << c.want;
  }
}

TEST(WorktreeNames, NameFailsWhicheverDrawFails) {
  const core::Error broken = core::Error::Sentinel("getrandom: resource temporarily unavailable");
  // The source fails on the first, second and third draw.
  for (size_t good = 0; good < 3; ++good) {
    ScriptedSource src;
    src.failure = broken;
    for (size_t i = 0; i < good; ++i) src.bytes.push_back(1);
    auto r = randomAlliterativeWorktreeName(src.Source());
    ASSERT_FALSE(r) << good;
    EXPECT_TRUE(r.error().Is(broken)) << good;
    EXPECT_EQ(src.requests.size(), good + 1);
  }
}

TEST(WorktreeNames, KernelDrawnNamesAreTwoWordsOfOneLetter) {
  for (int i = 0; i < 200; ++i) {
    auto r = randomAlliterativeWorktreeName();
    ASSERT_TRUE(r) << r.error().text();
    const std::string& name = *r;
    auto dash = name.find('-');
    ASSERT_NE(dash, std::string::npos) << name;
    ASSERT_EQ(name.find('-', dash + 1), std::string::npos) << name;
    std::string_view adj(name.data(), dash), noun(name.data() + dash + 1, name.size() - dash - 1);
    ASSERT_TRUE(LowerAlpha(adj) && LowerAlpha(noun)) << name;
    ASSERT_EQ(adj.front(), noun.front()) << name;
    const auto& g = worktreeNameGroups[static_cast<size_t>(adj.front() - 'a')];
    EXPECT_TRUE(Contains(g.adjectives, adj) && Contains(g.nouns, noun)) << name;
  }
  for (int i = 0; i < 200; ++i) {
    auto r = randomIndex(26);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_GE(*r, 0);
    ASSERT_LT(*r, 26);
  }
}

TEST(WorktreeNames, UniqueNameNumbersTheBase) {
  struct Case {
    std::string base;
    std::set<std::string> taken;
    std::string want;
  };
  std::set<std::string> many = {"calm-cabin"};
  for (int k = 2; k < 100; ++k) many.insert("calm-cabin-" + std::to_string(k));
  const std::vector<Case> cases = {
      {"calm-cabin", {}, "calm-cabin"},
      {"calm-cabin", {"calm-cabin-2"}, "calm-cabin"},  // only the base is asked about
      {"calm-cabin", {"calm-cabin"}, "calm-cabin-2"},
      {"calm-cabin", {"calm-cabin", "calm-cabin-2"}, "calm-cabin-3"},
      {"calm-cabin", {"calm-cabin", "calm-cabin-3"}, "calm-cabin-2"},
      {"calm-cabin", {"calm-cabin", "calm-cabin-2", "calm-cabin-2-2"}, "calm-cabin-3"},
      {"calm-cabin", many, "calm-cabin-100"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto got = uniqueWorktreeName(c.base, [&](const std::string& name) {
      asked.push_back(name);
      return c.taken.count(name) > 0;
    });
    EXPECT_EQ(got, c.want);
    // Each candidate asked once, in order, stopping at the answer.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), c.base);
    EXPECT_EQ(asked.back(), c.want);
    for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i], c.base + "-" + std::to_string(i + 1));
  }
}

class LocalBranch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::LookPath("git", getenv("PATH") ? getenv("PATH") : "")) GTEST_SKIP() << "git is not installed";
    repo = dir.File("repo");
    Git({"init", "-q", repo});
    Git({"-C", repo, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty", "-m",
         "first"});
    Git({"-C", repo, "branch", "quillmar/calm-cabin"});
    // A branch that exists only as a remote-tracking ref.
    Git({"-C", repo, "update-ref", "refs/remotes/origin/quillmar/brisk-beacon", "HEAD"});
    Git({"-C", repo, "tag", "quillmar/tagged"});
  }

  void Git(std::vector<std::string> args) {
    core::Command cmd{.path = "git", .args = std::move(args)};
    cmd.stdout_ = core::Stdio::Pipe();
    cmd.stderr_ = core::Stdio::ToStdout();
    auto r = core::Run(core::Context::Background(), std::move(cmd));
    ASSERT_TRUE(r.err.ok()) << r.err.text() << ": " << r.out;
  }

  navtest::TempDir dir;
  std::string repo;
};

TEST_F(LocalBranch, FindsOnlyLocalBranches) {
  struct Case {
    std::string repo;
    std::string branch;
    bool want;
  };
  const std::vector<Case> cases = {
      {repo, "quillmar/calm-cabin", true},
      {repo, "quillmar/brisk-beacon", false},  // remote only
      {repo, "quillmar/tagged", false},        // a tag, not a branch
      {repo, "quillmar", false},               // a prefix of a branch
      {repo, "", false},
      {repo, "quillmar/../quillmar/calm-cabin", false},
      {dir.File("missing"), "quillmar/calm-cabin", false},  // no repository
      {dir.path(), "quillmar/calm-cabin", false},           // a folder that is no repository
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localBranchExists(core::Context::Background(), c.repo, c.branch), c.want) << c.repo << " " << c.branch;
  }
}

TEST_F(LocalBranch, EndedContextMeansNoBranch) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_FALSE(localBranchExists(ctx, repo, "quillmar/calm-cabin"));
}

TEST_F(LocalBranch, MissingGitMeansNoBranch) {
  // A search path with no git on it.
  std::optional<std::string> saved;
  if (const char* p = getenv("PATH")) saved = p;
  ASSERT_EQ(setenv("PATH", dir.path().c_str(), 1), 0);
  bool found = localBranchExists(core::Context::Background(), repo, "quillmar/calm-cabin");
  if (saved) setenv("PATH", saved->c_str(), 1);
  else unsetenv("PATH");
  EXPECT_FALSE(found);
}
