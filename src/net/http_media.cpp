// Media types of the HTTP server layer: status texts, the type of a file by
// its extension and the type of a body by its first bytes.
#include "net/http_server.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "net/http_internal.h"

namespace quillmar::net {

using internal::EqualFold;

// A code not in the table gives an empty string. The table is built once, on the first call, and
// that initialisation is thread-safe.
std::string StatusText(int status) {
  static const std::map<int, std::string> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  auto it = kTexts.find(status);
  return it == kTexts.end() ? "" : it->second;
}

// Looks only at the last extension, ignoring case: "archive.tar.gz" is judged by ".gz". The result
// is empty for an unknown extension or a name without a dot.
std::string TypeByExtension(std::string_view name) {
  // Directories are cut off first, so the dot in "v1.2/readme" is not taken for the start of an
  // extension.
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  // The cast matters because tolower is undefined for negative values, which bytes above 0x7F can
  // be as plain char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zip", "application/zip"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

// Tries HTML, XML and binary signatures in turn, then decides between text and binary by looking
// for control bytes. An empty body matches nothing and comes out as plain text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // Leading white space is skipped for the HTML and XML checks only. Binary signatures are
  // compared with data, since they must stand at the very first byte.
  std::string_view t = data;
  while (!t.empty() &&
         (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r' || t.front() == '\f')) {
    t.remove_prefix(1);
  }
  static const char* kHtml[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const char* sig : kHtml) {
    size_t n = std::strlen(sig);
    // The byte after the tag must be a space or '>', so a short tag does not match a longer one:
    // "<body>" fails "<B" because 'o' follows, then matches "<BODY". A body that ends right after
    // the tag name does not count as HTML.
    if (t.size() > n && EqualFold(t.substr(0, n), sig) && (t[n] == ' ' || t[n] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  // substr shortens itself to what is there, so a body shorter than the signature simply compares
  // unequal.
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  if (t.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  // The explicit length is essential: built from the bare literal, the view would stop at the
  // leading NUL, be empty and match every body.
  if (starts(std::string_view("\0asm", 4))) return "application/wasm";
  for (char ch : data) {
    auto b = static_cast<unsigned char>(ch);
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes
    // from 0x80 up, which keeps UTF-8 as text. A single NUL within the first 512 bytes makes the
    // body binary.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quillmar::net
