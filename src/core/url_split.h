// The first two steps of reading a URL reference, shared by the URL readers
// of documents and connectors: split off the scheme, then the query.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::core {

struct URLSplit {
  std::string scheme;     // lower-cased; empty when the text has none
  std::string_view rest;  // after the scheme and before the query; a view into the text
  std::string rawQuery;   // after the first "?" of the rest, as written
};

// A scheme is an ASCII letter, then ASCII letters, digits, "+", "-" or ".",
// then ":"; text without one is all rest. Fails with "missing protocol
// scheme" when the text begins with ":".
Result<URLSplit> SplitSchemeAndQuery(std::string_view text);

}  // namespace quillmar::core
