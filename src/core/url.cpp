/*
 * Reads a URL reference by cutting pieces off one shrinking view. ParseURL calls Read, which
 * removes the fragment, then the query, the scheme and the authority, and takes what is left as
 * the path. The order matters, since a delimiter inside a piece already removed can no longer be
 * mistaken for a later one. The URLOptions choose the checks along the way, and Unescape does the
 * percent-decoding for user information, host, fragment and path alike. The first failure ends the
 * reading, and ParseURL puts the quoted input in front of its reason.
 */
#include "core/url.h"

#include "core/gofmt.h"

namespace quillmar::core {

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAlnum(unsigned char c) { return IsLetter(static_cast<char>(c)) || IsDigit(static_cast<char>(c)); }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that IsHex accepts, since other input gives a meaningless number; 'B' gives
// 11.
int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + GoQuote(s)); }

// Characters a host may hold as they are (besides letters and digits).
bool HostChar(unsigned char c) {
  // Raw bytes from 0x80 up pass, so a UTF-8 host name needs no escaping.
  return IsAlnum(c) || c >= 0x80 ||
         std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-decodes s; a host may hold only an escaped "%" or escaped bytes of
// 0x80 and above, and only host characters.
Result<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first, so the two digits are read only when they exist: "%4" has
      // size 2 and fails at once. substr clamps, so the message then shows the short piece.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return Fail(EscapeError(s.substr(i, 3)));
      // A first digit below 8 means a byte below 0x80, so a host may not write "A" as "%41", while
      // "%C3" passes.
      if (host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return Fail(EscapeError(s.substr(i, 3)));
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (host && !HostChar(static_cast<unsigned char>(c))) {
      return Fail(Error::New("invalid character " + GoQuote(s.substr(i, 1)) + " in host name"));
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// The port after a host must be digits. An IPv6 literal ends at its first
// "]", or at its last one when lastBracket is set.
Status CheckPort(std::string_view host, bool lastBracket) {
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    // For "[a]b]:80" the first bracket leaves "b]:80", which fails, and the last leaves ":80",
    // which passes.
    auto close = lastBracket ? host.rfind(']') : host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') return Fail("invalid port " + GoQuote(port) + " after host");
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  // Index 0 is the colon, so an absent port and a bare ":" both pass.
  for (size_t i = 1; i < port.size(); ++i) {
    if (!IsDigit(port[i])) return Fail("invalid port " + GoQuote(port) + " after host");
  }
  return {};
}

// The length of the scheme at the start of text (0 for none). Fails when the
// text begins with ":".
Result<size_t> SchemeLength(std::string_view text, bool loose) {
  if (!text.empty() && text[0] == ':') return Fail("missing protocol scheme");
  if (loose) {
    auto colon = text.find(':');
    // find gives npos, the largest value, when there is no "/", so the comparison then holds.
    // "a_b:c" gives 3 here, and 0 under the strict rule below because "_" ends the scan.
    if (colon != std::string_view::npos && IsLetter(text[0]) && text.find('/') > colon) return colon;
    return size_t{0};
  }
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsLetter(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' ? i : 0;
  }
  return size_t{0};
}

Status ReadAuthority(std::string_view authority, URLOptions::Authority mode, URL& u) {
  if (mode == URLOptions::Authority::kAsWritten) return {};
  std::string_view host = authority;
  std::string_view userinfo;
  bool hasUser = false;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    hasUser = true;
  }
  if (mode == URLOptions::Authority::kChecked) {
    if (auto st = CheckPort(host, false); !st) return st;
    u.host = std::string(host);
    return {};
  }
  if (hasUser) {
    // Checked before decoding, so an escape can bring in characters that may not stand there raw.
    if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
    auto user = Unescape(userinfo, false);
    if (!user) return Fail(user.error());
    u.user = std::move(*user);
  }
  if (auto st = CheckPort(host, true); !st) return st;
  auto decoded = Unescape(host, true);
  if (!decoded) return Fail(decoded.error());
  u.host = std::move(*decoded);
  return {};
}

Result<URL> Read(std::string_view raw, const URLOptions& o) {
  using Fragment = URLOptions::Fragment;
  URL u;
  std::string_view rest = raw;
  std::string_view fragment;
  if (o.fragment != Fragment::kNone) {
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
      fragment = rest.substr(hash + 1);
      rest = rest.substr(0, hash);
    }
  }
  // The unsigned type keeps bytes from 0x80 up out of the first test where char is signed. A
  // fragment that is decoded or dropped is scanned too, as part of raw.
  for (unsigned char c : o.fragment == Fragment::kAsWritten ? rest : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  if (o.requestTarget && raw.empty()) return Fail("empty url");
  if (o.fragment == Fragment::kDecoded) {
    auto decoded = Unescape(fragment, false);
    if (!decoded) return Fail(decoded.error());
    u.fragment = std::move(*decoded);
  } else if (o.fragment == Fragment::kAsWritten) {
    u.fragment = std::string(fragment);
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto schemeLength = SchemeLength(rest, o.looseScheme);
  if (!schemeLength) return Fail(schemeLength.error());
  if (*schemeLength > 0) {
    u.scheme.reserve(*schemeLength);
    for (char c : rest.substr(0, *schemeLength)) u.scheme.push_back(Lower(c));
    rest = rest.substr(*schemeLength + 1);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty() && o.opaque) {
      u.opaque = std::string(rest);
      return u;
    }
    if (u.scheme.empty()) {
      if (o.requestTarget) return Fail("invalid URI for request");
      // Text such as "1a:b" gets here, because a digit cannot begin a scheme; "x/1a:b" passes, its
      // colon being after the slash.
      if (!o.colonInFirstSegment && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return Fail("first path segment in URL cannot contain colon");
      }
    }
  }

  bool authority = rest.substr(0, 2) == "//" &&
                   (!u.scheme.empty() || (!o.requestTarget && (o.emptyAuthority || rest.substr(0, 3) != "///")));
  if (authority) {
    std::string_view text = rest.substr(2);
    auto slash = text.find('/');
    // substr would throw for npos, so a missing slash gets its own empty path.
    rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    text = text.substr(0, slash);
    u.hasAuthority = true;
    u.authority = std::string(text);
    if (auto st = ReadAuthority(text, o.authority, u); !st) return Fail(st.error());
  }

  // Decoding runs even when the result is discarded, since it is also the check of the escapes.
  auto path = Unescape(rest, false);
  if (!path) return Fail(o.quoteBadEscape ? path.error() : Error::New("invalid URL escape"));
  u.path = o.decodePath ? std::move(*path) : std::string(rest);
  return u;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  // For "[::1]:80" the bracket is at 4, so three characters from index 1 give "::1"; the colons
  // inside never reach the port search below.
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

Result<URL> ParseURL(std::string_view raw, const URLOptions& options) {
  auto u = Read(raw, options);
  if (u) return u;
  std::string text = "parse " + GoQuote(raw) + ": " + u.error().text();
  return Fail(options.reasonAsCause ? Error::WrapWithText(u.error(), std::move(text)) : Error::New(std::move(text)));
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

}  // namespace quillmar::core
