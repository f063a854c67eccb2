/*
 * Guesses a content type from the leading bytes of a resource. SniffContentType cuts the data to
 * the sniffing length and tries tests in a fixed order, the first match winning: HTML tags, masked
 * signatures, the MP4 and WebM parsers, then archives. If none matches, a single binary control
 * byte decides between a generic binary type and plain text. The signature tables are built on
 * first use and not changed afterwards, and the tests keep no state between calls.
 */
#include "core/sniff.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillmar::core {

namespace {

bool IsWhitespaceByte(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }
// Binary data bytes: controls other than TAB, LF, FF, CR and ESC.
bool IsBinaryDataByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// A pattern with a mask; leading whitespace bytes are skipped first when
// skipWhitespace is set.
struct Masked {
  // The pattern holds the bytes as they look after masking, and the mask must be at least as long,
  // since both are indexed together.
  std::string_view pattern;
  std::string_view mask;
  bool skipWhitespace;
  const char* type;
};

bool MatchMasked(std::string_view data, const Masked& m) {
  size_t i = 0;
  if (m.skipWhitespace)
    while (i < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  // i stops at data.size() at the latest, so the subtraction cannot wrap.
  if (data.size() - i < m.pattern.size()) return false;
  for (size_t k = 0; k < m.pattern.size(); ++k) {
    // Only the data is masked. Where the mask byte is 00 the pattern byte must therefore be 00
    // too, as in the four size bytes after "RIFF"; any other value there could never match.
    if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(m.mask[k])) !=
        static_cast<unsigned char>(m.pattern[k]))
      return false;
  }
  return true;
}

// An HTML pattern: compared without regard to ASCII case after leading
// whitespace, and followed by a tag-terminating byte.
bool MatchHTML(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  // The extra byte is the terminator: data that ends right after "<B" is not a match.
  if (data.size() - i < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(data[i + k]);
    // Only the data is folded, so the tags in the table must be in upper case: 'd' (0x64) becomes
    // 'D' (0x44).
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c != static_cast<unsigned char>(tag[k])) return false;
  }
  return IsTagTerminator(static_cast<unsigned char>(data[i + tag.size()]));
}

using namespace std::string_view_literals;

// Because a terminator must follow, "<B" does not match "<BODY>"; the longer tag needs its own
// entry.
constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML"sv,
                                                        "<HTML"sv,
                                                        "<HEAD"sv,
                                                        "<SCRIPT"sv,
                                                        "<IFRAME"sv,
                                                        "<H1"sv,
                                                        "<DIV"sv,
                                                        "<FONT"sv,
                                                        "<TABLE"sv,
                                                        "<A"sv,
                                                        "<STYLE"sv,
                                                        "<TITLE"sv,
                                                        "<B"sv,
                                                        "<BODY"sv,
                                                        "<BR"sv,
                                                        "<P"sv,
                                                        "<!--"sv};

// The exact and masked signatures after the HTML ones, in the standard's
// order: scriptable and text types, then images, audio and video.
const std::vector<Masked>& Signatures() {
  // The sv suffix keeps the zero bytes inside a literal; a view made from a plain C string would
  // end at the first one. "AIFF" and "AVI " stand in separate literals because A is a hex digit
  // and would be drawn into the \x00 before it. The three RIFF formats differ only from byte 8 on.
  static const std::vector<Masked> sigs = {
      {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
      {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"},
      {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/postscript"},
      {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
      // Images.
      {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
      {"BM"sv, "\xFF\xFF"sv, false, "image/bmp"},
      {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
      {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
       "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"},
      {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"},
      // Audio and video.
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
      {"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
      {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
  };
  return sigs;
}

// Archives, tested after the video types.
const std::vector<Masked>& LaterSignatures() {
  static const std::vector<Masked> sigs = {
      // Archives.
      {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"},
      {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
  };
  return sigs;
}

// The caller must make sure that four bytes exist at the offset. 00 00 00 18 gives 24.
uint32_t BigEndian32(std::string_view d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) | (uint32_t(uint8_t(d[at + 2])) << 8) |
         uint32_t(uint8_t(d[at + 3]));
}

// "matches the signature for MP4": an ftyp box whose major brand or one of
// whose compatible brands begins with "mp4".
bool IsMP4(std::string_view d) {
  // Twelve bytes hold the box size, "ftyp" and the major brand.
  if (d.size() < 12) return false;
  uint32_t boxSize = BigEndian32(d, 0);
  // The box must lie wholly within the data, which the caller has already cut, so a box longer
  // than the sniffing length is not recognised.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes apart and compared by their first three, so "mp41" and "mp42" both
  // count. With boxSize 24 the offsets tested are 8, 16 and 20.
  for (size_t i = 8; i + 3 <= boxSize && i + 3 <= d.size(); i += 4) {
    if (i == 12) continue;  // the minor version
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// "matches the signature for WebM": an EBML header holding the DocType
// "webm".
bool IsWebM(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
    if (d[i] == '\x42' && d[i + 1] == '\x82') {
      // The element's size is a variable-length integer; "webm" follows it.
      size_t j = i + 2;
      if (j >= d.size()) return false;
      unsigned char b = static_cast<unsigned char>(d[j]);
      // The count of leading zero bits gives the width of the size field: 0x84 has its top bit
      // set, so len is 1; 0x40 gives 2. A zero byte runs len to 9 and is refused.
      size_t len = 1;
      while (len <= 8 && !(b & (0x80 >> (len - 1)))) ++len;
      if (len > 8) return false;
      j += len;
      // The first 42 82 pair found decides the result; a later one is not tried.
      return j + 4 <= d.size() && d.substr(j, 4) == "webm";
    }
  }
  return false;
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  for (auto tag : kHTMLTags)
    if (MatchHTML(data, tag)) return "text/html; charset=utf-8";
  // These come before the binary scan below, so UTF-16 text with a byte order mark is named as
  // text although it may hold zero bytes.
  for (const auto& s : Signatures())
    if (MatchMasked(data, s)) return s.type;
  if (IsMP4(data)) return "video/mp4";
  if (IsWebM(data)) return "video/webm";
  for (const auto& s : LaterSignatures())
    if (MatchMasked(data, s)) return s.type;
  // Empty data has no binary byte and ends up as plain text.
  for (unsigned char b : data)
    if (IsBinaryDataByte(b)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace quillmar::core
