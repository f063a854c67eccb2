/*
 * Runs tables of URL texts through ParseURLReference and ParseRequestURI. One table compares the
 * parts of parsed references, the other the exact error text of rejected input. Each check carries
 * the input, so a failure names its row.
 */
#include "mcp/urls.h"

#include <gtest/gtest.h>

using namespace quillmar::mcp;

namespace {

// Only the scheme is expected in lower case; the host keeps its capitals and port, and the path
// keeps %20 undecoded. In "ab/c:d" the colon follows a slash, so it starts no scheme.
TEST(McpURLs, PartsOfAReference) {
  struct {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* opaque;
    const char* fragment;
  } cases[] = {
      {"HTTPS://Example.com:8443/a%20b?x=1#f", "https", "Example.com:8443", "/a%20b", "x=1", "", "f"},
      {"mailto:x@y?subject=1", "mailto", "", "", "subject=1", "x@y", ""},
      {"/p?q?r", "", "", "/p", "q?r", "", ""},
      {"//h/p", "", "h", "/p", "", "", ""},
      {"ab/c:d", "", "", "ab/c:d", "", "", ""},
  };
  for (const auto& c : cases) {
    // The assertion comes before u is dereferenced, and a failure ends the test, skipping later
    // rows.
    auto u = ParseURLReference(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.query) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
  }
}

TEST(McpURLs, FailuresQuoteTheWholeText) {
  struct {
    bool request;  // the strict reader for request targets
    const char* in;
    const char* want;
  } cases[] = {
      {false, ":x#f", R"(parse ":x#f": missing protocol scheme)"},
      {true, ":x", R"(parse ":x": missing protocol scheme)"},
      {false, "1c:d", R"(parse "1c:d": first path segment in URL cannot contain colon)"},
      {true, "a/b", R"(parse "a/b": invalid URI for request)"},
      {true, "", R"(parse "": empty url)"},
      {true, "http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {false, "http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    // The reader matters: "ab/c:d" passes as a reference above, while "a/b" fails as a request
    // target.
    auto u = c.request ? ParseRequestURI(c.in) : ParseURLReference(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().text(), c.want) << c.in;
  }
}

}  // namespace
