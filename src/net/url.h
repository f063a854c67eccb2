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
// libcurl's text ("Bad hostname", "Bad scheme").
core::Result<URLParts> ParseURL(std::string_view text);

}  // namespace quillmar::net
