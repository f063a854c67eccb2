/*
 * Checks that strings, durations and times are written as Go writes them, and that a time with an
 * offset reads back as the same instant.
 */
#include <gtest/gtest.h>

#include "core/gofmt.h"

using namespace quillmar::core;
using namespace std::chrono;

TEST(GoFormat, QuoteMatchesGo) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"héllo ☃ 😀", "\"héllo ☃ 😀\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\u2028", R"("\u2028")"},
      {"\u0085", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

TEST(GoFormat, DurationsMatchGo) {
  // Once hours are shown, minutes and seconds follow even when zero: 2h0m0s.
  struct {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},   {1500ns, "1.5\xC2\xB5s"},    {1500us, "1.5ms"},
      {5s, "5s"},           {90s, "1m30s"}, {3723s + 500ms, "1h2m3.5s"}, {-2s, "-2s"},
      {hours(2), "2h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(GoFormat, RFC3339RoundTrips) {
  auto t = system_clock::time_point(seconds(1700000000)) + milliseconds(250);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.25Z");
  // 23:13:20 at +01:00 is 22:13:20 UTC, the instant of t.
  auto back = ParseRFC3339("2023-11-14T23:13:20.25+01:00");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  EXPECT_FALSE(ParseRFC3339("2023-11-14 22:13:20").has_value());
  EXPECT_FALSE(ParseRFC3339("2023-11-14T22:13:20").has_value());
}
