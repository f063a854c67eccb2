#include <gtest/gtest.h>

#include "core/sniff.h"
#include "testing.h"
#include "workspace/binary.h"

using namespace quillmar;
using namespace quillmar::workspace;
using quillmar::workspace::testing::TempDir;

namespace {
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
}  // namespace

TEST(BinaryDetection, Files) {
  TempDir dir;
  // 4095 ASCII bytes, then a three-byte character cut by the probe.
  std::string cut = std::string(4095, 'a') + "\xE6\x97\xA5" + "tail\n";
  std::string cjk = Repeat("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n", 600);  // 6000 bytes of CJK text
  struct {
    std::string name, content;
    bool binary;
  } cases[] = {
      {"empty.txt", "", false},
      {"plain.txt", "hello\nworld\n", false},
      {"PHOTO.JPG", "just text", true},
      {"a.tar.gz", "just text", true},
      {"mz.txt", "MZ is where it starts\n", true},
      {"nul.txt", std::string("a\0b", 3), true},
      {"elf",
       "\x7F"
       "ELF rest",
       true},
      {"utf16.txt", std::string("\xFF\xFEh\0i\0", 6), true},
      {"utf16be.txt", std::string("\xFE\xFF\0h\0i", 6), true},
      {"utf8bom.txt", "\xEF\xBB\xBFhello world, a text of enough letters", false},
      {"pdf.txt", "%PDF-1.7 text after", true},
      {"bmp.txt", "BM and then some text", true},
      {"page.html", "<!DOCTYPE html><html><body>hi</body></html>", false},
      {"feed.xml", "<?xml version=\"1.0\"?><a/>", false},
      {"tabs.txt", "a\tb\r\nc\fe\n", false},
      // VT is white space to the character test but a binary data byte to the
      // sniffer, which decides first.
      {"vt.txt", "a\vb\n", true},
      {"esc10.txt", Repeat("\x1B", 10) + std::string(90, 'x'), false},
      {"esc11.txt", Repeat("\x1B", 11) + std::string(89, 'x'), true},
      {"fffd.txt", "text with \xEF\xBF\xBD in it", true},
      {"invalid.txt", "caf\xE9 latin-1", true},
      {"cut-at-end.txt", "ends inside \xE6\x97", true},
      // A probe that cuts a character while the file goes on is text.
      {"cut.txt", cut, false},
      {"cjk.txt", cjk, false},
      // Invalid bytes elsewhere in a long file still count.
      {"cut-bad.txt", "\xFF" + cut, true},
  };
  for (const auto& c : cases) {
    dir.Write(c.name, c.content);
    auto got = IsBinaryFile(dir / c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.binary) << c.name;
  }
  // A binary extension is answered without opening the file.
  auto missing = IsBinaryFile(dir / "nowhere/logo.PNG");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(*missing);
  auto gone = IsBinaryFile(dir / "nowhere.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text().rfind("binary matcher couldn't open file \"" + dir / "nowhere.txt" + "\": ", 0), 0u)
      << gone.error().text();
  dir.Mkdir("sub");
  auto d = IsBinaryFile(dir / "sub");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text().rfind("binary matcher had error reading: ", 0), 0u) << d.error().text();
}

TEST(BinaryDetection, ControlCharacterAnalysis) {
  struct {
    std::string bytes;
    bool goesOn, binary;
  } cases[] = {
      {"", false, false},
      {"\t\n\v\f\r text", false, false},
      {"ab\xE6\x97", false, true},  // cut at the real end: U+FFFD
      {"ab\xE6\x97", true, false},  // cut by the probe: left out
      {"ab\xF0\x9F\x98", true, false},
      {"ab\xC3", true, false},
      {"ab\xFF", true, true},  // not a lead byte: invalid wherever it is
      {"ab\x80", true, true},  // a stray continuation byte
      {"\xE6\x97"
       "ab",
       true, true},                             // cut at the start: invalid
      {"\xC2\x85 next line", false, false},     // U+0085 is white space
      {"\xE2\x80\x8B", false, true},            // U+200B is format (Cf), one in one
      {"\xEE\x80\x80xxxxxxxxx", false, false},  // private use, 1 in 10
      {"\xEE\x80\x80\xEE\x80\x80xxxxxxxx", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AnalyzeBinaryControlChars(c.bytes, 0.1, c.goesOn), c.binary) << ::testing::PrintToString(c.bytes);
}

TEST(BinaryDetection, SniffsTheWhatwgSignatures) {
  struct {
    std::string bytes, type;
  } cases[] = {
      {"  <!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"\n<BODY bgcolor=x>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<!-- c -->", "text/html; charset=utf-8"},
      {" <?xml ", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {std::string("\xFE\xFF\0a", 4), "text/plain; charset=utf-16be"},
      {std::string("\xFF\xFE"
                   "a\0",
                   4),
       "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {std::string("\0\0\1\0", 4), "image/x-icon"},
      {"BMxx", "image/bmp"},
      {"GIF89a..", "image/gif"},
      {"RIFF1234WEBPVP8 ", "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM1234AIFF", "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("OggS\0", 5), "application/ogg"},
      {std::string("MThd\0\0\0\x06", 8), "audio/midi"},
      {"RIFF1234AVI ", "video/avi"},
      {"RIFF1234WAVE", "audio/wave"},
      {std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0mp42isom",
                   24),
       "video/mp4"},
      {std::string("\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm", 12), "video/webm"},
      {"\x1F\x8B\x08\0", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string("Rar!\x1A\x07\0", 7), "application/x-rar-compressed"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"\x1B[0m colour", "text/plain; charset=utf-8"},  // ESC is not a binary data byte
      {"a\x01"
       "b",
       "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::SniffContentType(c.bytes), c.type) << ::testing::PrintToString(c.bytes);
  // Only the first 512 bytes count.
  EXPECT_EQ(core::SniffContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

TEST(BinaryDetection, BufferPool) {
  BufferPool pool(4096);
  auto a = pool.Get();
  ASSERT_EQ(a.size(), 4096u);
  a[7] = 'x';
  pool.Put(std::move(a));
  EXPECT_EQ(pool.Idle(), 1u);
  auto b = pool.Get();
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(b[7], 0) << "handed out cleared";
  std::vector<char> other(100);
  pool.Put(std::move(other));
  EXPECT_EQ(pool.Idle(), 0u) << "a buffer of another size stays out";
  pool.Put(std::vector<char>());
  EXPECT_EQ(pool.Idle(), 0u);
}
