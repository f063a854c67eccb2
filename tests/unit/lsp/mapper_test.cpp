/*
 * Checks how a Mapper turns a zero-based line and UTF-16 column into a byte offset, and which
 * error it gives for a position it can't place. One table drives single positions through
 * PositionOffset, another drives pairs through RangeOffsets. The other tests reuse one Mapper
 * after errors, call one from several threads at once, and pin the printed form of positions and
 * ranges.
 */
#include "lsp/mapper.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace quillmar::lsp;

namespace {

// A case expects either an offset or an error: want at 0 or above goes with a null wantError, -1
// with the exact message.
struct OffsetCase {
  const char* name;
  std::string content;
  uint32_t line;
  uint32_t character;
  long want;  // -1: an error is expected
  const char* wantError;
};

const std::string kSmile = "\xF0\x9F\x98\x80";  // U+1F600: four bytes, two UTF-16 units
const std::string kEAcute = "\xC3\xA9";         // U+00E9: two bytes, one unit

const OffsetCase kOffsetCases[] = {
    // "abc\n": lines start at 0 and 4.
    {"nl/end of text", "abc\n", 0, 3, 3, nullptr},
    {"nl/past newline", "abc\n", 0, 4, -1, "column is beyond end of line"},
    {"nl/empty last line", "abc\n", 1, 0, 4, nullptr},
    {"nl/past empty last line", "abc\n", 1, 1, -1, "column is beyond end of file"},
    {"nl/one line past the last", "abc\n", 2, 0, 4, nullptr},
    {"nl/column one line past the last", "abc\n", 2, 1, -1, "column is beyond end of file"},
    {"nl/line out of range", "abc\n", 3, 0, -1, "line number 3 out of range 0-2"},
    // "abc" without a newline.
    {"plain/end", "abc", 0, 3, 3, nullptr},
    {"plain/past end", "abc", 0, 4, -1, "column is beyond end of file"},
    {"plain/line after", "abc", 1, 0, 3, nullptr},
    {"plain/line out of range", "abc", 2, 0, -1, "line number 2 out of range 0-1"},
    // Empty content.
    {"empty/origin", "", 0, 0, 0, nullptr},
    {"empty/next line", "", 1, 0, 0, nullptr},
    {"empty/column", "", 0, 1, -1, "column is beyond end of file"},
    {"empty/column next line", "", 1, 1, -1, "column is beyond end of file"},
    {"empty/line out of range", "", 2, 0, -1, "line number 2 out of range 0-1"},
    {"huge line", "abc", 4294967295u, 0, -1, "line number 4294967295 out of range 0-1"},
    // Characters of several bytes and above U+FFFF.
    {"astral/before", "a" + kSmile + "b", 0, 1, 1, nullptr},
    {"astral/between halves", "a" + kSmile + "b", 0, 2, 1, nullptr},
    {"astral/after", "a" + kSmile + "b", 0, 3, 5, nullptr},
    {"astral/end", "a" + kSmile + "b", 0, 4, 6, nullptr},
    {"astral/second line", "x\n" + kSmile + kSmile + "\n", 1, 4, 10, nullptr},
    {"astral/second line between", "x\n" + kSmile + kSmile + "\n", 1, 3, 6, nullptr},
    {"two-byte", kEAcute + "x", 0, 1, 2, nullptr},
    {"two-byte end", kEAcute + "x", 0, 2, 3, nullptr},
    {"three-byte",
     "\xE2\x82\xAC"
     "x",
     0, 1, 3, nullptr},  // U+20AC
    {"encoded U+FFFD is a character",
     "\xEF\xBF\xBD"
     "x",
     0, 1, 3, nullptr},
    // Invalid UTF-8 stops a conversion that reaches it, and only then.
    {"invalid/before",
     "a\xFF"
     "b",
     0, 1, 1, nullptr},
    {"invalid/at",
     "a\xFF"
     "b",
     0, 2, -1, "buffer contains invalid UTF-8 text"},
    {"invalid/stray continuation", "\x80", 0, 1, -1, "buffer contains invalid UTF-8 text"},
    {"invalid/overlong", "\xC0\xAF", 0, 1, -1, "buffer contains invalid UTF-8 text"},
    {"invalid/surrogate", "\xED\xA0\x80", 0, 1, -1, "buffer contains invalid UTF-8 text"},
    {"invalid/above U+10FFFF", "\xF4\x90\x80\x80", 0, 1, -1, "buffer contains invalid UTF-8 text"},
    {"invalid/cut at end", "a\xF0\x9F\x98", 0, 2, -1, "buffer contains invalid UTF-8 text"},
    {"invalid/cut by newline", "\xE2\x82\n", 0, 1, -1, "buffer contains invalid UTF-8 text"},
    // A carriage return is an ordinary character.
    {"crlf/newline column", "ab\r\ncd", 0, 3, 3, nullptr},
    {"crlf/past newline", "ab\r\ncd", 0, 4, -1, "column is beyond end of line"},
    {"crlf/second line", "ab\r\ncd", 1, 2, 6, nullptr},
};

}  // namespace

TEST(LspMapper, PositionOffset) {
  for (const auto& c : kOffsetCases) {
    Mapper m(DocumentURI("file:///a.txt"), c.content);
    auto got = m.PositionOffset(Position{c.line, c.character});
    if (c.want < 0) {
      // The message is evaluated only when the assertion fails, which is when got holds an offset
      // to print.
      ASSERT_FALSE(got) << c.name << ": got offset " << *got;
      EXPECT_EQ(got.error().text(), c.wantError) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, static_cast<size_t>(c.want)) << c.name;
    }
  }
}

TEST(LspMapper, MapperStaysUsableAfterErrors) {
  Mapper m(DocumentURI("file:///a.txt"), "ab\ncd");
  EXPECT_FALSE(m.PositionOffset({9, 0}));
  EXPECT_FALSE(m.PositionOffset({0, 9}));
  EXPECT_EQ(*m.PositionOffset({1, 1}), 4u);
}

TEST(LspMapper, RangeOffsets) {
  Mapper m(DocumentURI("file:///a.txt"), "abc\ndef\n");
  struct {
    const char* name;
    Range range;
    size_t start, end;
    const char* wantError;
  } cases[] = {
      {"ordinary", {{0, 1}, {1, 2}}, 1, 6, nullptr},
      {"start after end comes back unchanged", {{1, 2}, {0, 1}}, 6, 1, nullptr},
      {"invalid start wins over valid end", {{0, 9}, {0, 1}}, 0, 0, "column is beyond end of line"},
      {"invalid end", {{0, 1}, {7, 0}}, 0, 0, "line number 7 out of range 0-3"},
      {"both invalid: the start's error", {{9, 0}, {0, 9}}, 0, 0, "line number 9 out of range 0-3"},
  };
  for (const auto& c : cases) {
    auto got = m.RangeOffsets(c.range);
    if (c.wantError) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.wantError) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->first, c.start) << c.name;
      EXPECT_EQ(got->second, c.end) << c.name;
    }
  }
}

// No conversion is made before the threads start, so anything a Mapper sets up on first use is set
// up while eight calls compete.
TEST(LspMapper, ConcurrentFirstConversions) {
  std::string content;
  for (int i = 0; i < 2000; ++i) content += "line " + std::to_string(i) + "\n";
  Mapper m(DocumentURI("file:///big.txt"), content);
  std::vector<std::thread> threads;
  std::vector<size_t> got(8);
  for (size_t t = 0; t < got.size(); ++t) {
    // t is captured by value because the loop goes on changing it. The threads write to separate
    // elements of got, which has its full size before they start.
    threads.emplace_back([&, t] { got[t] = *m.PositionOffset({static_cast<uint32_t>(1000 + t), 2}); });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) {
    // The text is ASCII, so column 2 lies two bytes after the start of the line.
    EXPECT_EQ(got[t], content.find("line " + std::to_string(1000 + t) + "\n") + 2);
  }
}

TEST(LspPosition, TextForms) {
  Position p{3, 7};
  EXPECT_EQ(Format(p), "3:7");
  EXPECT_EQ(Format(Range{p, {4, 0}}), "3:7-4:0");
}
