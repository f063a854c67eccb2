// One table of URL texts and what each reader of the helper makes of them:
// document URIs, connector request targets, connector references and a model
// hub's base address. Each expectation lists the non-empty fields, or the
// error text.
//
// Where they differ: documents decode the path, user, host and fragment and
// check the user and host characters; connectors keep the text as written and
// check only escapes and the port; a request target must be absolute and keeps
// "#" as ordinary text; the hub reader takes any letter-led text before the
// first ":" as the scheme, has no opaque form and checks neither host nor port.
#include <gtest/gtest.h>

#include <string>

#include "lsp/url.h"
#include "mcp/urls.h"
#include "models/localinference/hub_url.h"
#include "models/localinference/localinference.h"

namespace {

using namespace quillmar;

// Collects fields as "key=value" joined by "|", the form the table's expectations use. Keys appear
// in the order of the Add calls, so reordering calls in the functions below changes the expected
// text of many rows. Values are not escaped: "query=x=1" holds a second "=", which does no harm
// because the result is compared whole and not split again.
struct Fields {
  std::string out;
  void Add(const char* key, const std::string& value) {
    // An empty value leaves no trace, so the table cannot tell an absent part from an empty one.
    // "a:?" has a query mark with nothing after it and shows as just "scheme=a", and a result with
    // no filled field at all shows as the empty string.
    if (value.empty()) return;
    // The separator goes in front of each key but the first, so the text has no trailing "|"
    // whichever fields are skipped.
    if (!out.empty()) out += '|';
    out += key;
    out += '=';
    out += value;
  }
};

// Brings success and failure into one string, so a table column can expect either. T is deduced
// from both arguments, so the printer must take the very type the reader returns, and it has to be
// a plain function: deduction does not look through a lambda's conversion to a pointer.
template <typename T>
std::string Show(const core::Result<T>& r, std::string (*fields)(const T&)) {
  // None of the printers below emits a key that starts with "error: ", so a row expecting a
  // failure cannot be met by a successful parse. The error is read just on the failed branch,
  // where the result holds one.
  return r ? fields(*r) : "error: " + r.error().text();
}

std::string DocumentFields(const lsp::URL& u) {
  Fields f;
  f.Add("scheme", u.scheme);
  f.Add("opaque", u.opaque);
  f.Add("authority", u.hasAuthority ? "yes" : "");
  f.Add("user", u.user);
  f.Add("host", u.host);
  f.Add("path", u.path);
  f.Add("query", u.rawQuery);
  f.Add("fragment", u.fragment);
  return f.out;
}

std::string ConnectorFields(const mcp::ParsedURL& u) {
  Fields f;
  f.Add("scheme", u.scheme);
  f.Add("opaque", u.opaque);
  f.Add("host", u.host);
  // Derived from the host by dropping the port and the brackets: "[::1]:8080" gives "::1" and "h:"
  // gives "h". With "h:80:90" the result is "h:80", so the cut is made at the last colon. An empty
  // host gives an empty name, and both keys are then missing from the row.
  f.Add("hostname", u.Hostname());
  f.Add("path", u.path);
  f.Add("query", u.rawQuery);
  f.Add("fragment", u.fragment);
  return f.out;
}

std::string HubFields(const core::URL& u) {
  Fields f;
  f.Add("scheme", u.scheme);
  f.Add("authority", u.hasAuthority ? "//" + u.authority : "");
  f.Add("path", u.path);
  f.Add("query", u.rawQuery);
  return f.out;
}

// One string per reader. Read fills this by position and all four have the same type, so a changed
// order here would still compile and check each column against another reader.
struct Readings {
  std::string document, request, reference, hub;
};

// Gives the same text to all four readers independently, so one failing does not hide what the
// others do. With ":x#%zz" the document reader reports the bad escape in the fragment, while the
// other three report the missing scheme.
Readings Read(const std::string& in) {
  return {Show(lsp::ParseURL(in), DocumentFields), Show(mcp::ParseRequestURI(in), ConnectorFields),
          Show(mcp::ParseURLReference(in), ConnectorFields), Show(models::localinference::ParseHubURL(in), HubFields)};
}

// Each row: the text, then what the document reader, the connectors' request
// target and reference readers and the model hub's base reader return.
const struct {
  // A C string, so a row cannot hold a NUL byte. Where a hex escape is followed by a letter from a
  // to f, the literal has to be split, as in "\x09""b", or the letter would be read as another hex
  // digit.
  const char* in;
  // Decoding happens once: "h%2541" becomes the host "h%41", while "h%41" itself is refused. Ports
  // are checked for digits but not for range, so a twenty-digit port passes. The port is looked
  // for after the last "]", which is why "[::1]]:80" is accepted here and refused by both
  // connector readers.
  const char* document;
  const char* request;
  // The fragment is cut off first and left unchecked, so "#%zz" and even a control character in it
  // pass. Relative texts are allowed, but a colon in the first path segment is refused when no
  // scheme was found: "1a:b" fails, while "a/b:c" passes because the slash comes before the colon.
  const char* reference;
  // Text after the scheme that has no leading slash becomes the path, so "mailto:x@y" gives
  // "path=x@y". "a_b:c" has the scheme "a_b" here, but "1a:b" starts with a digit and stays a
  // path. "///p" is read as an empty authority followed by "/p", where the other readers keep all
  // three slashes in the path. A bad escape is reported without quoting it, so the error text is
  // shorter in this column.
  const char* hub;
} kCases[] = {
    // clang-format off
    {"https://example.com/a/b?x=1#top",
     "scheme=https|authority=yes|host=example.com|path=/a/b|query=x=1|fragment=top",
     "scheme=https|host=example.com|hostname=example.com|path=/a/b|query=x=1#top",
     "scheme=https|host=example.com|hostname=example.com|path=/a/b|query=x=1|fragment=top",
     "scheme=https|authority=//example.com|path=/a/b|query=x=1"},
    {"HTTPS://User@Example.COM:8443/p",
     "scheme=https|authority=yes|user=User|host=Example.COM:8443|path=/p",
     "scheme=https|host=Example.COM:8443|hostname=Example.COM|path=/p",
     "scheme=https|host=Example.COM:8443|hostname=Example.COM|path=/p",
     "scheme=https|authority=//User@Example.COM:8443|path=/p"},
    {"http://u:p%40ss@h/",
     "scheme=http|authority=yes|user=u:p@ss|host=h|path=/",
     "scheme=http|host=h|hostname=h|path=/",
     "scheme=http|host=h|hostname=h|path=/",
     "scheme=http|authority=//u:p%40ss@h|path=/"},
    {"http://a%zz@h/",
     R"(error: parse "http://a%zz@h/": invalid URL escape "%zz")",
     "scheme=http|host=h|hostname=h|path=/",
     "scheme=http|host=h|hostname=h|path=/",
     "scheme=http|authority=//a%zz@h|path=/"},
    {"http://a@b@h/p",
     "scheme=http|authority=yes|user=a@b|host=h|path=/p",
     "scheme=http|host=h|hostname=h|path=/p",
     "scheme=http|host=h|hostname=h|path=/p",
     "scheme=http|authority=//a@b@h|path=/p"},
    {"http://us er@h/",
     R"(error: parse "http://us er@h/": net/url: invalid userinfo)",
     "scheme=http|host=h|hostname=h|path=/",
     "scheme=http|host=h|hostname=h|path=/",
     "scheme=http|authority=//us er@h|path=/"},
    {"http://h/a%20b?q=a%20b#f%20g",
     "scheme=http|authority=yes|host=h|path=/a b|query=q=a%20b|fragment=f g",
     "scheme=http|host=h|hostname=h|path=/a%20b|query=q=a%20b#f%20g",
     "scheme=http|host=h|hostname=h|path=/a%20b|query=q=a%20b|fragment=f%20g",
     "scheme=http|authority=//h|path=/a b|query=q=a%20b"},
    {"http://h/a+b?q=a+b",
     "scheme=http|authority=yes|host=h|path=/a+b|query=q=a+b",
     "scheme=http|host=h|hostname=h|path=/a+b|query=q=a+b",
     "scheme=http|host=h|hostname=h|path=/a+b|query=q=a+b",
     "scheme=http|authority=//h|path=/a+b|query=q=a+b"},
    {"http://h/x%2Fy%41",
     "scheme=http|authority=yes|host=h|path=/x/yA",
     "scheme=http|host=h|hostname=h|path=/x%2Fy%41",
     "scheme=http|host=h|hostname=h|path=/x%2Fy%41",
     "scheme=http|authority=//h|path=/x/yA"},
    {"http://h/%zz",
     R"(error: parse "http://h/%zz": invalid URL escape "%zz")",
     R"(error: parse "http://h/%zz": invalid URL escape "%zz")",
     R"(error: parse "http://h/%zz": invalid URL escape "%zz")",
     R"(error: parse "http://h/%zz": invalid URL escape)"},
    {"http://h/%2",
     R"(error: parse "http://h/%2": invalid URL escape "%2")",
     R"(error: parse "http://h/%2": invalid URL escape "%2")",
     R"(error: parse "http://h/%2": invalid URL escape "%2")",
     R"(error: parse "http://h/%2": invalid URL escape)"},
    {"http://h/%",
     R"(error: parse "http://h/%": invalid URL escape "%")",
     R"(error: parse "http://h/%": invalid URL escape "%")",
     R"(error: parse "http://h/%": invalid URL escape "%")",
     R"(error: parse "http://h/%": invalid URL escape)"},
    {"http://h/a?q=%zz",
     "scheme=http|authority=yes|host=h|path=/a|query=q=%zz",
     "scheme=http|host=h|hostname=h|path=/a|query=q=%zz",
     "scheme=http|host=h|hostname=h|path=/a|query=q=%zz",
     "scheme=http|authority=//h|path=/a|query=q=%zz"},
    {"http://h/a#%zz",
     R"(error: parse "http://h/a#%zz": invalid URL escape "%zz")",
     R"(error: parse "http://h/a#%zz": invalid URL escape "%zz")",
     "scheme=http|host=h|hostname=h|path=/a|fragment=%zz",
     "scheme=http|authority=//h|path=/a"},
    {"http://h%41/",
     R"(error: parse "http://h%41/": invalid URL escape "%41")",
     "scheme=http|host=h%41|hostname=h%41|path=/",
     "scheme=http|host=h%41|hostname=h%41|path=/",
     "scheme=http|authority=//h%41|path=/"},
    {"http://h%2541/",
     "scheme=http|authority=yes|host=h%41|path=/",
     "scheme=http|host=h%2541|hostname=h%2541|path=/",
     "scheme=http|host=h%2541|hostname=h%2541|path=/",
     "scheme=http|authority=//h%2541|path=/"},
    {"http://%e2%82%ac/",
     "scheme=http|authority=yes|host=\xE2\x82\xAC|path=/",
     "scheme=http|host=%e2%82%ac|hostname=%e2%82%ac|path=/",
     "scheme=http|host=%e2%82%ac|hostname=%e2%82%ac|path=/",
     "scheme=http|authority=//%e2%82%ac|path=/"},
    {"http://[::1]:8080/p",
     "scheme=http|authority=yes|host=[::1]:8080|path=/p",
     "scheme=http|host=[::1]:8080|hostname=::1|path=/p",
     "scheme=http|host=[::1]:8080|hostname=::1|path=/p",
     "scheme=http|authority=//[::1]:8080|path=/p"},
    {"http://[::1]/p",
     "scheme=http|authority=yes|host=[::1]|path=/p",
     "scheme=http|host=[::1]|hostname=::1|path=/p",
     "scheme=http|host=[::1]|hostname=::1|path=/p",
     "scheme=http|authority=//[::1]|path=/p"},
    {"http://[::1/p",
     R"(error: parse "http://[::1/p": missing ']' in host)",
     R"(error: parse "http://[::1/p": missing ']' in host)",
     R"(error: parse "http://[::1/p": missing ']' in host)",
     "scheme=http|authority=//[::1|path=/p"},
    {"http://[::1]x/p",
     R"(error: parse "http://[::1]x/p": invalid port "x" after host)",
     R"(error: parse "http://[::1]x/p": invalid port "x" after host)",
     R"(error: parse "http://[::1]x/p": invalid port "x" after host)",
     "scheme=http|authority=//[::1]x|path=/p"},
    {"http://[::1]]:80/",
     "scheme=http|authority=yes|host=[::1]]:80|path=/",
     R"(error: parse "http://[::1]]:80/": invalid port "]:80" after host)",
     R"(error: parse "http://[::1]]:80/": invalid port "]:80" after host)",
     "scheme=http|authority=//[::1]]:80|path=/"},
    {"http://[fe80::1%25en0]:8080/",
     "scheme=http|authority=yes|host=[fe80::1%en0]:8080|path=/",
     "scheme=http|host=[fe80::1%25en0]:8080|hostname=fe80::1%25en0|path=/",
     "scheme=http|host=[fe80::1%25en0]:8080|hostname=fe80::1%25en0|path=/",
     "scheme=http|authority=//[fe80::1%25en0]:8080|path=/"},
    {"http://h:/p",
     "scheme=http|authority=yes|host=h:|path=/p",
     "scheme=http|host=h:|hostname=h|path=/p",
     "scheme=http|host=h:|hostname=h|path=/p",
     "scheme=http|authority=//h:|path=/p"},
    {"http://h:x/p",
     R"(error: parse "http://h:x/p": invalid port ":x" after host)",
     R"(error: parse "http://h:x/p": invalid port ":x" after host)",
     R"(error: parse "http://h:x/p": invalid port ":x" after host)",
     "scheme=http|authority=//h:x|path=/p"},
    {"http://h:99999999999999999999/p",
     "scheme=http|authority=yes|host=h:99999999999999999999|path=/p",
     "scheme=http|host=h:99999999999999999999|hostname=h|path=/p",
     "scheme=http|host=h:99999999999999999999|hostname=h|path=/p",
     "scheme=http|authority=//h:99999999999999999999|path=/p"},
    {"http://h:80:90/",
     "scheme=http|authority=yes|host=h:80:90|path=/",
     "scheme=http|host=h:80:90|hostname=h:80|path=/",
     "scheme=http|host=h:80:90|hostname=h:80|path=/",
     "scheme=http|authority=//h:80:90|path=/"},
    {"example.com/p",
     "path=example.com/p",
     R"(error: parse "example.com/p": invalid URI for request)",
     "path=example.com/p",
     "path=example.com/p"},
    {"/abs?x?y",
     "path=/abs|query=x?y",
     "path=/abs|query=x?y",
     "path=/abs|query=x?y",
     "path=/abs|query=x?y"},
    {"//h/p",
     "authority=yes|host=h|path=/p",
     "path=//h/p",
     "host=h|hostname=h|path=/p",
     "authority=//h|path=/p"},
    {"///p",
     "path=///p",
     "path=///p",
     "path=///p",
     "authority=//|path=/p"},
    {"a/b:c",
     "path=a/b:c",
     R"(error: parse "a/b:c": invalid URI for request)",
     "path=a/b:c",
     "path=a/b:c"},
    {":",
     R"(error: parse ":": missing protocol scheme)",
     R"(error: parse ":": missing protocol scheme)",
     R"(error: parse ":": missing protocol scheme)",
     R"(error: parse ":": missing protocol scheme)"},
    {":x",
     R"(error: parse ":x": missing protocol scheme)",
     R"(error: parse ":x": missing protocol scheme)",
     R"(error: parse ":x": missing protocol scheme)",
     R"(error: parse ":x": missing protocol scheme)"},
    {"://h",
     R"(error: parse "://h": missing protocol scheme)",
     R"(error: parse "://h": missing protocol scheme)",
     R"(error: parse "://h": missing protocol scheme)",
     R"(error: parse "://h": missing protocol scheme)"},
    {":x#%zz",
     R"(error: parse ":x#%zz": invalid URL escape "%zz")",
     R"(error: parse ":x#%zz": missing protocol scheme)",
     R"(error: parse ":x#%zz": missing protocol scheme)",
     R"(error: parse ":x#%zz": missing protocol scheme)"},
    {"../a%20b",
     "path=../a b",
     R"(error: parse "../a%20b": invalid URI for request)",
     "path=../a%20b",
     "path=../a b"},
    {"1a:b",
     R"(error: parse "1a:b": first path segment in URL cannot contain colon)",
     R"(error: parse "1a:b": invalid URI for request)",
     R"(error: parse "1a:b": first path segment in URL cannot contain colon)",
     "path=1a:b"},
    {"a_b:c",
     R"(error: parse "a_b:c": first path segment in URL cannot contain colon)",
     R"(error: parse "a_b:c": invalid URI for request)",
     R"(error: parse "a_b:c": first path segment in URL cannot contain colon)",
     "scheme=a_b|path=c"},
    {"a b:c",
     R"(error: parse "a b:c": first path segment in URL cannot contain colon)",
     R"(error: parse "a b:c": invalid URI for request)",
     R"(error: parse "a b:c": first path segment in URL cannot contain colon)",
     "scheme=a b|path=c"},
    {"a?b:c",
     "path=a|query=b:c",
     R"(error: parse "a?b:c": invalid URI for request)",
     "path=a|query=b:c",
     "path=a|query=b:c"},
    {"?q",
     "query=q",
     R"(error: parse "?q": invalid URI for request)",
     "query=q",
     "query=q"},
    {"#f",
     "fragment=f",
     R"(error: parse "#f": invalid URI for request)",
     "fragment=f",
     ""},
    {"\xC3\xA9:x",
     "error: parse \"\xC3\xA9:x\": first path segment in URL cannot contain colon",
     "error: parse \"\xC3\xA9:x\": invalid URI for request",
     "error: parse \"\xC3\xA9:x\": first path segment in URL cannot contain colon",
     "path=\xC3\xA9:x"},
    {"file:///a%20b/%C3%A9.txt",
     "scheme=file|authority=yes|path=/a b/\xC3\xA9.txt",
     "scheme=file|path=/a%20b/%C3%A9.txt",
     "scheme=file|path=/a%20b/%C3%A9.txt",
     "scheme=file|authority=//|path=/a b/\xC3\xA9.txt"},
    {"file:///C:/Users/x%20y",
     "scheme=file|authority=yes|path=/C:/Users/x y",
     "scheme=file|path=/C:/Users/x%20y",
     "scheme=file|path=/C:/Users/x%20y",
     "scheme=file|authority=//|path=/C:/Users/x y"},
    {"file:///c%3A/x",
     "scheme=file|authority=yes|path=/c:/x",
     "scheme=file|path=/c%3A/x",
     "scheme=file|path=/c%3A/x",
     "scheme=file|authority=//|path=/c:/x"},
    {"file://server/share/f",
     "scheme=file|authority=yes|host=server|path=/share/f",
     "scheme=file|host=server|hostname=server|path=/share/f",
     "scheme=file|host=server|hostname=server|path=/share/f",
     "scheme=file|authority=//server|path=/share/f"},
    {"file:C:/x",
     "scheme=file|opaque=C:/x",
     "scheme=file|opaque=C:/x",
     "scheme=file|opaque=C:/x",
     "scheme=file|path=C:/x"},
    {"file://h",
     "scheme=file|authority=yes|host=h",
     "scheme=file|host=h|hostname=h",
     "scheme=file|host=h|hostname=h",
     "scheme=file|authority=//h"},
    {"a:?",
     "scheme=a",
     "scheme=a",
     "scheme=a",
     "scheme=a"},
    {"file:/p",
     "scheme=file|path=/p",
     "scheme=file|path=/p",
     "scheme=file|path=/p",
     "scheme=file|path=/p"},
    {"mailto:x@y?subject=1",
     "scheme=mailto|opaque=x@y|query=subject=1",
     "scheme=mailto|opaque=x@y|query=subject=1",
     "scheme=mailto|opaque=x@y|query=subject=1",
     "scheme=mailto|path=x@y|query=subject=1"},
    {"untitled:Untitled-1",
     "scheme=untitled|opaque=Untitled-1",
     "scheme=untitled|opaque=Untitled-1",
     "scheme=untitled|opaque=Untitled-1",
     "scheme=untitled|path=Untitled-1"},
    {"a:b/../c:d",
     "scheme=a|opaque=b/../c:d",
     "scheme=a|opaque=b/../c:d",
     "scheme=a|opaque=b/../c:d",
     "scheme=a|path=b/../c:d"},
    {"urn:a#b",
     "scheme=urn|opaque=a|fragment=b",
     "scheme=urn|opaque=a#b",
     "scheme=urn|opaque=a|fragment=b",
     "scheme=urn|path=a"},
    {"FILE:///X",
     "scheme=file|authority=yes|path=/X",
     "scheme=file|path=/X",
     "scheme=file|path=/X",
     "scheme=file|authority=//|path=/X"},
    {"Git+SSH://h/r",
     "scheme=git+ssh|authority=yes|host=h|path=/r",
     "scheme=git+ssh|host=h|hostname=h|path=/r",
     "scheme=git+ssh|host=h|hostname=h|path=/r",
     "scheme=git+ssh|authority=//h|path=/r"},
    {"http://h/a\x09""b",
     R"(error: parse "http://h/a\tb": net/url: invalid control character in URL)",
     R"(error: parse "http://h/a\tb": net/url: invalid control character in URL)",
     R"(error: parse "http://h/a\tb": net/url: invalid control character in URL)",
     R"(error: parse "http://h/a\tb": net/url: invalid control character in URL)"},
    {"http://h/\x7F",
     R"(error: parse "http://h/\x7f": net/url: invalid control character in URL)",
     R"(error: parse "http://h/\x7f": net/url: invalid control character in URL)",
     R"(error: parse "http://h/\x7f": net/url: invalid control character in URL)",
     R"(error: parse "http://h/\x7f": net/url: invalid control character in URL)"},
    {"http://h/#a\x01",
     R"(error: parse "http://h/#a\x01": net/url: invalid control character in URL)",
     R"(error: parse "http://h/#a\x01": net/url: invalid control character in URL)",
     "scheme=http|host=h|hostname=h|path=/|fragment=a\x01",
     R"(error: parse "http://h/#a\x01": net/url: invalid control character in URL)"},
    {"http://h/a b",
     "scheme=http|authority=yes|host=h|path=/a b",
     "scheme=http|host=h|hostname=h|path=/a b",
     "scheme=http|host=h|hostname=h|path=/a b",
     "scheme=http|authority=//h|path=/a b"},
    {"http://ho st/",
     R"(error: parse "http://ho st/": invalid character " " in host name)",
     "scheme=http|host=ho st|hostname=ho st|path=/",
     "scheme=http|host=ho st|hostname=ho st|path=/",
     "scheme=http|authority=//ho st|path=/"},
    {"",
     "",
     R"(error: parse "": empty url)",
     "",
     ""},
    // clang-format on
};

// Each column is checked with EXPECT, so one run reports every reader that differs on a row and
// goes on to the remaining rows.
TEST(URLReaders, OneTableForEveryReader) {
  for (const auto& c : kCases) {
    // Adds the input to failures in this pass, needed because many rows share the same expected
    // text and the values alone would not identify the row.
    SCOPED_TRACE(c.in);
    auto got = Read(c.in);
    EXPECT_EQ(got.document, c.document);
    EXPECT_EQ(got.request, c.request);
    EXPECT_EQ(got.reference, c.reference);
    EXPECT_EQ(got.hub, c.hub);
  }
}

// The hub's base query is decoded pair by pair: a pair with a bad escape is
// dropped and the first of two equal keys wins.
TEST(URLReaders, HubBaseQueryPairs) {
  // Traced pair by pair: "a%20b=c+d" decodes to the key "a b" with the value "c d" and is kept;
  // "bad=%zz" has a bad value and is dropped; "a%20b=2" repeats a key already taken; "%4=x" has a
  // cut-off escape in its key and is dropped too.
  auto got = models::localinference::HubURL("http://h/?a%20b=c+d&bad=%zz&a%20b=2&%4=x", "/x", {});
  ASSERT_TRUE(got) << got.error().text();
  // The key arrived with "%20" and leaves with "+", so the query is encoded anew from the decoded
  // pairs and not copied. The base path "/" and "/x" join with a single slash.
  EXPECT_EQ(*got, "http://h/x?a+b=c+d");
}

}  // namespace
