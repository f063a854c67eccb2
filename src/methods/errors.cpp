/*
 * Turns application errors into wire errors, finds them again inside wrapped errors, and builds
 * the enumeration schemas for error codes and entity kinds. JSONRPCError::ToError marks its wire
 * error as an application error, and FindApp searches an error and its causes for that mark on
 * behalf of both public lookups. The code names live in one table that text, validity and schema
 * all read. Decoding checks only the JSON type, so a decoded code or kind may still be invalid
 * until IsValid is asked. The NUL checks produce wire errors without the application mark.
 */
#include "methods/errors.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "core/record_impl.h"

// The three data records are members of JSONRPCErrorData, yet each is a type of its own and gets
// its own line, matching the extern lines that end the header.
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::EntityNotFoundData);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::UserConfigData);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::AgentInstallData);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::JSONRPCErrorData);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::JSONRPCError);

namespace quillmar::methods {

using core::Error;

// Built once, on first use, and returned by reference. The constants in the header are a separate
// list, so a new code has to be added in both places.
const std::map<std::string, int64_t>& QuillmarErrorCode::NameTable() {
  static const std::map<std::string, int64_t> t = {
      {"entity_not_found", 1404},    {"conflict", 1409},       {"entity_invalid", 1422},
      {"user_config_invalid", 1423}, {"internal_error", 1500}, {"agent_install_failed", 1502},
  };
  return t;
}

// The table is keyed by name, so finding a code means a scan: 1409 gives "conflict", while -32011
// matches nothing and gives "QuillmarErrorCode(-32011)".
std::string QuillmarErrorCode::String() const {
  for (const auto& [name, code] : NameTable())
    if (code == value) return name;
  return "QuillmarErrorCode(" + std::to_string(value) + ")";
}

bool QuillmarErrorCode::IsValid() const {
  for (const auto& [name, code] : NameTable())
    if (code == value) return true;
  return false;
}

Json QuillmarErrorCode::Schema() {
  std::map<std::string, Json> t;
  // Copied into a map of Json values because EnumSchema takes values of any JSON type; the entity
  // kinds pass strings.
  for (const auto& [name, code] : NameTable()) t[name] = code;
  return EnumSchema(t, "integer", "int64");
}

void QuillmarErrorCode::FromJson(const Json& in, core::DecodeContext& dc) {
  // A null leaves the value as it was, which is 0 for a fresh record. An integer outside the table
  // is accepted, so codes from elsewhere survive decoding.
  if (in.is_null()) return;
  if (!in.is_number_integer()) return dc.TypeError(in, JsonTypeName());
  value = in.get<int64_t>();
}

QUILLMAR_SENTINEL(ErrInvalidErrorEntityType, "not a valid ErrorEntityType")

core::Result<ErrorEntityType> ParseErrorEntityType(const std::string& text) {
  if (text == ErrorEntityType::SandboxDefinition) return ErrorEntityType{text};
  // The new text names the rejected input, while the sentinel stays as the wrapped cause, so
  // callers can test for it whatever the input was.
  return core::Fail(
      Error::WrapWithText(ErrInvalidErrorEntityType(), text + " is " + ErrInvalidErrorEntityType().text()));
}

bool ErrorEntityType::IsValid() const { return ParseErrorEntityType(value).has_value(); }

Json ErrorEntityType::Schema() { return EnumSchema({{SandboxDefinition, SandboxDefinition}}, "string", ""); }

void ErrorEntityType::FromJson(const Json& in, core::DecodeContext& dc) {
  if (in.is_null()) return;
  if (!in.is_string()) return dc.TypeError(in, JsonTypeName());
  // Any string is kept, including kinds that ParseErrorEntityType would refuse.
  value = in.get<std::string>();
}

core::Error JSONRPCError::ToError() const {
  core::WireError w;
  w.code = code.value;
  w.message = message;
  if (data) w.data = core::ToJson(*data);
  // FindApp skips wire errors without this mark, so IsErrorCode and FindApplicationError would not
  // see the error if it were unset.
  w.application = true;
  return Error::Wire(std::move(w));
}

namespace {
// Tests the error itself before its causes and descends into each cause fully before the next. A
// null wantCode accepts any code. An application error with a different code does not end the
// search: its causes are still examined.
std::optional<core::WireError> FindApp(const Error& err, int64_t* wantCode) {
  if (!err) return std::nullopt;
  if (const auto& w = err.wire(); w && w->application && (!wantCode || w->code == *wantCode)) return w;
  for (const auto& c : err.causes())
    if (auto f = FindApp(c, wantCode)) return f;
  return std::nullopt;
}
}  // namespace

bool IsErrorCode(const Error& err, int64_t code) { return FindApp(err, &code).has_value(); }

std::optional<core::WireError> FindApplicationError(const Error& err) { return FindApp(err, nullptr); }

std::string EnumName(const std::string& name) {
  // Split into words at separators (white space and punctuation, which
  // are dropped), before an upper-case letter that follows a
  // non-upper-case one, before the last capital of a run that is followed
  // by a lower-case letter, and around runs of characters that are neither
  // letters nor separators (digits and symbols such as "+" or "$", which
  // are kept). Bytes of non-ASCII characters count as letters without case.
  std::vector<std::string> words;
  std::string cur;
  // Empty words are never stored, so repeated or leading separators do no harm and the w[0] access
  // further down has a character to work on.
  auto flush = [&] {
    if (!cur.empty()) words.push_back(cur);
    cur.clear();
  };
  auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto isLower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  auto isAlpha = [](char c) {
    auto b = static_cast<unsigned char>(c);
    // The ctype functions need an unsigned char value, and bytes from 0x80 up are classed as
    // letters here before the locale is consulted.
    return b >= 0x80 || std::isalpha(b) != 0;
  };
  auto isSep = [](char c) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return false;
    if (std::isspace(b)) return true;
    return std::ispunct(b) && std::string_view("$+<=>^`|~").find(c) == std::string_view::npos;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (isSep(c)) {
      flush();
      continue;
    }
    if (!cur.empty()) {
      // The buffer is emptied at each separator, so p belongs to the same unbroken run as c.
      char p = cur.back();
      bool split = false;
      // In "HTTPServer" the S follows P and precedes a lower-case e, so the third case splits
      // before it, giving "HTTP" and "Server" and finally "HttpServer". In "v2" the first case
      // splits before the digit, giving "V2".
      if (isAlpha(c) != isAlpha(p)) split = true;
      else if (isUpper(c) && !isUpper(p)) split = true;
      else if (isUpper(c) && isUpper(p) && i + 1 < name.size() && isLower(name[i + 1])) split = true;
      if (split) flush();
    }
    cur += c;
  }
  flush();
  std::string out;
  for (auto w : words) {
    for (auto& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    out += w;
  }
  return out;
}

Json EnumSchema(const std::map<std::string, Json>& table, const std::string& type, const std::string& format) {
  std::vector<std::pair<std::string, Json>> pairs;
  for (const auto& [name, value] : table) pairs.emplace_back(EnumName(name), value);
  // The map is ordered by original name, but the schema is ordered by converted name. Sorting
  // whole pairs keeps each value at the same index as its name in the two arrays below.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json values = Json::array(), names = Json::array();
  for (const auto& [n, v] : pairs) {
    values.push_back(v);
    names.push_back(n);
  }
  Json s = Json::object();
  s["enum"] = std::move(values);
  s["x-enumNames"] = std::move(names);
  if (!type.empty()) s["type"] = type;
  // The entity kinds pass an empty format, which leaves the key out.
  if (!format.empty()) s["format"] = format;
  return s;
}

core::Status RefuseNUL(std::string_view field, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  // The final false keeps this from counting as an application error, so FindApplicationError does
  // not return it.
  core::WireError refused{-32602, std::string(field) + " must not contain NUL", {}, false};
  return core::Fail(core::Error::Wire(std::move(refused)));
}

core::Status RefuseNUL(std::string_view field, const std::vector<std::string>& texts) {
  // Stops at the first offending text; an empty list passes.
  for (const auto& t : texts) {
    if (auto s = RefuseNUL(field, t); !s) return s;
  }
  return {};
}

}  // namespace quillmar::methods
