/*
 * Ranks texts by how well a pattern fits them as a subsequence, ignoring case, and reports which
 * characters matched. A search folds the pattern once, splits the candidates into chunks, keeps a
 * bounded heap of the best hits per chunk and merges the heaps at the end. Each chunk has its own
 * scratch memory, so threads share only data they read. Matching runs on folded text but bonuses
 * need the original, so the two must agree character by character. Positions count code points,
 * not bytes.
 */
#include "workspace/fuzzy.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>

#include "workspace/unicode.h"

namespace quillmar::workspace::fuzzy {

namespace {

constexpr int kMatch = 16;
constexpr int kBonusStart = 10;
constexpr int kBonusSlash = 10;
constexpr int kBonusSeparator = 8;
constexpr int kBonusCamel = 7;
constexpr int kBonusAdjacent = 8;
// The first skipped character between two matches costs 3 and each further one costs 1, so a gap
// of three costs 5.
constexpr int kGapStart = 3;
constexpr int kGapExtension = 1;
// Characters before the first match cost 1 each, up to this cap.
constexpr int kMaxLeadingPenalty = 10;
// Marks an unreachable cell. It lies far below any real score, yet far enough from the minimum
// that subtracting penalties cannot overflow.
constexpr int kNone = std::numeric_limits<int>::min() / 4;
// Past this many cells the alignment is taken greedily instead.
constexpr size_t kMaxCells = size_t(1) << 20;
// Lists at least this long are split across threads.
constexpr size_t kParallelThreshold = 16384;
constexpr unsigned kMaxThreads = 8;

bool IsSeparator(char32_t c) { return c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t'; }

// Only the first rule that applies counts, so the "B" of "foo_Bar" earns 8 for the separator and
// nothing for its case. It needs the unfolded text, as folding removes the case change.
int Bonus(const std::u32string& orig, size_t j) {
  if (j == 0) return kBonusStart;
  char32_t prev = orig[j - 1], cur = orig[j];
  if (prev == '/') return kBonusSlash;
  if (IsSeparator(prev)) return kBonusSeparator;
  // A lower-to-upper change: the previous character is its own lower case
  // and a letter, the current one is not its own lower case.
  bool prevLower =
      unicode::Lower(prev) == prev && unicode::Fold(prev) == prev && ((prev >= 'a' && prev <= 'z') || prev >= 0x80);
  // In "fooBar" the "B" earns the bonus; in "v2Beta" it does not, because a digit is not a
  // lower-case letter.
  bool curUpper = unicode::Lower(cur) != cur;
  if (prevLower && curUpper) return kBonusCamel;
  return 0;
}

// Reused from one candidate to the next to avoid allocations. score and from are tables with one
// row per pattern character and one column per text character.
struct Scratch {
  std::u32string pattern, orig, folded;
  std::vector<int> score, from, bonus;
  std::vector<size_t> lo, hi;
};

void Decode(std::string_view s, std::u32string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
    } else {
      auto d = unicode::DecodeUTF8(s, i);
      out.push_back(d.cp);
      i += d.len;
    }
  }
}

// A plain byte subsequence test on the folded forms: necessary for a hit.
bool ByteSubsequence(std::string_view pat, std::string_view text) {
  // Cheaper than decoding, but not sufficient: the bytes of one character may be found spread over
  // several others, so Score tests again by character.
  size_t j = 0;
  for (char c : pat) {
    auto k = text.find(c, j);
    if (k == std::string_view::npos) return false;
    j = k + 1;
  }
  return true;
}

// Scores the folded pattern in sc.pattern against one candidate. Fills
// positions when wanted. False when it is not a hit.
bool Score(Scratch& sc, std::string_view text, std::string_view folded, int64_t& score,
           std::vector<int64_t>* positions) {
  Decode(folded, sc.folded);
  const auto& q = sc.pattern;
  const auto& f = sc.folded;
  size_t m = q.size(), n = f.size();
  if (m == 0 || m > n) return false;
  // Leftmost and rightmost feasible position of each pattern character.
  sc.lo.assign(m, 0);
  sc.hi.assign(m, 0);
  size_t j = 0;
  for (size_t i = 0; i < m; ++i, ++j) {
    while (j < n && f[j] != q[i]) ++j;
    if (j >= n) return false;
    sc.lo[i] = j;
  }
  j = n;
  for (size_t i = m; i-- > 0;) {
    // Needs no bounds check, since the forward pass has proved that a match exists. For "ab" in
    // "xaabb" lo is 1, 3 and hi is 2, 4.
    do --j;
    while (f[j] != q[i]);
    sc.hi[i] = j;
  }
  Decode(text, sc.orig);
  if (sc.orig.size() != n) sc.orig = f;  // cannot happen for folding of one to one
  sc.bonus.resize(n);
  for (size_t k = sc.lo[0]; k <= sc.hi[m - 1]; ++k) sc.bonus[k] = Bonus(sc.orig, k);

  // A pattern of 20 characters against 60,000 would need 1,200,000 cells. The greedy score uses
  // the same costs but may miss a better alignment further right.
  if (m * n > kMaxCells) {
    // Greedy: the leftmost positions.
    int64_t s = 0;
    for (size_t i = 0; i < m; ++i) {
      s += kMatch + sc.bonus[sc.lo[i]];
      if (i == 0) s -= std::min<int64_t>(sc.lo[0], kMaxLeadingPenalty);
      else if (sc.lo[i] == sc.lo[i - 1] + 1) s += kBonusAdjacent;
      else s -= kGapStart + kGapExtension * int64_t(sc.lo[i] - sc.lo[i - 1] - 2);
    }
    score = s;
    if (positions) positions->assign(sc.lo.begin(), sc.lo.end());
    return true;
  }

  // Cell (i, k) holds the best score that places pattern character i at text position k, and from
  // holds the position of the character before it. For "fb" in "foo_bar", "f" scores 16 + 10 = 26;
  // "b" adds 16 + 8 and loses 5 for the gap, giving 45.
  sc.score.assign(m * n, kNone);
  sc.from.assign(m * n, -1);
  for (size_t k = sc.lo[0]; k <= sc.hi[0]; ++k) {
    if (f[k] != q[0]) continue;
    sc.score[k] = kMatch + sc.bonus[k] - std::min<int>(static_cast<int>(k), kMaxLeadingPenalty);
  }
  for (size_t i = 1; i < m; ++i) {
    int* prev = &sc.score[(i - 1) * n];
    int* cur = &sc.score[i * n];
    int* from = &sc.from[i * n];
    int run = kNone;  // best prev[k] - gap penalty for k <= j - 2
    int runAt = -1;
    for (size_t k = sc.lo[i - 1] + 1; k <= sc.hi[i]; ++k) {
      // Must run at every position, matching or not, since each step widens the gap by one. That
      // is why the test that skips non-matching positions comes later.
      if (run != kNone) run -= kGapExtension;
      if (k >= 2 && k - 2 >= sc.lo[i - 1] && prev[k - 2] != kNone && prev[k - 2] - kGapStart > run) {
        run = prev[k - 2] - kGapStart;
        runAt = static_cast<int>(k - 2);
      }
      if (k < sc.lo[i] || f[k] != q[i]) continue;
      int best = kNone, at = -1;
      if (prev[k - 1] != kNone) best = prev[k - 1] + kBonusAdjacent, at = static_cast<int>(k - 1);
      // On a tie the adjacent placement stays.
      if (run != kNone && run > best) best = run, at = runAt;
      if (best == kNone) continue;
      cur[k] = best + kMatch + sc.bonus[k];
      from[k] = at;
    }
  }
  int best = kNone, at = -1;
  const int* last = &sc.score[(m - 1) * n];
  // The strict comparison keeps the earliest end position among equal scores.
  for (size_t k = sc.lo[m - 1]; k <= sc.hi[m - 1]; ++k)
    if (last[k] != kNone && last[k] > best) best = last[k], at = static_cast<int>(k);
  if (at < 0) return false;
  score = best;
  if (positions) {
    positions->assign(m, 0);
    // Walks back from the best final cell through from, filling the positions last to first.
    for (size_t i = m; i-- > 0;) {
      (*positions)[i] = at;
      at = sc.from[i * n + static_cast<size_t>(at)];
    }
  }
  return true;
}

// Better first: higher score, then earlier candidate.
bool Better(const Hit& a, const Hit& b) { return a.score != b.score ? a.score > b.score : a.index < b.index; }

// The best `limit` hits of candidates [begin, end).
core::Status Range(const core::Context& ctx, std::string_view foldedPattern, const Candidates& cands, size_t begin,
                   size_t end, size_t limit, std::vector<Hit>& heap) {
  Scratch sc;
  Decode(foldedPattern, sc.pattern);
  // heap: a max-heap on Better, so front() is the worst kept hit.
  for (size_t i = begin; i < end; ++i) {
    // Checks for cancellation once every 4096 candidates, which keeps its cost out of the inner
    // loop.
    if (((i - begin) & 4095) == 4095 && ctx.Done()) return core::Fail(ctx.Err());
    std::string_view folded = cands.Folded(i);
    if (!ByteSubsequence(foldedPattern, folded)) continue;
    int64_t s;
    if (!Score(sc, cands.Text(i), folded, s, nullptr)) continue;
    Hit h;
    h.index = i;
    h.score = s;
    if (heap.size() == limit) {
      // front() needs a non-empty heap, so limit must not be 0; Find returns early in that case.
      if (!Better(h, heap.front())) continue;
      std::pop_heap(heap.begin(), heap.end(), Better);
      heap.pop_back();
    }
    // Scored a second time to get the positions, which only candidates that enter the heap need.
    Score(sc, cands.Text(i), folded, h.score, &h.positions);
    heap.push_back(std::move(h));
    std::push_heap(heap.begin(), heap.end(), Better);
  }
  return {};
}

}  // namespace

StringCandidates::StringCandidates(const std::vector<std::string>& texts) : texts_(texts) {
  folded_.reserve(texts.size());
  for (const auto& t : texts) folded_.push_back(unicode::FoldString(t));
}

// On a miss, which includes an empty pattern, positions is left empty and the score is not set.
// The index is never touched.
bool MatchOne(std::string_view pattern, std::string_view text, Hit& out) {
  Scratch sc;
  std::string fp = unicode::FoldString(pattern);
  Decode(fp, sc.pattern);
  std::string ft = unicode::FoldString(text);
  out.positions.clear();
  return Score(sc, text, ft, out.score, &out.positions);
}

core::Result<std::vector<Hit>> Find(const core::Context& ctx, std::string_view pattern, const Candidates& cands,
                                    size_t limit) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  std::vector<Hit> out;
  // An empty pattern gives no hits, not all candidates.
  if (limit == 0 || pattern.empty()) return out;
  std::string fp = unicode::FoldString(pattern);
  size_t n = cands.Size();
  unsigned threads = 1;
  if (n >= kParallelThreshold) {
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // Gives each thread at least 8192 candidates: 20,000 make two threads, and 65,536 make eight
    // if the hardware has them.
    threads = static_cast<unsigned>(std::min<size_t>({hw, kMaxThreads, n / (kParallelThreshold / 2)}));
  }
  std::vector<std::vector<Hit>> heaps(threads);
  std::vector<core::Status> results(threads);
  std::vector<std::thread> workers;
  // Rounded up so that the chunks cover every candidate; the min calls below trim the last one.
  size_t chunk = (n + threads - 1) / threads;
  for (unsigned t = 1; t < threads; ++t) {
    size_t b = std::min(n, t * chunk), e = std::min(n, (t + 1) * chunk);
    try {
      workers.emplace_back([&, t, b, e] { results[t] = Range(ctx, fp, cands, b, e, limit, heaps[t]); });
    } catch (const std::system_error&) {
      // No thread to be had: this part runs here instead.
      results[t] = Range(ctx, fp, cands, b, e, limit, heaps[t]);
    }
  }
  results[0] = Range(ctx, fp, cands, 0, std::min(n, chunk), limit, heaps[0]);
  // The workers write into heaps and results, so neither may be read or destroyed before the
  // joins.
  for (auto& w : workers) w.join();
  for (auto& r : results)
    if (!r) return core::Fail(r.error());
  for (auto& h : heaps) out.insert(out.end(), std::make_move_iterator(h.begin()), std::make_move_iterator(h.end()));
  // Each heap may hold limit hits in heap order, so the merged list is sorted and then cut. Ties
  // fall back to the index, so the outcome does not depend on the number of threads.
  std::sort(out.begin(), out.end(), Better);
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace quillmar::workspace::fuzzy
