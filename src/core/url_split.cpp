/*
 * Scans once from the left for a scheme, then searches only what follows it for the query, so a
 * text without a scheme still has its query split off.
 */
#include "core/url_split.h"

namespace quillmar::core {

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<URLSplit> SplitSchemeAndQuery(std::string_view text) {
  URLSplit out;
  out.rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsLetter(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign in front rules out a scheme, as in "1a:b", and the text stays in rest.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      out.scheme.reserve(i);
      for (char ch : text.substr(0, i)) out.scheme.push_back(Lower(ch));
      out.rest = text.substr(i + 1);
    }
    break;
  }
  if (auto q = out.rest.find('?'); q != std::string_view::npos) {
    out.rawQuery = std::string(out.rest.substr(q + 1));
    out.rest = out.rest.substr(0, q);
  }
  return out;
}

}  // namespace quillmar::core
