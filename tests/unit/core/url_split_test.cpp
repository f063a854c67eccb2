#include "core/url_split.h"

#include <gtest/gtest.h>

using quillmar::core::SplitSchemeAndQuery;

namespace {

TEST(URLSplit, SchemeThenQuery) {
  struct {
    const char* in;
    const char* scheme;
    const char* rest;
    const char* query;
  } cases[] = {
      {"HTTPS://Host/p?q=1", "https", "//Host/p", "q=1"},
      {"git+ssh://h/r", "git+ssh", "//h/r", ""},
      {"untitled:Untitled-1", "untitled", "Untitled-1", ""},
      {"a:?", "a", "", ""},
      {"/abs?x?y", "", "/abs", "x?y"},       // the query starts at the first "?"
      {"1a:b", "", "1a:b", ""},              // a scheme starts with a letter
      {"a?b:c", "", "a", "b:c"},             // "?" ends the scan before ":"
      {"a_b:c", "", "a_b:c", ""},            // "_" is no scheme character
      {"\xC3\xA9:x", "", "\xC3\xA9:x", ""},  // letters are ASCII only
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto s = SplitSchemeAndQuery(c.in);
    ASSERT_TRUE(s) << c.in << ": " << s.error().text();
    EXPECT_EQ(s->scheme, c.scheme) << c.in;
    EXPECT_EQ(s->rest, c.rest) << c.in;
    EXPECT_EQ(s->rawQuery, c.query) << c.in;
  }
  for (const char* in : {":", ":x", "://h"}) {
    auto s = SplitSchemeAndQuery(in);
    ASSERT_FALSE(s) << in;
    EXPECT_EQ(s.error().text(), "missing protocol scheme") << in;
  }
}

}  // namespace
