/*
 * Checks the conversions between file paths, document URIs and general URLs. ParseDocumentURI and
 * reading from JSON bring a URI into canonical form, while a DocumentURI built directly from text
 * is taken as it stands, so Path has to cope with both. URIFromPath goes the other way, and its
 * results are fed back through Path and the parser to show that the three agree. The last test
 * covers the URL parser, formatter and unescaping on their own.
 */
#include "lsp/uri.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/tasks.h"
#include "lsp/lsptypes.h"
#include "lsp/protocol.h"
#include "lsp/url.h"

using namespace quillmar;
using namespace quillmar::lsp;

namespace {

// Gives "" when getcwd fails, which includes a directory whose path does not fit the 4096 bytes.
// The caller has to check for that.
std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

}  // namespace

// The text after the scheme is decoded first and then escaped afresh, so different spellings of
// one path meet: C%3A, C: and c%3a become c:. The scheme must be exactly "file" in lower case, but
// an empty text passes and stays empty. Characters such as # and ? become part of the path, not a
// fragment or query.
TEST(LspURI, ParseDocumentURI) {
  struct {
    const char* in;
    const char* want;       // canonical form
    const char* wantError;  // prefix of the failure text
  } cases[] = {
      {"", "", nullptr},
      {"file:///tmp/a.txt", "file:///tmp/a.txt", nullptr},
      {"file://tmp/a.txt", "file:///tmp/a.txt", nullptr},  // two slashes: the authority is a path segment
      {"file:///C%3A/x", "file:///c:/x", nullptr},
      {"file:///C:/x", "file:///c:/x", nullptr},
      {"file:///c%3a/x", "file:///c:/x", nullptr},
      {"file:///a%2Fb", "file:///a/b", nullptr},
      {"file:///a#b?c", "file:///a%23b%3Fc", nullptr},
      {"file:///a b/c+d", "file:///a%20b/c+d", nullptr},  // "+" stays "+"
      {"file:///a%2bb", "file:///a+b", nullptr},
      {"file:///100%25", "file:///100%25", nullptr},
      {"file:///%C3%A9t%C3%A9", "file:///%C3%A9t%C3%A9", nullptr},
      {"file:///\xC3\xA9t\xC3\xA9", "file:///%C3%A9t%C3%A9", nullptr},  // raw UTF-8 is escaped
      {"file:///$&,;=@:~-_.", "file:///$&,;=@:~-_.", nullptr},
      {"file:///%C0:/x", "file:///%C3%A0:/x", nullptr},  // Latin-1 drive letter, lower-cased into UTF-8
      {"file:///%D7:/x", "file:///%D7:/x", nullptr},     // the multiplication sign is not a letter
      {"file:///C:", "file:///C:", nullptr},             // too short for a drive path
      {"file://", "file:///", nullptr},
      {"FILE:///x", nullptr, "DocumentURI scheme is not 'file': FILE:///x"},
      {"untitled:Untitled-1", nullptr, "DocumentURI scheme is not 'file': untitled:Untitled-1"},
      {"/tmp/a.txt", nullptr, "DocumentURI scheme is not 'file': /tmp/a.txt"},
      {"file:///a%zz", nullptr, "invalid URL escape \"%zz\""},
      {"file:///a%2", nullptr, "invalid URL escape \"%2\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDocumentURI(c.in);
    // Rows with a wantError have a null want, so the two branches must not be mixed.
    if (c.wantError) {
      ASSERT_FALSE(got) << c.in << " gave " << got->str();
      EXPECT_EQ(got.error().text(), c.wantError) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(got->str(), c.want) << c.in;
      // The canonical form is a fixed point.
      EXPECT_EQ(ParseDocumentURI(got->str())->str(), got->str()) << c.in;
    }
  }
}

TEST(LspURI, Path) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"file:///Users/me/a.txt", "/Users/me/a.txt"},
      {"file:///Users/me/a%20b.txt", "/Users/me/a b.txt"},
      {"file:///a%25b", "/a%b"},
      {"file:///a+b", "/a+b"},
      {"file:///%C3%A9", "/\xC3\xA9"},
      {"file:///\xC3\xA9", "/\xC3\xA9"},
      {"file:///c:/x", "c:/x"},
      {"file:///C:/x", "c:/x"},
      {"file:///C%3A/x", "c:/x"},
      {"file://host/share/a.txt", "\\\\host\\share\\a.txt"},
      {"file:///tmp/a?x=1", "/tmp/a"},
      {"file:a.txt", ""},
      {"file://host", ""},
      {"FILE:///tmp/x", "/tmp/x"},
  };
  for (const auto& c : cases) {
    auto got = DocumentURI(c.in).TryPath();
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
    // Path must agree with TryPath wherever the latter succeeds; the next test covers how they
    // differ on failure.
    EXPECT_EQ(DocumentURI(c.in).Path(), c.want) << c.in;
  }
}

// TryPath returns the error, whereas Path throws core::ErrorPanic carrying the same text. Code
// that cannot rule out another scheme, such as untitled, has to use TryPath or catch the
// exception.
TEST(LspURI, PathOfAnotherSchemeIsAFault) {
  struct {
    const char* in;
    // In the last row the input holds the byte 0x01 itself, while this raw string holds a
    // backslash followed by x01, because the message quotes the URI with escapes.
    const char* want;
  } cases[] = {
      {"untitled:Untitled-1", R"(only file URIs are supported, got "untitled" from "untitled:Untitled-1")"},
      {"/tmp/a", R"(only file URIs are supported, got "" from "/tmp/a")"},
      {"https://x.example/a", R"(only file URIs are supported, got "https" from "https://x.example/a")"},
      {"file:///a%zz", R"(parse "file:///a%zz": invalid URL escape "%zz")"},
      {"file:///a\x01", R"(parse "file:///a\x01": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    DocumentURI uri(c.in);
    auto got = uri.TryPath();
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), c.want) << c.in;
    try {
      uri.Path();
      // Reached only when Path returns normally. It records the failure without leaving the loop,
      // so later rows still run.
      ADD_FAILURE() << c.in << ": no fault";
    } catch (const core::ErrorPanic& p) {
      EXPECT_EQ(p.error().text(), c.want) << c.in;
    }
  }
}

// Paths are cleaned before they are escaped: /tmp/../Users/me/ loses its dots and its final slash.
// A relative path is joined to the working directory, but C:/x counts as absolute and just has its
// letter lower-cased. # and ? are escaped as %23 and %3F, otherwise the way back would cut the
// path there.
TEST(LspURI, URIFromPathAndBack) {
  // The relative rows depend on where the test runs. The expected URI passes the directory through
  // EscapePath, since it may contain a space or another character that needs escaping.
  std::string cwd = Cwd();
  ASSERT_FALSE(cwd.empty());
  struct {
    std::string path;
    std::string want;      // the URI
    std::string wantPath;  // Path of the URI
  } cases[] = {
      {"", "", ""},
      {"/tmp/../Users/me/", "file:///Users/me", "/Users/me"},
      {"/a b/c#d", "file:///a%20b/c%23d", "/a b/c#d"},
      {"/100%/x?y", "file:///100%25/x%3Fy", "/100%/x?y"},
      {"/\xC3\xA9t\xC3\xA9/\xE6\x97\xA5", "file:///%C3%A9t%C3%A9/%E6%97%A5", "/\xC3\xA9t\xC3\xA9/\xE6\x97\xA5"},
      {"/a+b/c:d@e", "file:///a+b/c:d@e", "/a+b/c:d@e"},
      {"C:/x", "file:///c:/x", "c:/x"},
      {"c:/Program Files/x", "file:///c:/Program%20Files/x", "c:/Program Files/x"},
      {"C:\\x\\y", "file:///c:%5Cx%5Cy", "c:\\x\\y"},  // backslashes are not converted
      {"rel/a.txt", "file://" + EscapePath(cwd) + "/rel/a.txt", cwd + "/rel/a.txt"},
      {"./x/../y", "file://" + EscapePath(cwd) + "/y", cwd + "/y"},
  };
  for (const auto& c : cases) {
    DocumentURI uri = URIFromPath(c.path);
    EXPECT_EQ(uri.str(), c.want) << c.path;
    EXPECT_EQ(uri.Path(), c.wantPath) << c.path;
    // The same file read back from JSON keeps the same text.
    auto parsed = ParseDocumentURI(uri.str());
    ASSERT_TRUE(parsed) << c.path;
    EXPECT_EQ(*parsed, uri) << c.path;
  }
}

TEST(LspURI, ReadFromJsonInCanonicalForm) {
  struct {
    const char* json;
    const char* wantURI;
    const char* wantError;
  } cases[] = {
      {R"({"textDocument":{"uri":"file://tmp/A%3a.txt"}})", "file:///tmp/A:.txt", nullptr},
      {R"({"textDocument":{"uri":"file:///C%3A/x y"}})", "file:///c:/x%20y", nullptr},
      {R"({"textDocument":{"uri":""}})", "", nullptr},
      {R"({"textDocument":{"uri":"untitled:Untitled-1"}})", nullptr,
       "DocumentURI scheme is not 'file': untitled:Untitled-1"},
      {R"({"textDocument":{"uri":"file:///%"}})", nullptr, "invalid URL escape \"%\""},
      {R"({"textDocument":{"uri":5}})", nullptr,
       "json: cannot unmarshal number into Go struct field TextDocumentIdentifier.textDocument.uri of type "
       "protocol.DocumentURI"},
  };
  for (const auto& c : cases) {
    DidCloseTextDocumentParams p;
    auto s = core::FromJson(core::Json::parse(c.json), p);
    if (c.wantError) {
      ASSERT_FALSE(s) << c.json;
      EXPECT_EQ(s.error().text(), c.wantError) << c.json;
    } else {
      ASSERT_TRUE(s) << c.json << ": " << s.error().text();
      EXPECT_EQ(p.textDocument.uri.str(), c.wantURI) << c.json;
    }
  }
  // Every URI of a record is checked, the rename's new name included.
  RenameFilesParams r;
  // oldUri is valid here, so the failure can come only from newUri, and the text below names it.
  auto s = core::FromJson(core::Json::parse(R"({"files":[{"oldUri":"file:///a","newUri":"untitled:b"}]})"), r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "DocumentURI scheme is not 'file': untitled:b");
  // A workspace folder's URI is plain text.
  DidChangeWorkspaceFoldersParams w;
  // The same untitled scheme that fails above is accepted here, and removed may be missing from
  // the event.
  ASSERT_TRUE(core::FromJson(core::Json::parse(R"({"event":{"added":[{"uri":"untitled:X","name":"x"}]}})"), w));
  EXPECT_EQ(w.event.added.at(0).uri, "untitled:X");
}

// The scheme is lower-cased, but the host keeps its case and its port, and loses the user name
// before the @. The path is decoded, so %2F becomes a slash, while the query stays raw. Without a
// slash after the scheme the rest is opaque and the path stays empty.
TEST(LspURL, Parse) {
  struct {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* opaque;
  } cases[] = {
      {"file:///a%20b?q=1#frag", "file", "", "/a b", "q=1", ""},
      {"HTTPS://user@Host:8080/x%2Fy", "https", "Host:8080", "/x/y", "", ""},
      {"untitled:Untitled-1", "untitled", "", "", "", "Untitled-1"},
      {"/abs/path", "", "", "/abs/path", "", ""},
      {"file://host", "file", "host", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.query) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
  }
  struct {
    const char* in;
    const char* want;
  } bad[] = {
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"file://ho st/x", R"(parse "file://ho st/x": invalid character " " in host name)"},
      {"http://h:port/x", R"(parse "http://h:port/x": invalid port ":port" after host)"},
      {"a:b/../c:d", ""},  // an opaque URI, not a failure
  };
  for (const auto& c : bad) {
    auto u = ParseURL(c.in);
    // An empty want marks an input that must parse, not one that fails with an empty text.
    if (*c.want == 0) {
      EXPECT_TRUE(u) << c.in;
      continue;
    }
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().text(), c.want) << c.in;
  }
  // The host is empty, so the path's own slash follows the two of the scheme and makes three.
  EXPECT_EQ(FormatURL("file", "/a b/\xC3\xA9"), "file:///a%20b/%C3%A9");
  // Unlike the decoding of form data, + is kept and not turned into a space.
  EXPECT_EQ(*PathUnescape("a%2Fb+c%41"), "a/b+cA");
}
