#include "mcp/urls.h"

#include <cctype>

#include "core/gofmt.h"
#include "core/url_split.h"

namespace quillmar::mcp {

namespace {

core::Error ParseError(std::string_view raw, const std::string& reason) {
  return core::Error::New("parse " + core::GoQuote(raw) + ": " + reason);
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Percent escapes must be "%" and two hexadecimal digits.
std::string CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return "invalid URL escape " + core::GoQuote(s.substr(i));
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return "invalid URL escape " + core::GoQuote(s.substr(i, 3));
    i += 2;
  }
  return "";
}

// The port after the host must be digits ("invalid port %q after host").
std::string CheckHost(std::string_view host) {
  std::string_view rest = host;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return "invalid port " + core::GoQuote(rest) + " after host";
  } else {
    auto colon = host.rfind(':');
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!rest.empty()) {
    for (char c : rest.substr(1))
      if (!std::isdigit(static_cast<unsigned char>(c))) return "invalid port " + core::GoQuote(rest) + " after host";
  }
  return "";
}

core::Result<ParsedURL> Parse(std::string_view raw, std::string_view whole, bool viaRequest) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return core::Fail(ParseError(whole, "net/url: invalid control character in URL"));
  }
  if (raw.empty() && viaRequest) return core::Fail(ParseError(whole, "empty url"));
  auto split = core::SplitSchemeAndQuery(raw);
  if (!split) return core::Fail(ParseError(whole, split.error().text()));
  ParsedURL u;
  u.scheme = std::move(split->scheme);
  u.rawQuery = std::move(split->rawQuery);
  std::string_view rest = split->rest;
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return core::Fail(ParseError(whole, "invalid URI for request"));
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return core::Fail(ParseError(whole, "first path segment in URL cannot contain colon"));
  }
  if ((!u.scheme.empty() || !viaRequest) && rest.substr(0, 2) == "//" &&
      !(u.scheme.empty() && rest.substr(0, 3) == "///")) {
    std::string_view auth = rest.substr(2);
    auto slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    if (slash != std::string_view::npos) auth = auth.substr(0, slash);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    if (auto e = CheckHost(auth); !e.empty()) return core::Fail(ParseError(whole, e));
    u.host = std::string(auth);
  }
  if (auto e = CheckEscapes(rest); !e.empty()) return core::Fail(ParseError(whole, e));
  u.path = std::string(rest);
  return u;
}

}  // namespace

std::string ParsedURL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

core::Result<ParsedURL> ParseRequestURI(std::string_view raw) { return Parse(raw, raw, true); }

core::Result<ParsedURL> ParseURLReference(std::string_view raw) {
  std::string_view body = raw;
  std::string fragment;
  if (auto h = raw.find('#'); h != std::string_view::npos) {
    fragment = std::string(raw.substr(h + 1));
    body = raw.substr(0, h);
  }
  auto u = Parse(body, raw, false);
  if (u) u->fragment = std::move(fragment);
  return u;
}

}  // namespace quillmar::mcp
