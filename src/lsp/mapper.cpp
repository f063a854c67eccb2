/*
 * Turns a protocol position into a byte offset in two steps: the line picks an entry in the table
 * of line starts, then a walk along that line counts UTF-16 units until the column is reached. The
 * table is built on the first conversion and shared by later ones, while the text is decoded anew
 * on each walk. RangeOffsets runs the same conversion on both ends.
 */
#include "lsp/mapper.h"

#include <algorithm>

namespace quillmar::lsp {

namespace {

// Decodes one UTF-8 sequence at s[i] (s[i] >= 0x80). Returns the code point
// and its length, or -1 for an invalid sequence (a stray continuation byte,
// an overlong form, a surrogate, a value above U+10FFFF or a cut sequence).
std::pair<int32_t, size_t> DecodeRune(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned char c = b(0);
  // The k < left test comes first, so a sequence cut off by the end of the text is rejected before
  // its missing byte is read.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could encode only ASCII values, in overlong form. C3 A9
  // gives (3 << 6) | 0x29 = 0xE9, length 2.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {-1, 1};
    return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return {-1, 1};
    int32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {-1, 1};
    int32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

}  // namespace

const std::vector<size_t>& Mapper::Lines() const {
  std::call_once(once_, [this] {
    lines_.reserve(static_cast<size_t>(std::count(content_.begin(), content_.end(), '\n')) + 1);
    lines_.push_back(0);
    for (size_t i = 0; i < content_.size(); ++i) {
      if (content_[i] == '\n') lines_.push_back(i + 1);
    }
  });
  return lines_;
}

core::Result<size_t> Mapper::PositionOffset(const Position& p) const {
  const auto& lines = Lines();
  uint64_t n = lines.size();
  if (p.line > n) {
    return core::Fail("line number " + std::to_string(p.line) + " out of range 0-" + std::to_string(n));
  }
  if (p.line == n) {
    if (p.character == 0) return content_.size();
    return core::Fail("column is beyond end of file");
  }
  size_t pos = lines[p.line];
  uint64_t units = 0;
  // For U+1F600 followed by "b", column 1 gives offset 0, column 2 gives 4 and column 3 gives 5. A
  // column equal to the line's length is accepted, because the newline is tested only when another
  // unit is needed.
  while (units < p.character) {
    if (pos >= content_.size()) return core::Fail("column is beyond end of file");
    unsigned char c = static_cast<unsigned char>(content_[pos]);
    if (c == '\n') return core::Fail("column is beyond end of line");
    if (c < 0x80) {
      ++pos;
      ++units;
      continue;
    }
    auto [r, size] = DecodeRune(content_, pos);
    if (r < 0) return core::Fail("buffer contains invalid UTF-8 text");
    if (r >= 0x10000) {
      // The column falls between the two halves of a surrogate pair.
      if (units + 1 == p.character) return pos;
      units += 2;
    } else {
      units += 1;
    }
    pos += size;
  }
  return pos;
}

core::Result<std::pair<size_t, size_t>> Mapper::RangeOffsets(const Range& r) const {
  auto start = PositionOffset(r.start);
  if (!start) return core::Fail(start.error());
  auto end = PositionOffset(r.end);
  if (!end) return core::Fail(end.error());
  return std::make_pair(*start, *end);
}

}  // namespace quillmar::lsp
