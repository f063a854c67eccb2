// The JSON value type of the program. Objects keep their keys in insertion
// order, so records encode their keys in declared order.
//
// Reading and writing JSON that crosses the process boundary goes through the
// two functions below rather than nlohmann's parse and dump:
// - DecodeJson reads text as a forgiving peer would: invalid UTF-8 and lone
//   surrogate escapes inside strings become U+FFFD, a number too large for a
//   double becomes an infinity (which fails only a field decoded as a number),
//   and nesting is limited while parsing, so no value deeper than the limit is
//   ever built (copying, comparing and writing values recurse).
// - DumpJson writes invalid UTF-8 in strings as U+FFFD instead of failing.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmar::core {
using Json = nlohmann::ordered_json;

// The deepest nesting (objects and arrays) a decoded text may have.
inline constexpr size_t kMaxJsonDepth = 10000;

struct JsonDecodeOptions {
  size_t maxDepth = kMaxJsonDepth;
  // For a top-level object: members whose value alone may be refused for
  // nesting too deep. Such a member is checked for syntax, left out of the
  // decoded object and named in JsonDecoded::tooDeep; the rest of the text
  // still decodes. Any other excess fails the whole text.
  std::function<bool(std::string_view key)> mayRefuseMember;
  // Reads only the first value, as a stream reader does: whatever follows it
  // is left unread.
  bool firstValueOnly = false;
};

struct JsonDecoded {
  bool ok = false;
  std::string error;       // when !ok
  size_t errorOffset = 0;  // when !ok: the byte of the text the reader stopped at
  Json value;
  std::vector<std::string> tooDeep;  // members refused for their nesting
};

// Decodes one JSON text (whitespace around it allowed). Failures read as Go's
// decoder words them ("invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input", "exceeded max depth"). ParseJson
// (core/record.h) is the same with a Result.
JsonDecoded DecodeJsonText(std::string_view text, const JsonDecodeOptions& opts = {});

// Writes v as compact JSON (indent >= 0: pretty, with that many spaces per
// level). Invalid UTF-8 in strings is written as U+FFFD; numbers that are not
// finite are written as null.
std::string DumpJson(const Json& v, int indent = -1);
// Appends v as compact JSON to out, written as DumpJson writes it.
void AppendJson(const Json& v, std::string& out);
// Appends the JSON text of the string s: the bytes DumpJson(Json(s)) gives,
// without copying s into a value first.
void AppendJsonString(std::string_view s, std::string& out);

// A value that the writers (AppendJson, DumpJson without indent) write as
// text, byte for byte: an agent's update forwarded without building its tree.
// Give it only text for which IsEncoderForm holds, so that what is written is
// what writing the decoded value would give. It is honoured as the written
// value itself or up to kEncodedJsonDepth levels inside it (a message's params
// inside an envelope); deeper, and for every other reader, it is a binary
// value that no decoded text ever holds.
inline constexpr int kEncodedJsonDepth = 2;
Json EncodedJson(std::string_view text);
bool IsEncodedJson(const Json& v);

// Whether text is exactly what AppendJson writes for the value DecodeJsonText
// reads from it: no whitespace, strings in valid UTF-8 with only the escapes
// the writer uses, integers of at most 18 digits (no "-0", no fraction or
// exponent), no repeated key in an object, at most 64 levels of nesting and
// 64 members per object. Anything else, written differently or not, fails.
bool IsEncoderForm(std::string_view text);

// Whether a decoded number was out of the range of a double.
inline bool IsOutOfRangeNumber(const Json& v) { return v.is_number_float() && !std::isfinite(v.get<double>()); }

}  // namespace quillmar::core
