// The few Unicode facts file search needs, from tables generated out of the
// Unicode Character Database (scripts/gen-unicode-tables.py), so that no
// answer depends on the C library's locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::workspace::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character of UTF-8 at s[i]: the code point and its length in
// bytes. An invalid or incomplete sequence is one byte giving U+FFFD
// (surrogates and overlong forms are invalid).
struct Decoded {
  char32_t cp;
  size_t len;
};
Decoded DecodeUTF8(std::string_view s, size_t i);
// Appends the UTF-8 form of cp.
void AppendUTF8(std::string& out, char32_t cp);

// Simple case folding (one code point to one code point).
char32_t Fold(char32_t cp);
// Simple lower-case mapping.
char32_t Lower(char32_t cp);
// General category C: control, format, surrogate, private use, unassigned.
bool IsOther(char32_t cp);
// The White_Space property.
bool IsWhiteSpace(char32_t cp);

// The text with every character folded (or lower-cased); invalid bytes are
// kept as they are, so the result has as many characters as the input.
std::string FoldString(std::string_view s);
std::string LowerString(std::string_view s);
// Characters (code points, invalid bytes counting one each).
size_t CountChars(std::string_view s);

}  // namespace quillmar::workspace::unicode
