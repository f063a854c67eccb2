// The YAML form of the API description, written the way people write YAML:
// block mappings and sequences indented by two spaces, keys and scalars plain
// wherever a reader gives back the same text, quotes only around a string
// that would read as another type or that plain YAML cannot hold.
//
// "Reads as another type" is judged for both YAML 1.2 (core schema) and
// YAML 1.1 readers, since tools of both kinds read the document: "200",
// "true", "no", "~", "1e3", "0x1F", "12:30" and "2001-12-14" are quoted.
#include <re2/re2.h>

#include <cstdint>
#include <string_view>

#include "api/openapi.h"

namespace quillmar::api {

namespace {

// Null, the booleans of both versions, and YAML 1.1's merge and value keys.
bool IsReservedWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "",    "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "y",   "Y",  "yes", "Yes",
      "YES", "n", "N",    "no",   "No",   "NO",   "on",   "On",   "ON",    "off",   "Off",   "OFF", "<<", "=",
  };
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

// Integers, floats and timestamps of either YAML version.
bool ReadsAsNumberOrDate(std::string_view s) {
  if (s.empty()) return false;
  char c = s[0];
  if (!(c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9'))) return false;
  static const RE2 kPatterns(
      // YAML 1.2 integers and floats.
      "[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      // YAML 1.1: underscores, binary, base 60, and floats with a dot.
      "|[-+]?0b[01_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      // YAML 1.1 timestamps, with or without a time.
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \t].*)?");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), kPatterns);
}

// Characters plain or single-quoted YAML cannot carry: C0 controls (tab and
// line breaks included), DEL, C1 controls, the line and paragraph
// separators, the byte order mark and bytes that are not UTF-8. Returns the
// length of the sequence at s[i] and whether it is printable.
struct CodePoint {
  size_t len;
  uint32_t value;  // 0xFFFD for a byte that is not UTF-8
  bool printable;
};

CodePoint ReadCodePoint(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, b, b >= 0x20 && b != 0x7F};
  size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (len == 0) return {1, 0xFFFD, false};
  // The second byte's range excludes overlong forms, surrogates and values
  // beyond Unicode. A sequence cut short is one U+FFFD, as the JSON form
  // writes it.
  unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  uint32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {k, 0xFFFD, false};
    auto cb = static_cast<unsigned char>(s[i + k]);
    if (cb < lo || cb > hi) return {k, 0xFFFD, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (cb & 0x3F);
  }
  bool printable = !(cp >= 0x80 && cp <= 0x9F) && cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF;
  return {len, cp, printable};
}

bool AllPrintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto cp = ReadCodePoint(s, i);
    if (!cp.printable) return false;
    i += cp.len;
  }
  return true;
}

// Whether s, all printable, can stand as a plain scalar in block context
// and read back as the same text.
bool PlainSyntaxAllows(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  // Indicators cannot start a plain scalar; "-x" can (not "- x" or "-").
  if (std::string_view("?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  if (s.front() == '-' && (s.size() == 1 || s[1] == ' ')) return false;
  // Document markers at the start of a line.
  if (s.rfind("---", 0) == 0 || s.rfind("...", 0) == 0) return false;
  // ": " and a final ":" end a key; " #" starts a comment.
  if (s.back() == ':' || s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  return true;
}

std::string DoubleQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto cp = ReadCodePoint(s, i);
    if (cp.printable) {
      if (s[i] == '"' || s[i] == '\\') out += '\\';
      out.append(s.substr(i, cp.len));
    } else if (cp.value == '\n') {
      out += "\\n";
    } else if (cp.value == '\t') {
      out += "\\t";
    } else if (cp.value == '\r') {
      out += "\\r";
    } else if (cp.value < 0x100) {
      out += "\\x";
      out += kHex[cp.value >> 4];
      out += kHex[cp.value & 0xF];
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp.value >> shift) & 0xF];
    }
    i += cp.len;
  }
  out += '"';
  return out;
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// A text as a key or a scalar: plain when it reads back as the same text,
// single-quoted when only the type or the syntax is in the way, and
// double-quoted with escapes when it holds characters that need them.
std::string TextScalar(std::string_view s) {
  if (!AllPrintable(s)) return DoubleQuoted(s);
  if (IsReservedWord(s) || ReadsAsNumberOrDate(s) || !PlainSyntaxAllows(s)) return SingleQuoted(s);
  return std::string(s);
}

std::string NumberScalar(const Json& v) {
  std::string text = core::DumpJson(v);
  // YAML 1.1 reads an exponent without a dot as text: 1e+30 is 1.0e+30.
  if (v.is_number_float() && text.find('.') == std::string::npos) {
    if (auto e = text.find_first_of("eE"); e != std::string::npos) text.insert(e, ".0");
  }
  return text;
}

std::string Scalar(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return TextScalar(v.get_ref<const std::string&>());
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::object: return "{}";
    case Json::value_t::array: return "[]";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return NumberScalar(v);
    default: return "null";
  }
}

bool IsBlock(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void WriteBlock(std::string& out, const Json& v, size_t indent);

// What follows "key:" or "-": a scalar (or an empty collection) on the same
// line; a mapping inside a sequence starts on the dash's line ("- a: 1");
// other collections start on the next line, indented.
void WriteChild(std::string& out, const Json& v, size_t indent, bool inSequence) {
  if (!IsBlock(v)) {
    out += ' ';
    out += Scalar(v);
    out += '\n';
    return;
  }
  if (inSequence) {
    out += ' ';
  } else {
    out += '\n';
    out.append(indent, ' ');
  }
  WriteBlock(out, v, indent);
}

// A non-empty mapping or sequence whose first line starts at the current
// position; its other lines are indented by indent spaces.
void WriteBlock(std::string& out, const Json& v, size_t indent) {
  bool first = true;
  auto startLine = [&] {
    if (!first) out.append(indent, ' ');
    first = false;
  };
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      startLine();
      out += TextScalar(k);
      out += ':';
      WriteChild(out, e, indent + 2, false);
    }
    return;
  }
  for (const auto& e : v) {
    startLine();
    out += '-';
    WriteChild(out, e, indent + 2, true);
  }
}

}  // namespace

std::string ToYaml(const Json& v) {
  std::string out;
  if (IsBlock(v)) WriteBlock(out, v, 0);
  else out = Scalar(v) + "\n";
  return out;
}

}  // namespace quillmar::api
