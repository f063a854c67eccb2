/*
 * Reads document URIs through the core parser with one fixed set of options, and writes them with
 * the path escaped byte by byte. FormatURL relies on EscapePath, so both escape alike.
 */
#include "lsp/url.h"

namespace quillmar::lsp {

namespace {

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr core::URLOptions kDocumentURL{
    .fragment = core::URLOptions::Fragment::kDecoded,
    .authority = core::URLOptions::Authority::kDecoded,
    .decodePath = true,
    .reasonAsCause = true,
};

}  // namespace

core::Result<URL> ParseURL(std::string_view raw) { return core::ParseURL(raw, kDocumentURL); }

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Working on unsigned bytes keeps both table indexes within 0 to 15; a space, 0x20, becomes %20,
  // and each byte of a UTF-8 sequence is escaped separately.
  for (unsigned char c : path) {
    bool keep = IsAlnum(c);
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@': keep = true; break;
      default: break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string FormatURL(std::string_view scheme, std::string_view path) {
  std::string out(scheme);
  out += ':';
  if (!path.empty()) out += "//";
  out += EscapePath(path);
  return out;
}

}  // namespace quillmar::lsp
