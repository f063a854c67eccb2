#include "net/url.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "core/url.h"

namespace quillmar::net {

namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  std::string out;
  if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) out = v;
  curl_free(v);
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters libcurl keeps as they are in a path, query or fragment and that
// no reader treats specially: letters, digits and "-._~!$&'()*+,;=:@/".
bool PlainChar(char c) {
  return IsLetter(c) || IsDigit(c) || std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

// Plain characters or any of extra.
bool AllPlain(std::string_view s, std::string_view extra) {
  for (char c : s) {
    if (!PlainChar(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A host libcurl keeps as written: letters, digits, "-" and ".", with some
// letter other than a hexadecimal digit or "x" (a host of digits, dots and
// hexadecimal forms may be an IPv4 address libcurl rewrites, "127.1" to
// "127.0.0.1").
bool PlainHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  bool named = false;
  for (char c : host) {
    if (!IsLetter(c) && !IsDigit(c) && c != '-' && c != '.') return false;
    char l = static_cast<char>(c | 0x20);
    if (IsLetter(c) && !(l >= 'a' && l <= 'f') && l != 'x') named = true;
  }
  return named;
}

// A path without "." or ".." segments and without escapes: libcurl removes
// dot segments, and an escaped dot may be one.
bool PlainPath(std::string_view path) {
  if (!AllPlain(path, "")) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// The common form of a web address read without libcurl:
// "http[s]://host[:port][/path][?query][#fragment]" with a plain host, a port
// of 1 to 65535 written without leading zeros, and plain text elsewhere.
// Nothing when the text takes any other form: libcurl reads it then. For
// every text read here the parts and the URL written back are libcurl's.
std::optional<URLParts> ParsePlainWebURL(std::string_view text) {
  if (text.size() > 8192) return std::nullopt;
  core::URLOptions options;
  options.fragment = core::URLOptions::Fragment::kAsWritten;
  options.authority = core::URLOptions::Authority::kAsWritten;
  auto u = core::ParseURL(text, options);
  if (!u || !u->hasAuthority || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  // Exactly "scheme://": libcurl also reads "http:/host" and "http:///host".
  if (text.substr(u->scheme.size(), 3) != "://" || u->authority.empty()) return std::nullopt;
  // libcurl drops an empty query or fragment from the URL it writes back:
  // such texts are left to it.
  auto hash = text.find('#');
  auto question = text.substr(0, hash).find('?');
  if (question != std::string_view::npos && u->rawQuery.empty()) return std::nullopt;
  if (hash != std::string_view::npos && u->fragment.empty()) return std::nullopt;
  if (!AllPlain(u->rawQuery, "%?") || !AllPlain(u->fragment, "%?#") || !PlainPath(u->path)) return std::nullopt;

  std::string_view authority = u->authority;
  std::string_view host = authority;
  std::string_view port;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port[0] == '0') return std::nullopt;
    for (char c : port) {
      if (!IsDigit(c)) return std::nullopt;
    }
    if (std::stoul(std::string(port)) > 65535) return std::nullopt;
  }
  if (!PlainHost(host)) return std::nullopt;

  URLParts p;
  p.scheme = u->scheme;
  p.host = std::string(host);
  p.port = std::string(port);
  p.path = u->path.empty() ? "/" : u->path;
  p.url = p.scheme + "://" + p.host;
  if (!p.port.empty()) p.url += ":" + p.port;
  p.url += p.path;
  if (!u->rawQuery.empty()) p.url += "?" + u->rawQuery;
  if (!u->fragment.empty()) p.url += "#" + u->fragment;
  return p;
}

}  // namespace

core::Result<URLParts> ParseURL(std::string_view text) {
  if (auto plain = ParsePlainWebURL(text)) return std::move(*plain);
  return ParseURLWithLibcurl(text);
}

core::Result<URLParts> ParseURLWithLibcurl(std::string_view text) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return core::Fail("parse URL: libcurl is not available");
  std::string s(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0); rc != CURLUE_OK) {
    return core::Fail(std::string("parse URL: ") + curl_url_strerror(rc));
  }
  // Credentials in a URL are never sent.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  URLParts p;
  p.scheme = Part(u.get(), CURLUPART_SCHEME);
  p.host = Part(u.get(), CURLUPART_HOST);
  p.port = Part(u.get(), CURLUPART_PORT);
  p.path = Part(u.get(), CURLUPART_PATH);
  p.url = Part(u.get(), CURLUPART_URL);
  if (p.url.empty()) return core::Fail("parse URL: cannot write the URL back");
  return p;
}

}  // namespace quillmar::net
