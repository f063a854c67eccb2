// A small URL reader and writer, enough for document URIs: parse an absolute
// URI into its parts, percent-decode a path, and write a URI from a scheme and
// a path with the path percent-escaped.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::lsp {

struct URL {
  std::string scheme;         // lower-cased; empty when the text has none
  std::string opaque;         // the rest of "scheme:rest" when rest does not begin with "/"
  bool hasAuthority = false;  // "//" followed the scheme
  std::string user;           // user information before "@", percent-decoded
  std::string host;           // percent-decoded
  std::string path;           // percent-decoded
  std::string rawQuery;       // after "?", as written
  std::string fragment;       // after "#", percent-decoded
};

// Parses raw as a URI reference: "scheme:", then "//authority" when present,
// the path up to "?" or "#", the query and the fragment. Failures read
// `parse "<raw>": <reason>`.
core::Result<URL> ParseURL(std::string_view raw);

// Percent-decodes a path segment: "%" must be followed by two hexadecimal
// digits (`invalid URL escape "%zz"` otherwise); "+" stays "+"; an escaped
// slash becomes a slash.
core::Result<std::string> PathUnescape(std::string_view s);

// Escapes a path for a URL: ASCII letters, digits and - _ . ~ $ & + , / : ; = @
// stay; every other byte becomes "%" and two upper-case hexadecimal digits.
std::string EscapePath(std::string_view path);

// "scheme:" then, for a non-empty path, "//" and the escaped path.
std::string FormatURL(std::string_view scheme, std::string_view path);

}  // namespace quillmar::lsp
