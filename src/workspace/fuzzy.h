// The fuzzy subsequence matcher of the file picker. A candidate is a hit
// when every character of the pattern occurs in it in order under simple
// Unicode case folding. Each hit reports one position per pattern character
// (in code points, ascending) and an integer score: bonuses for a match at
// the start, after "/", "_", "-", "." or a blank, or at a lower-to-upper
// change, and for adjacent matches; penalties for gaps and for unmatched
// leading characters. Hits are ranked by descending score; equal scores
// keep the candidates' order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quillmar::workspace::fuzzy {

// Candidates prepared for matching: each one's text and its folded form
// (the same number of characters). Folding once, when the list is built,
// keeps it out of every search.
class Candidates {
 public:
  virtual ~Candidates() = default;
  virtual size_t Size() const = 0;
  virtual std::string_view Text(size_t i) const = 0;
  virtual std::string_view Folded(size_t i) const = 0;
};

// A plain list of strings, folded on construction.
class StringCandidates : public Candidates {
 public:
  explicit StringCandidates(const std::vector<std::string>& texts);
  size_t Size() const override { return texts_.size(); }
  std::string_view Text(size_t i) const override { return texts_[i]; }
  std::string_view Folded(size_t i) const override { return folded_[i]; }

 private:
  const std::vector<std::string>& texts_;
  std::vector<std::string> folded_;
};

struct Hit {
  size_t index = 0;  // position in the candidate list
  int64_t score = 0;
  std::vector<int64_t> positions;
};

// Matches one candidate; false when it is not a hit.
bool MatchOne(std::string_view pattern, std::string_view text, Hit& out);

// The best `limit` hits in ranked order. Large lists are split across a few
// threads. Fails with the context's error when it ends meanwhile.
core::Result<std::vector<Hit>> Find(const core::Context& ctx, std::string_view pattern, const Candidates& cands,
                                    size_t limit);

}  // namespace quillmar::workspace::fuzzy
