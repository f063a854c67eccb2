/*
 * Decodes and encodes UTF-8, maps text one code point at a time, and tells whether a code point
 * belongs to a class. Strings go through MapString, which decodes each character, applies Fold or
 * Lower and encodes the result. ASCII is settled by plain comparisons; the rest goes to binary
 * searches over the included tables, which therefore must be sorted, the ranges without overlaps.
 */
#include "workspace/unicode.h"

#include <algorithm>

namespace quillmar::workspace::unicode {

namespace {
struct CodePointMap {
  char32_t from;
  char32_t to;
};
struct CodePointRange {
  char32_t lo;
  char32_t hi;
};
#include "workspace/unicode_tables.inc"

template <size_t N>
char32_t Map(const CodePointMap (&table)[N], char32_t cp) {
  auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                             [](const CodePointMap& m, char32_t c) { return m.from < c; });
  // lower_bound gives the first entry not below cp, which may be a neighbour, so its key is
  // checked. A code point without an entry maps to itself.
  return it != std::end(table) && it->from == cp ? it->to : cp;
}

template <size_t N>
bool InRanges(const CodePointRange (&table)[N], char32_t cp) {
  // Finds the first range starting after cp; only the one before it can hold cp. With ranges 10-20
  // and 30-40, cp 25 stops at 30, steps back to 10-20 and fails the test of hi.
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CodePointRange& r) { return c < r.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return cp >= it->lo && cp <= it->hi;
}

template <class F>
std::string MapString(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(f(b)));
      ++i;
      continue;
    }
    Decoded d = DecodeUTF8(s, i);
    // A real U+FFFD in the text decodes with length 3, so length 1 marks an invalid byte.
    if (d.cp == kReplacement && d.len == 1) out.push_back(s[i]);
    else AppendUTF8(out, f(d.cp));
    i += d.len;
  }
  return out;
}
}  // namespace

Decoded DecodeUTF8(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = at(i);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1, cp = b0 & 0x1F, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF) need = 2, cp = b0 & 0x0F, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4) need = 3, cp = b0 & 0x07, min = 0x10000;
  else return {kReplacement, 1};
  // need counts the bytes after the lead, so i + need is the last index read: a three-byte form at
  // 0 in a text of 2 bytes gives 2 >= 2 and is incomplete.
  if (i + need >= s.size()) return {kReplacement, 1};
  for (size_t k = 1; k <= need; ++k) {
    unsigned char b = at(i + k);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms that the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, need + 1};
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t Fold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return Map(kFoldTable, cp);
}

char32_t Lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return Map(kLowerTable, cp);
}

bool IsOther(char32_t cp) {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  return InRanges(kOtherTable, cp);
}
bool IsWhiteSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return InRanges(kWhiteSpaceTable, cp);
}

std::string FoldString(std::string_view s) { return MapString(s, Fold); }
std::string LowerString(std::string_view s) { return MapString(s, Lower); }

size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) ++i;
    else i += DecodeUTF8(s, i).len;
  }
  return n;
}

}  // namespace quillmar::workspace::unicode
