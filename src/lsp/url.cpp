#include "lsp/url.h"

#include "core/gofmt.h"
#include "core/url_split.h"

namespace quillmar::lsp {

namespace {

using core::Error;
using core::Result;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + core::GoQuote(s)); }

enum class Mode { kPath, kHost, kFragment, kUser };

// Characters a host may hold as they are (besides letters and digits).
bool HostChar(unsigned char c) {
  return IsAlnum(c) || c >= 0x80 ||
         std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return core::Fail(EscapeError(s.substr(i, 3)));
      }
      // A host may hold only an escaped "%" or escaped bytes of 0x80 and above.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return core::Fail(EscapeError(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (mode == Mode::kHost && !HostChar(static_cast<unsigned char>(c))) {
      return core::Fail(Error::New("invalid character " + core::GoQuote(s.substr(i, 1)) + " in host name"));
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

// The host (with its port) of an authority; the port must be digits.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return core::Fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') return core::Fail("invalid port " + core::GoQuote(port) + " after host");
    for (size_t i = 1; i < port.size(); ++i) {
      if (port[i] < '0' || port[i] > '9') return core::Fail("invalid port " + core::GoQuote(port) + " after host");
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    for (size_t i = 1; i < port.size(); ++i) {
      if (port[i] < '0' || port[i] > '9') return core::Fail("invalid port " + core::GoQuote(port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

Result<URL> Parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return core::Fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Mode::kFragment);
    if (!frag) return core::Fail(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }

  auto split = core::SplitSchemeAndQuery(rest);
  if (!split) return core::Fail(split.error());
  u.scheme = std::move(split->scheme);
  u.rawQuery = std::move(split->rawQuery);
  rest = split->rest;

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return core::Fail("first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.hasAuthority = true;
    std::string_view hostPart = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return core::Fail("net/url: invalid userinfo");
      auto user = Unescape(userinfo, Mode::kUser);
      if (!user) return core::Fail(user.error());
      u.user = std::move(*user);
      hostPart = authority.substr(at + 1);
    }
    auto host = ParseHost(hostPart);
    if (!host) return core::Fail(host.error());
    u.host = std::move(*host);
  }

  auto path = Unescape(rest, Mode::kPath);
  if (!path) return core::Fail(path.error());
  u.path = std::move(*path);
  return u;
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  auto u = Parse(raw);
  if (!u) return core::Fail(Error::WrapWithText(u.error(), "parse " + core::GoQuote(raw) + ": " + u.error().text()));
  return u;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPath); }

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = IsAlnum(c);
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@': keep = true; break;
      default: break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string FormatURL(std::string_view scheme, std::string_view path) {
  std::string out(scheme);
  out += ':';
  if (!path.empty()) out += "//";
  out += EscapePath(path);
  return out;
}

}  // namespace quillmar::lsp
