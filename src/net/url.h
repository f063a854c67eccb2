// Absolute URLs as libcurl reads them. A URL parsed here and the URL text
// written back from the parse name the same host, so a check made on the
// parts holds for the request that sends the text.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::net {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // as written, percent-escapes decoded; IPv6 in brackets
  std::string port;    // empty when none is written
  std::string path;
  // The URL written back from the parse, without user information.
  std::string url;
};

// Parses an absolute URL of any scheme libcurl knows. Errors carry
// libcurl's text ("Bad hostname", "Bad scheme"). The common form of a web
// address ("https://host[:port]/path?query#fragment" in plain characters) is
// read without loading libcurl, with the parts libcurl gives it; any other
// text is read by ParseURLWithLibcurl.
core::Result<URLParts> ParseURL(std::string_view text);

// libcurl's own reading of text, loading libcurl when it is not yet loaded.
core::Result<URLParts> ParseURLWithLibcurl(std::string_view text);

}  // namespace quillmar::net
