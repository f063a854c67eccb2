// A URL reader with the two forms the connectors area needs: the strict one
// for request targets (an absolute URL or an absolute path) and the lenient
// one for any URL reference. Failures read `parse "<raw>": <reason>`.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::mcp {

struct ParsedURL {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string opaque;  // "scheme:rest" where rest does not begin with "/"
  std::string host;    // host and port as written ("[::1]:8080")
  std::string path;    // as written, percent escapes checked
  std::string rawQuery;
  std::string fragment;

  // The host without its port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
};

// Strict: only an absolute URL or an absolute path.
core::Result<ParsedURL> ParseRequestURI(std::string_view raw);
// Lenient: any URL reference; the fragment is split off first.
core::Result<ParsedURL> ParseURLReference(std::string_view raw);

}  // namespace quillmar::mcp
