// The routing half of the HTTP server layer: requests, responses, cookies,
// routes, file responses with byte ranges and the checks of a WebSocket
// upgrade (media types are in http_media.cpp). The network half (http_core.h) is reached only through Exchange.
#include "net/http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "core/dirs.h"
#include "core/log.h"
#include "net/http_internal.h"

namespace quillmar::net {

using namespace core;

using internal::EqualFold;

namespace internal {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower is undefined for negative values, which bytes from 0x80
    // up are where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes and gives nullopt for the whole text if one escape is cut short or not
// hexadecimal; there is no partial result.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more characters must follow the percent sign. For "%4", i + 2 equals the size 2, so it
      // is refused before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Compares whole list items without regard to case: "keep-alive, Upgrade" holds "upgrade", but
// "upgraded" does not.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view part = Trim(list.substr(0, comma));
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A "+" stays a plus sign in paths. ParseQuery, which also decodes through here, turns it into a
// space beforehand.
std::optional<std::string> UnescapePath(std::string_view s) { return Unescape(s, false); }

// Splits a request target into path and query, both still escaped. On false the outputs are not
// written, so callers need a fallback of their own; "*" and "host:443" end that way.
bool SplitTarget(std::string_view target, std::string* rawPath, std::string* query) {
  if (target.empty()) return false;
  if (target.front() != '/') {
    // Absolute form ("http://host/path?q"), as sent to proxies.
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view s = target.substr(0, scheme);
    if (!EqualFold(s, "http") && !EqualFold(s, "https")) return false;
    std::string_view rest = target.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (target.front() == '?') {
      *rawPath = "/";
      *query = std::string(target.substr(1));
      return true;
    }
  }
  // The fragment goes first, so that a question mark inside it starts no query: "/a#b?c" is just
  // the path "/a".
  size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  size_t q = target.find('?');
  *rawPath = std::string(target.substr(0, q));
  *query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  return true;
}

// Day and month names come from fixed tables, so the process locale cannot change them. Time 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(std::string_view s) {
  std::string text(Trim(s));
  // The three date forms HTTP knows: the current one, the older one with a full weekday and
  // two-digit year, and that of C's asctime.
  static const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kFormats) {
    // Cleared for each format, since a failed strptime may leave some fields filled.
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    // The text must be used up entirely, so trailing characters make a date invalid. timegm reads
    // the fields as UTC, whatever the local zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Turns a Range header into slices that lie inside a file of size bytes. Syntax errors fail.
// Ranges outside the file are left out, and fail only if no other range remains.
Result<std::vector<ByteRange>> ParseRange(std::string_view value, int64_t size) {
  static const std::string kPrefix = "bytes=";
  if (value.substr(0, kPrefix.size()) != kPrefix) return Fail("invalid range");
  auto parseNum = [](std::string_view t) -> std::optional<int64_t> {
    // Eighteen digits always fit in an int64_t, so the sum below cannot overflow; longer numbers
    // count as invalid. A sign is refused too, as it is not a digit.
    if (t.empty() || t.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  std::vector<ByteRange> out;
  // Records that a well-formed range was left out for lying outside the file, which is told apart
  // from a malformed one at the end.
  bool noOverlap = false;
  std::string_view rest = value.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = Trim(rest.substr(0, comma));
    // Empty list items are skipped, so "bytes=0-1,,5-6" has two ranges.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return Fail("invalid range");
      std::string_view a = Trim(ra.substr(0, dash)), b = Trim(ra.substr(dash + 1));
      ByteRange r;
      if (a.empty()) {
        // Suffix: the last n bytes; "-0" asks for nothing.
        auto n = parseNum(b);
        if (!n) return Fail("invalid range");
        if (*n == 0) {
          noOverlap = true;
        } else {
          // With a size of 1000, "-300" gives start 700 and length 300, while "-5000" is cut to
          // the whole file. For an empty file take is 0, which counts as no overlap.
          int64_t take = std::min(*n, size);
          r.start = size - take;
          r.length = take;
          if (take == 0) noOverlap = true;
          else out.push_back(r);
        }
      } else {
        auto start = parseNum(a);
        if (!start) return Fail("invalid range");
        if (*start >= size) {
          noOverlap = true;
        } else {
          r.start = *start;
          if (b.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseNum(b);
            if (!end || r.start > *end) return Fail("invalid range");
            // The end is inclusive and may lie past the file: "900-5000" of 1000 bytes ends at 999
            // and has length 100.
            int64_t e = std::min(*end, size - 1);
            r.length = e - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // "bytes=" alone reaches this point with neither a range nor a miss and returns an empty list,
  // which ServeFileInto answers with the whole file. ServeFileInto also compares this exact error
  // text, so both places must change together.
  if (out.empty() && noOverlap) return Fail("invalid range: failed to overlap");
  return out;
}

}  // namespace internal

namespace {

using internal::HasToken;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Space and comma pass here. SetCookie puts a value holding them in quotes, and Request::Cookie
// tests for them itself.
bool ValidCookieValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// A line break inside a value would end the header line early and start another one, so such bytes
// become spaces; the length stays the same.
std::string SanitizeHeaderValue(std::string v) {
  for (char& c : v) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return v;
}

// Gives the first match in list order, ignoring case. A missing name and an empty value both give
// "", so callers cannot tell them apart.
std::string FirstOf(const Headers& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Query pairs in order; pairs with bad escapes are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // Moves q on before the checks, so each continue below already goes to the next pair.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // A key without "=" gets an empty value: "a&b=2" gives ("a", "") and ("b", "2").
    std::string_view rawV = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Query texts decode "+" as a space.
    std::string kp(part.substr(0, eq)), vp(rawV);
    // Must come before the unescaping, or an escaped plus would turn into a space as well:
    // "a+b%2Bc" becomes "a b+c".
    std::replace(kp.begin(), kp.end(), '+', ' ');
    std::replace(vp.begin(), vp.end(), '+', ' ');
    auto key = internal::UnescapePath(kp);
    auto val = internal::UnescapePath(vp);
    if (!key || !val) continue;
    out.emplace_back(std::move(*key), std::move(*val));
  }
  return out;
}

}  // namespace

// ---- Request ----

std::string Request::Header(std::string_view name) const { return FirstOf(headers, name); }

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Goes through all Cookie headers and returns the first acceptable value of that name. The name is
// compared with its case, unlike header names.
std::string Request::Cookie(std::string_view name) const {
  for (const auto& [k, line] : headers) {
    if (!EqualFold(k, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view n = TrimSpace(part.substr(0, eq));
      if (n != name || !IsToken(n)) continue;
      std::string_view v = TrimSpace(part.substr(eq + 1));
      // One pair of surrounding quotes is taken off before the bytes are tested, because the quote
      // itself is not an allowed byte.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = std::all_of(v.begin(), v.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return ValidCookieValueByte(b) && b != ' ' && b != ',';
      });
      // An invalid value does not end the search; a later cookie of the same name can still be
      // found.
      if (!ok) continue;
      return std::string(v);
    }
  }
  return "";
}

// The lookup goes through FirstOf, so parameter names match without regard to case.
std::string Request::PathParam(std::string_view name) const { return FirstOf(pathParams, name); }

// Parses the query anew on each call and returns the first value. An absent key gives "" just like
// an empty value; HasQueryParam tells the two apart.
std::string Request::QueryParam(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == name) return v;
  }
  return "";
}

bool Request::HasQueryParam(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == name) return true;
  }
  return false;
}

// ---- Response ----

void Response::SetHeader(std::string name, std::string value) {
  // An invalid name drops the header silently.
  if (!IsToken(name)) return;
  // Removes each header of that name in any case, so one value is left. It has to run before name
  // is moved from.
  DelHeader(name);
  headers.emplace_back(std::move(name), SanitizeHeaderValue(std::move(value)));
}

// Keeps existing headers of the same name, for fields that may occur more than once.
void Response::AddHeader(std::string name, std::string value) {
  if (!IsToken(name)) return;
  headers.emplace_back(std::move(name), SanitizeHeaderValue(std::move(value)));
}

void Response::DelHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}

std::string Response::Header(std::string_view name) const { return FirstOf(headers, name); }

// Builds the Set-Cookie line. Only a bad name drops the cookie; unfit bytes of the value or path
// are left out, and a bad domain loses just its attribute.
void Response::SetCookie(const net::Cookie& c) {
  if (!IsToken(c.name)) {
    log::Warn("http: invalid cookie name; dropping cookie", {{"name", c.name}});
    return;
  }
  std::string value;
  for (char ch : c.value) {
    if (ValidCookieValueByte(static_cast<unsigned char>(ch))) value.push_back(ch);
  }
  // Quotes are added after the filter, which would have removed them.
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = c.name + "=" + value;
  if (!c.path.empty()) {
    std::string p;
    for (char ch : c.path) {
      auto b = static_cast<unsigned char>(ch);
      if (0x20 <= b && b < 0x7f && b != ';') p.push_back(ch);
    }
    out += "; Path=" + p;
  }
  if (!c.domain.empty()) {
    // A leading dot is dropped: ".example.org" is sent as "example.org".
    std::string d = c.domain.front() == '.' ? c.domain.substr(1) : c.domain;
    bool ok = !d.empty() && std::all_of(d.begin(), d.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == ':' || ch == '_';
    });
    if (ok) out += "; Domain=" + d;
  }
  // Zero writes no attribute at all, so the cookie lasts for the browser session. A negative age
  // is sent as 0, which tells the browser to delete it.
  if (c.maxAge > 0) out += "; Max-Age=" + std::to_string(c.maxAge);
  else if (c.maxAge < 0) out += "; Max-Age=0";
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.sameSite) {
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
    case SameSite::Unset: break;
  }
  // Appended directly, because SetHeader would remove the cookies set before.
  headers.emplace_back("Set-Cookie", std::move(out));
}

// Turns the response into a plain-text error. Other headers stay, which callers use to send, say,
// Allow or Content-Range along with it. A file or reader chosen earlier is given up.
void Response::HttpError(int code, std::string_view text) {
  status = code;
  DelHeader("Content-Length");
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  SetHeader("X-Content-Type-Options", "nosniff");
  body = std::string(text) + "\n";
  serveFile_ = false;
  reader_ = nullptr;
}

// Only records the request; the file is opened in ServeFileInto, when the exchange prepares the
// answer. Body text, file and reader exclude one another, so the setters of the latter two clear
// what was chosen before.
void Response::ServeFile(std::string path, std::string contentType) {
  filePath_ = std::move(path);
  fileType_ = std::move(contentType);
  serveFile_ = true;
  reader_ = nullptr;
  body.clear();
}

// The reader is called repeatedly and ends the body by returning 0. The length may be -1 if
// unknown, as the proxy passes it on when the backend states none.
void Response::SetBodyReader(BodyReader reader, int64_t length) {
  reader_ = std::move(reader);
  readerLength_ = length;
  serveFile_ = false;
  body.clear();
}

// ---- file responses ----

namespace internal {
namespace {

// A body made of literal texts and slices of one open file.
class SegmentReader {
 public:
  struct Segment {
    std::string text;
    int64_t offset = 0, length = 0;  // of the file, when text is empty and length > 0
  };
  // Takes over fd, which the destructor closes. The object is therefore held by shared_ptr: a copy
  // would close the same descriptor a second time.
  SegmentReader(int fd, std::vector<Segment> segs) : fd_(fd), segs_(std::move(segs)) {}
  ~SegmentReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Serves at most one segment per call, so it often returns less than n. For n above 0, a result
  // of 0 means that all segments are done.
  Result<size_t> Read(char* buf, size_t n) {
    while (i_ < segs_.size()) {
      Segment& s = segs_[i_];
      if (!s.text.empty()) {
        size_t k = std::min(n, s.text.size() - pos_);
        std::memcpy(buf, s.text.data() + pos_, k);
        pos_ += k;
        if (pos_ == s.text.size()) Next();
        return k;
      }
      // pos_ counts within the current segment. One with neither text nor length is passed over,
      // since returning 0 for it would end the body early.
      int64_t left = s.length - static_cast<int64_t>(pos_);
      if (left <= 0) {
        Next();
        continue;
      }
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
      ssize_t r;
      do {
        // pread leaves the descriptor's own position alone, so segments may lie in any order or
        // overlap. A call interrupted by a signal is repeated.
        r = ::pread(fd_, buf, want, s.offset + static_cast<off_t>(pos_));
      } while (r < 0 && errno == EINTR);
      if (r < 0) return Fail(Error::Errno("read", "", errno));
      // The length was announced from the size at opening, so an early end of file has to be an
      // error rather than a short body.
      if (r == 0) return Fail("read: file shrank while being sent");
      pos_ += static_cast<size_t>(r);
      if (static_cast<int64_t>(pos_) == s.length) Next();
      return static_cast<size_t>(r);
    }
    return 0;
  }

 private:
  void Next() {
    ++i_;
    pos_ = 0;
  }
  int fd_;
  std::vector<Segment> segs_;
  size_t i_ = 0, pos_ = 0;
};

std::string Boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  // 16 and 8 hex digits make 24 characters, which fit the buffer with the closing zero.
  std::snprintf(buf, sizeof buf, "%016llx%08llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng() & 0xffffffffULL));
  return buf;
}

// Serves the file at path as the answer to req; fills out. Runs on the
// request's task.
void ServeFileInto(const Request& req, Response& resp, const std::string& path, const std::string& givenType,
                   Outgoing& out) {
  // Copies the error into out, since Prepare takes nothing more from resp after a file response.
  // It does not close fd: until the SegmentReader takes it over, each exit after a successful open
  // must do that first.
  auto fail = [&](int status, std::string_view text) {
    resp.HttpError(status, text);
    out.status = resp.status;
    out.headers = resp.headers;
    out.body = resp.body;
    out.length = static_cast<int64_t>(out.body.size());
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return fail(404, "404 page not found");
    if (e == EACCES || e == EPERM) return fail(403, "403 Forbidden");
    return fail(500, "500 Internal Server Error");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(404, "404 page not found");
  }
  int64_t size = st.st_size;
  std::time_t mtime = st.st_mtim.tv_sec;

  // The type is taken from the first source that has one: the caller, the handler's header, the
  // file extension, then the first 512 bytes.
  std::string ctype = givenType;
  if (ctype.empty()) ctype = resp.Header("Content-Type");
  if (ctype.empty()) ctype = TypeByExtension(path);
  if (ctype.empty()) {
    char head[512];
    // An empty file or a failed read gives an empty sample. The reader later uses explicit
    // offsets, so sampling does not disturb it.
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    ctype = DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  bool getOrHead = req.method == "GET" || req.method == "HEAD";

  // Preconditions on the modification time (whole seconds, as HTTP dates are).
  if (mtime > 0) {
    // The client wants the answer only if the file has not changed since that date. A missing or
    // unreadable date gives nullopt and the check is passed over.
    if (auto ius = ParseHttpDate(req.Header("If-Unmodified-Since")); ius && mtime > *ius) {
      ::close(fd);
      return fail(412, "Precondition Failed");
    }
    // If-None-Match takes precedence over the date in HTTP, so its mere presence turns this check
    // off.
    if (getOrHead && req.Header("If-None-Match").empty()) {
      if (auto ims = ParseHttpDate(req.Header("If-Modified-Since")); ims && mtime <= *ims) {
        ::close(fd);
        resp.DelHeader("Content-Type");
        resp.DelHeader("Content-Length");
        resp.SetHeader("Last-Modified", FormatHttpDate(mtime));
        // The client's copy is still current. The answer carries headers but no body, and -1
        // leaves the length open rather than claiming 0.
        out.status = 304;
        out.headers = resp.headers;
        out.noBody = true;
        out.length = -1;
        return;
      }
    }
    resp.SetHeader("Last-Modified", FormatHttpDate(mtime));
  }
  resp.SetHeader("Accept-Ranges", "bytes");

  // Other methods ignore Range and get the whole file.
  std::string range = getOrHead ? req.Header("Range") : "";
  if (!range.empty()) {
    std::string ifRange = req.Header("If-Range");
    if (!ifRange.empty()) {
      auto d = ParseHttpDate(ifRange);
      // If-Range asks for the part only if the file is still the one the client has, so the times
      // must be equal, not just no later. An entity tag does not parse as a date.
      if (!d || mtime <= 0 || *d != mtime) range.clear();  // changed (or an entity tag): whole file
    }
  }
  std::vector<ByteRange> ranges;
  if (!range.empty()) {
    auto parsed = ParseRange(range, size);
    if (!parsed) {
      ::close(fd);
      // Tells the client the real size, so that it can ask again with a range that fits.
      if (parsed.error().text() == "invalid range: failed to overlap") {
        resp.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      }
      return fail(416, parsed.error().text());
    }
    ranges = std::move(*parsed);
    int64_t sum = 0;
    for (auto& r : ranges) sum += r.length;
    // For 1000 bytes, "0-799,500-999" asks for 800 + 500 = 1300, so overlapping ranges cannot make
    // the answer larger than the file by much.
    if (sum > size) ranges.clear();  // asking for more than the file: send it whole
  }

  std::vector<SegmentReader::Segment> segs;
  int64_t length = 0;
  // The handler's own status holds for a whole file; the range branches replace it with 206.
  out.status = resp.status;
  if (ranges.size() == 1) {
    const ByteRange& r = ranges[0];
    out.status = 206;
    // The last position is inclusive: start 700 and length 300 of 1000 bytes give "bytes
    // 700-999/1000".
    resp.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                        "/" + std::to_string(size));
    resp.SetHeader("Content-Type", ctype);
    segs.push_back({"", r.start, r.length});
    length = r.length;
  } else if (ranges.size() > 1) {
    out.status = 206;
    std::string boundary = Boundary();
    resp.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    bool first = true;
    for (const ByteRange& r : ranges) {
      // From the second part on, the line break in front belongs to the delimiter and ends the
      // preceding file slice, which brings none of its own.
      std::string head = (first ? "" : "\r\n") + std::string("--") + boundary + "\r\nContent-Range: bytes " +
                         std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                         std::to_string(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      first = false;
      // Adds up exactly the bytes the segments will deliver, because this sum is announced as the
      // length of the body. It must be taken before head is moved away.
      length += static_cast<int64_t>(head.size()) + r.length;
      segs.push_back({std::move(head), 0, 0});
      segs.push_back({"", r.start, r.length});
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    length += static_cast<int64_t>(tail.size());
    segs.push_back({std::move(tail), 0, 0});
  } else {
    resp.SetHeader("Content-Type", ctype);
    // An empty file gets no segment, so the first read returns 0.
    if (size > 0) segs.push_back({"", 0, size});
    length = size;
  }
  // From here the reader owns fd, and nothing below may close it.
  auto reader = std::make_shared<SegmentReader>(fd, std::move(segs));
  out.headers = resp.headers;
  out.length = length;
  // The callable shares the reader, so the file stays open until the last copy of out.reader is
  // gone.
  out.reader = [reader](char* buf, size_t n) { return reader->Read(buf, n); };
}

}  // namespace

// Turns a finished Response into what goes on the wire. resp is used up on the way: its body,
// reader and headers may be moved out.
Outgoing Exchange::Prepare(const Request& req, Response& resp) {
  Outgoing out;
  if (resp.status < 100 || resp.status > 999) {
    log::Error("http: invalid response status", {{"status", resp.status}, {"path", req.path}});
    // The response is replaced as a whole, so no header, file or reader of the broken one gets
    // into the error answer.
    resp = Response{};
    resp.HttpError(500, "Internal Server Error");
  }
  if (resp.serveFile_) {
    ServeFileInto(req, resp, resp.filePath_, resp.fileType_, out);
  } else {
    out.status = resp.status;
    if (resp.reader_) {
      out.reader = std::move(resp.reader_);
      out.length = resp.readerLength_;
    } else {
      out.body = std::move(resp.body);
      out.length = static_cast<int64_t>(out.body.size());
    }
    // An unknown length (-1) counts as a body, since only 0 says that nothing will come.
    bool hasBody = out.reader ? out.length != 0 : !out.body.empty();
    // With a Content-Encoding the bytes are encoded, and guessing from them would give the type of
    // the wrapping. A reader is not sampled either, because that would consume its first bytes; it
    // gets the general type.
    if (hasBody && resp.Header("Content-Type").empty() && resp.Header("Content-Encoding").empty()) {
      resp.SetHeader("Content-Type", out.reader ? "application/octet-stream" : DetectContentType(out.body));
    }
    out.headers = std::move(resp.headers);
  }
  // The length is the server's to write; a handler's own value is dropped.
  std::erase_if(out.headers, [](const auto& h) {
    return EqualFold(h.first, "Content-Length") || EqualFold(h.first, "Transfer-Encoding");
  });
  if (FirstOf(out.headers, "Date").empty()) out.headers.emplace_back("Date", FormatHttpDate(std::time(nullptr)));
  // These statuses never have a body in HTTP. Dropping the reader also releases the file or
  // backend connection it holds.
  if (out.status < 200 || out.status == 204 || out.status == 304) {
    out.noBody = true;
    out.reader = nullptr;
    out.body.clear();
    out.length = out.status == 304 ? -1 : 0;
  }
  // Length and headers stay as they are for GET, since a HEAD answer describes the body without
  // sending it.
  if (req.method == "HEAD") out.noBody = true;
  return out;
}

}  // namespace internal

// ---- upgrade checks ----

namespace {

bool SameOrigin(const Request& req) {
  std::string origin = req.Header("Origin");
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  std::string host = origin.substr(scheme + 3);
  size_t slash = host.find('/');
  if (slash != std::string::npos) host = host.substr(0, slash);
  return internal::EqualFold(host, req.Header("Host"));
}

bool ValidKey(const std::string& key) {
  // Base64 of 16 bytes: 22 characters and "==".
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  return std::all_of(key.begin(), key.begin() + 22,
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
}

}  // namespace

// Checks the handshake step by step and hands over to the connection only if all of it fits. A
// refusal by these checks puts the HTTP error into resp and returns the reason, so the caller need
// not write an answer.
Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const Request& req, Response& resp, const WebSocketOptions& opts) {
  const std::string bad = "websocket: the client is not using the websocket protocol: ";
  auto refuse = [&](int status, std::string text) -> Result<std::shared_ptr<WebSocket>> {
    resp.HttpError(status, StatusText(status));
    return Fail(std::move(text));
  };
  if (req.method != "GET") return refuse(405, bad + "request method is not GET");
  if (!internal::HasToken(req.Header("Connection"), "upgrade")) {
    return refuse(400, bad + "'upgrade' token not found in 'Connection' header");
  }
  if (!internal::HasToken(req.Header("Upgrade"), "websocket")) {
    return refuse(400, bad + "'websocket' token not found in 'Upgrade' header");
  }
  if (req.Header("Sec-WebSocket-Version") != "13") {
    // Tells the client which version would be accepted. HttpError leaves this header in place.
    resp.SetHeader("Sec-WebSocket-Version", "13");
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  // A given checkOrigin replaces the same-origin test entirely instead of adding to it.
  bool allowed = opts.checkOrigin ? opts.checkOrigin(req) : SameOrigin(req);
  if (!allowed) return refuse(403, "websocket: request origin not allowed");
  if (!ValidKey(req.Header("Sec-WebSocket-Key"))) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value "
                  "of 16-byte in length");
  }
  internal::Exchange* ex = internal::Exchange::Of(req);
  if (!ex) return refuse(500, "websocket: the request did not come from a server connection");
  return ex->Upgrade(resp, opts);
}

// ---- routing ----

struct Router::Impl {
  // The order is the ranking: Better compares these values and the smaller one wins, so a new kind
  // has to be inserted at its rank.
  enum class Kind { Exact, Params, Prefix };
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    Kind kind = Kind::Exact;
    std::vector<Segment> segs;  // Params
    std::string prefix;         // Prefix: without the trailing "/*"
    HandlerFunc fn;
    // Order of registration, the last resort when two routes are otherwise equal.
    size_t order = 0;
  };
  // Guards routes and next. Handle takes it exclusively, ServeHTTP shared, so requests do not
  // block one another.
  mutable std::shared_mutex mu;
  std::vector<Route> routes;
  size_t next = 0;

  // Needs a text that starts with "/", which it removes unseen. "/a/b" gives "a" and "b", "/a/"
  // gives "a" and an empty segment, and "/" one empty segment, so a trailing slash counts in
  // matching. The views point into the caller's text.
  static std::vector<std::string_view> Split(std::string_view p) {
    std::vector<std::string_view> out;
    p.remove_prefix(1);
    while (true) {
      size_t s = p.find('/');
      out.push_back(p.substr(0, s));
      if (s == std::string_view::npos) break;
      p.remove_prefix(s + 1);
    }
    return out;
  }

  // An empty route method takes any request, and a GET route serves HEAD too; the body is left out
  // later in Prepare.
  static bool MethodFits(const std::string& routeMethod, const std::string& m) {
    return routeMethod.empty() || routeMethod == m || (routeMethod == "GET" && m == "HEAD");
  }

  // Whether route matches; fills params.
  static bool Match(const Route& r, const std::string& path, const std::vector<std::string>& decoded, Headers* params) {
    switch (r.kind) {
      case Kind::Exact: return path == r.pattern;
      case Kind::Prefix:
        if (r.prefix.empty()) {
          params->emplace_back("*", path.substr(1));
          return true;
        }
        if (path == r.prefix) {
          params->emplace_back("*", "");
          return true;
        }
        if (path.size() > r.prefix.size() && path.compare(0, r.prefix.size(), r.prefix) == 0 &&
            path[r.prefix.size()] == '/') {
          params->emplace_back("*", path.substr(r.prefix.size() + 1));
          return true;
        }
        return false;
      case Kind::Params:
        if (decoded.size() != r.segs.size()) return false;
        for (size_t i = 0; i < decoded.size(); ++i) {
          if (r.segs[i].param) {
            // A parameter never matches an empty segment. ServeHTTP also turns undecodable
            // segments into empty ones, so those do not match here either. A false result may
            // leave params partly filled.
            if (decoded[i].empty()) return false;
            params->emplace_back(r.segs[i].text, decoded[i]);
          } else if (decoded[i] != r.segs[i].text) {
            return false;
          }
        }
        return true;
    }
    return false;
  }

  // True when a is more specific than b.
  static bool Better(const Route& a, const Route& b) {
    if (a.kind != b.kind) return static_cast<int>(a.kind) < static_cast<int>(b.kind);
    if (a.kind == Kind::Prefix && a.prefix.size() != b.prefix.size()) return a.prefix.size() > b.prefix.size();
    if (a.kind == Kind::Params) {
      for (size_t i = 0; i < a.segs.size() && i < b.segs.size(); ++i) {
        // The first position where only one of them has a parameter decides: "/a/{x}" beats
        // "/{y}/b" for the path "/a/b".
        if (a.segs[i].param != b.segs[i].param) return !a.segs[i].param;
      }
    }
    // A route for the exact method beats one for any method.
    if (a.method.empty() != b.method.empty()) return !a.method.empty();
    return a.order < b.order;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// Checks the pattern fully before touching the table. A refused one is logged and otherwise
// ignored, so the caller gets no error.
void Router::Handle(std::string method, std::string pattern, HandlerFunc fn) {
  Impl::Route r;
  r.method = std::move(method);
  r.pattern = pattern;
  r.fn = std::move(fn);
  auto refuse = [&](const char* why) {
    log::Error("http: invalid route pattern", {{"pattern", pattern}, {"reason", why}});
  };
  if (pattern.empty() || pattern.front() != '/') return refuse("must begin with /");
  if (!r.method.empty() && !IsToken(r.method)) return refuse("invalid method");
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, "/*") == 0) {
    r.kind = Impl::Kind::Prefix;
    r.prefix = pattern.substr(0, pattern.size() - 2);
    if (r.prefix.find_first_of("*{}") != std::string::npos) return refuse("a prefix pattern takes no parameters");
  } else if (pattern.find_first_of("*{}") == std::string::npos) {
    r.kind = Impl::Kind::Exact;
  } else {
    r.kind = Impl::Kind::Params;
    std::vector<std::string> names;
    for (std::string_view seg : Impl::Split(pattern)) {
      Impl::Segment s;
      // A name needs at least one character, so "{}" fails this test and is refused by the next
      // branch.
      if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}') {
        s.param = true;
        s.text = std::string(seg.substr(1, seg.size() - 2));
        if (s.text.find_first_of("{}*/") != std::string::npos) return refuse("invalid parameter name");
        // Lookups by name return the first match, so a second parameter of the same name could not
        // be reached.
        if (std::find(names.begin(), names.end(), s.text) != names.end()) return refuse("duplicate parameter");
        names.push_back(s.text);
      } else if (seg.find_first_of("*{}") != std::string::npos) {
        return refuse("a parameter must be a whole segment");
      } else {
        s.text = std::string(seg);
      }
      r.segs.push_back(std::move(s));
    }
  }
  std::unique_lock lk(impl_->mu);
  // Registering the same method and pattern again replaces the handler but keeps the old rank.
  // Patterns are compared as text, so "/{a}" and "/{b}" are two routes.
  for (auto& old : impl_->routes) {
    if (old.method == r.method && old.pattern == r.pattern) {
      r.order = old.order;
      old = std::move(r);
      return;
    }
  }
  r.order = impl_->next++;
  impl_->routes.push_back(std::move(r));
}

void Router::HandleWebSocket(std::string pattern, WebSocketOptions opts, WebSocketHandler fn) {
  Handle("GET", std::move(pattern), [opts = std::move(opts), fn = std::move(fn)](const Request& req, Response& resp) {
    auto ws = UpgradeWebSocket(req, resp, opts);
    // A failed upgrade has left its answer in resp, so there is nothing to add.
    if (!ws) return;
    fn(*ws, req);
  });
}

namespace {

std::string EscapePath(std::string_view p) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::strchr("-._~/:@!$&'()*+,;=", c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // One byte becomes two hex digits, high half first: a space, 0x20, gives "%20". UTF-8
      // letters are escaped byte by byte.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string np = CleanPath(p.front() == '/' ? p : "/" + p);
  // The trailing slash is put back after cleaning, because "/dir/" and "/dir" are different paths
  // to the routes.
  if (p.back() == '/' && np != "/") np += "/";
  return np;
}

}  // namespace

void Router::ServeHTTP(Request& req, Response& resp) const {
  if (req.method != "CONNECT") {
    std::string clean = CleanRequestPath(req.path);
    // A path that is not in clean form is redirected instead of served, so routes see one spelling
    // only. CONNECT is exempt.
    if (clean != req.path) {
      // req.path is already decoded and must be escaped again for the header; the query is still
      // raw and goes along unchanged.
      std::string loc = EscapePath(clean);
      if (!req.query.empty()) loc += "?" + req.query;
      resp.status = 301;
      resp.SetHeader("Location", loc);
      if (req.method == "GET" || req.method == "HEAD") {
        resp.SetHeader("Content-Type", "text/html; charset=utf-8");
        resp.body = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
      }
      return;
    }
  }
  // Parameters are matched segment by segment on the raw path, so an
  // escaped "/" stays inside its segment.
  std::vector<std::string> decoded;
  std::string rawPath, rawQuery;
  if (internal::SplitTarget(req.target, &rawPath, &rawQuery) && !rawPath.empty() && rawPath.front() == '/') {
    // Splitting comes before unescaping: "/a%2Fb/c" gives "a/b" and "c", two segments rather than
    // three.
    for (std::string_view seg : Impl::Split(rawPath)) decoded.push_back(internal::UnescapePath(seg).value_or(""));
  } else {
    for (std::string_view seg : Impl::Split(req.path.empty() ? "/" : req.path)) decoded.emplace_back(seg);
  }

  // A copy, so that the handler runs after the lock is released. A long request then does not hold
  // up Handle, and a route replaced meanwhile does not pull the function away.
  HandlerFunc fn;
  std::vector<std::string> allowed;
  {
    std::shared_lock lk(impl_->mu);
    const Impl::Route* best = nullptr;
    Headers bestParams;
    for (const auto& r : impl_->routes) {
      // Fresh for each route, because a failed match may leave entries behind.
      Headers params;
      if (!Impl::Match(r, req.path, decoded, &params)) continue;
      if (!Impl::MethodFits(r.method, req.method)) {
        // The path fits but the method does not, which makes the answer 405 instead of 404 if no
        // other route takes the request. The method is not empty here, since an empty one fits any
        // request.
        allowed.push_back(r.method);
        if (r.method == "GET") allowed.push_back("HEAD");
        continue;
      }
      if (!best || Impl::Better(r, *best)) {
        // The pointer into the vector is valid only under the lock, so function and parameters are
        // taken out before the block ends.
        best = &r;
        bestParams = std::move(params);
      }
    }
    if (best) {
      fn = best->fn;
      req.pathParams = std::move(bestParams);
    }
  }
  if (fn) {
    fn(req, resp);
    return;
  }
  if (!allowed.empty()) {
    std::sort(allowed.begin(), allowed.end());
    // unique removes only neighbouring duplicates, hence the sort before it.
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    resp.SetHeader("Allow", allow);
    resp.HttpError(405, "Method Not Allowed");
    return;
  }
  resp.HttpError(404, "404 page not found");
}

}  // namespace quillmar::net
