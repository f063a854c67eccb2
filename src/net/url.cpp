#include "net/url.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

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

}  // namespace

core::Result<URLParts> ParseURL(std::string_view text) {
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
