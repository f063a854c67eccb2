// Texts that follow Go's formatting rules, kept in one place: %q quoting,
// durations and RFC 3339 time stamps.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::core {

// Go's strconv.Quote (%q): double quotes, escapes for quotes, backslashes,
// control and non-printable characters, \x for bytes that are not UTF-8.
std::string GoQuote(std::string_view s);
// GoQuote(s) appended to out.
void AppendGoQuote(std::string& out, std::string_view s);

// Go's time.Duration.String: "1h2m3.5s", "1.5ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC with seconds ("2006-01-02T15:04:05Z").
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// RFC 3339 in UTC with nanoseconds, trailing zeros dropped (Go's RFC3339Nano).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// Local time with milliseconds and offset, as log records carry it.
std::string FormatTimeMillis(std::chrono::system_clock::time_point t);
// Parses RFC 3339 (with optional fraction and any offset).
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace quillmar::core
