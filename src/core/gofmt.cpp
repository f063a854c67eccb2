/*
 * Turns strings, durations and time points into text, and parses time stamps back. DecodeRune is
 * the shared UTF-8 step: ValidUTF8 stops at its first failure, while AppendGoQuote escapes the
 * offending byte and goes on. FormatFrac supplies the trimmed fraction for both durations and UTC
 * stamps, whereas FormatTimeMillis keeps a fixed three digits. The functions keep no state between
 * calls; the local-time form depends on the process's time zone.
 */
#include "core/gofmt.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace quillmar::core {

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  // The caller must ensure i < s.size(). r is meaningful only when the returned length is not 0.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n;
  // The smallest code point that needs this length; anything lower is an overlong form. C0 80
  // would decode to 0, which is below 0x80, and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask looks at the low 16 bits only, so the last two code points of every plane match, such
  // as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

// digits is a minimum width, padded with zeros. The longest use here, a two-character prefix and
// eight digits, fits the buffer.
void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out += buf;
}

std::string FormatFrac(uint64_t v, int precision) {
  // v has `precision` decimal digits of fraction; drop trailing zeros.
  std::string digits(precision, '0');
  // Filled from the right so that leading zeros survive: v = 5000 with precision 6 gives "005000",
  // then ".005". A zero fraction, or precision 0, gives an empty string without the point.
  for (int i = precision - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "" : "." + digits;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  AppendGoQuote(out, s);
  return out;
}

void AppendGoQuote(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of printable ASCII that needs no escape goes in at once.
    size_t plain = i;
    while (plain < s.size()) {
      auto c = static_cast<unsigned char>(s[plain]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next one: E2 82 followed by "a"
      // becomes \xe2\x82a.
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) AppendHex(out, "\\x", r, 2);
          else if (r < 0x10000) AppendHex(out, "\\u", r, 4);
          else AppendHex(out, "\\U", r, 8);
      }
    }
    i += n;
  }
  out += '"';
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and given back
  // in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below a second: ns, µs or ms with a fraction.
    const char* unit;
    int prec;
    if (u < 1000) {
      unit = "ns";
      prec = 0;
    } else if (u < 1000000) {
      unit = "\xC2\xB5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    // div is the number of nanoseconds in the unit: 1500000 ns has prec 6, so 1500000 / 1000000
    // gives "1", the remainder 500000 gives ".5", and the result is "1.5ms".
    uint64_t div = 1;
    for (int i = 0; i < prec; ++i) div *= 10;
    out = std::to_string(u / div) + FormatFrac(u % div, prec) + unit;
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Zero minutes are still written once there are hours, so 3600 s reads "1h0m0s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += std::to_string(s) + FormatFrac(frac, 9) + "s";
  }
  return neg ? "-" + out : out;
}

namespace {
std::string FormatUTC(std::chrono::system_clock::time_point t, bool nanos) {
  auto since = t.time_since_epoch();
  // floor, not truncation, keeps the fraction non-negative before 1970: -0.25 s becomes second -1
  // plus 750000000 ns, which prints as 23:59:59.75.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos) out += FormatFrac(static_cast<uint64_t>(ns), 9);
  out += "Z";
  return out;
}
}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t) { return FormatUTC(t, false); }
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) { return FormatUTC(t, true); }

std::string FormatTimeMillis(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[128];
  // The offset belongs to this particular moment, so daylight saving time is included. An offset
  // of 0 is written as Z whatever the zone's name.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(out, sizeof out, "%s.%03lldZ", buf, static_cast<long long>(ms));
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first so that the division and remainder work on a positive number:
    // -12600 s gives "-03:30".
    if (off < 0) off = -off;
    std::snprintf(out, sizeof out, "%s.%03lld%c%02ld:%02ld", buf, static_cast<long long>(ms), sign, off / 3600,
                  (off / 60) % 60);
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // Nineteen characters of date and time plus at least one for the zone; this also makes the fixed
  // indexes below valid.
  if (s.size() < 20) return std::nullopt;
  std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6) return std::nullopt;
  // sscanf accepts fields shorter than their width, so the separators are checked by position:
  // "2024-1-02" has no '-' at index 7 and is refused.
  if (str[4] != '-' || str[7] != '-' || (str[10] != 'T' && str[10] != 't') || str[13] != ':' || str[16] != ':')
    return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < str.size() && str[i] == '.') {
    ++i;
    int digits = 0;
    while (i < str.size() && std::isdigit(static_cast<unsigned char>(str[i]))) {
      // Digits past the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (str[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (i >= str.size()) return std::nullopt;
  long offset = 0;
  if (str[i] == 'Z' || str[i] == 'z') {
    ++i;
  } else if (str[i] == '+' || str[i] == '-') {
    int oh, om;
    if (i + 6 > str.size() || std::sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2 || str[i + 3] != ':')
      return std::nullopt;
    // Seconds east of UTC, subtracted at the end: "+02:30" gives 9000, so 12:00 there is 09:30
    // UTC.
    offset = (oh * 3600 + om * 60) * (str[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != str.size()) return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  std::time_t tt = timegm(&tm);
  // The cast drops whatever is finer than the system clock's own tick.
  return std::chrono::system_clock::time_point(std::chrono::seconds(tt - offset)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace quillmar::core
