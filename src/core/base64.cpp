/*
 * Converts bytes to base64 text and back by moving bits through an integer, three bytes to four
 * characters. Both encoders share Encode and differ in alphabet and padding. The decoders are
 * separate: the URL one emits a byte whenever eight bits are waiting, while the standard one works
 * in whole groups of four so that it can check where "=" stands. Both stop at the first error and
 * return no partial output.
 */
#include "core/base64.h"

#include <cstdint>

namespace quillmar::core {

namespace {
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes with the 64-letter alphabet; padded: the last group is filled to
// four characters with "=".
std::string Encode(std::string_view bytes, const char* alphabet, bool padded) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended, which would spoil the neighbouring
  // bits.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The absent bytes count as zero bits: "M" gives "TQ", padded to "TQ==", and "Ma" gives "TWE=".
  uint32_t v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (padded) out.append(3 - rest, '=');
  return out;
}
}  // namespace

std::string Base64URL(std::string_view bytes) { return Encode(bytes, kURLAlphabet, false); }

std::string Base64Std(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }

Result<std::string> DecodeBase64URL(std::string_view text) {
  // A single left-over character carries six bits, too few for a byte, so this length can never be
  // valid.
  if (text.size() % 4 == 1) return Fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
    // acc is not cleared: old bits shift out of the top, and the mask below picks the eight
    // wanted. At most 12 bits are pending at once.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits are dropped unchecked, so "TQ" and "TR" both decode to "M".
  return out;
}

namespace {
// Standard alphabet values; -1 outside it, -2 for "=".
struct StdTable {
  int8_t v[256];
  constexpr StdTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 26; ++i) {
      v['A' + i] = static_cast<int8_t>(i);
      v['a' + i] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<int8_t>(52 + i);
    v[static_cast<int>('+')] = 62;
    v[static_cast<int>('/')] = 63;
    v[static_cast<int>('=')] = -2;
  }
};
constexpr StdTable kStd;
}  // namespace

Result<std::string> DecodeBase64Std(std::string_view text) {
  std::string out;
  out.resize(text.size() / 4 * 3 + 3);
  size_t w = 0;
  uint32_t acc = 0;
  int n = 0;         // characters in the current quantum
  int pad = 0;       // "=" seen in the current quantum
  size_t start = 0;  // input offset of the quantum's first character
  bool ended = false;
  auto bad = [](size_t i) { return Fail("illegal base64 data at input byte " + std::to_string(i)); };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    // Only line breaks may follow a padded quantum: "TQ==TQ==" fails at byte 4.
    if (ended) return bad(i);
    if (n == 0) start = i;
    int v = kStd.v[c];
    if (v == -2) {
      // Padding only in the last two places of a quantum.
      if (n < 2) return bad(i);
      ++pad;
      // Padding adds zero bits, so the quantum still fills 24 bits and the shifts below hold.
      v = 0;
    } else if (v < 0 || pad > 0) {
      return bad(i);
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out[w++] = static_cast<char>((acc >> 16) & 0xFF);
      if (pad < 2) out[w++] = static_cast<char>((acc >> 8) & 0xFF);
      if (pad < 1) out[w++] = static_cast<char>(acc & 0xFF);
      ended = pad > 0;
      acc = 0;
      n = 0;
      pad = 0;
    }
  }
  // An unfinished quantum is reported at its first character: "TWFuTQ" fails at byte 4.
  if (n != 0) return bad(start);
  out.resize(w);
  return out;
}

}  // namespace quillmar::core
