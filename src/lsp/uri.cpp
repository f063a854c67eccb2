#include "lsp/uri.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "core/dirs.h"
#include "core/gofmt.h"
#include "core/tasks.h"
#include "lsp/url.h"

namespace quillmar::lsp {

namespace {

constexpr std::string_view kFileScheme = "file://";

// A letter of a drive path: ASCII letters and the Latin-1 letters.
bool IsDriveLetter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

// The lower-case form of a drive letter, read as the Latin-1 character of its
// code and written in UTF-8.
std::string LowerDriveLetter(unsigned char c) {
  if (c < 0x80) return std::string(1, static_cast<char>(std::tolower(c)));
  unsigned int r = c;
  // Upper-case Latin-1 letters lie 0x20 below their lower-case forms, so 0xC4 becomes 0xE4 and is
  // written as the bytes C3 A4. 0xD7 is the multiplication sign and has no other case.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) r += 0x20;
  std::string out;
  out.push_back(static_cast<char>(0xC0 | (r >> 6)));
  out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  return out;
}

// "/C:..." (at least 4 bytes) -> "/c:...".
bool HasSlashDrive(const std::string& path) {
  return path.size() >= 4 && path[0] == '/' && IsDriveLetter(static_cast<unsigned char>(path[1])) && path[2] == ':';
}

// Bytes that keep a file URI off the quick path of Path.
bool QuickPathable(std::string_view rest) {
  // A percent sign needs decoding, and a colon may mark a drive path whose leading slash must go,
  // so both take the slower route through the parser.
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '%':
      case '+':
      case ':':
      case '@':
      case '&':
      case '?': return false;
      default: break;
    }
  }
  return true;
}

}  // namespace

core::Result<DocumentURI> ParseDocumentURI(std::string_view text) {
  if (text.empty()) return DocumentURI();
  if (text.substr(0, kFileScheme.size()) != kFileScheme) {
    return core::Fail("DocumentURI scheme is not 'file': " + std::string(text));
  }
  std::string rest(text.substr(kFileScheme.size()));
  // Two slashes only: the authority is read as the first path segment.
  if (rest.empty() || rest[0] != '/') rest.insert(rest.begin(), '/');
  auto path = lsp::PathUnescape(rest);
  if (!path) return core::Fail(path.error());
  // Tested after decoding, so a drive colon written as %3A is found too. The leading slash stays
  // here, since the URI needs it.
  if (HasSlashDrive(*path)) {
    *path = "/" + LowerDriveLetter(static_cast<unsigned char>((*path)[1])) + path->substr(2);
  }
  return DocumentURI(std::string(kFileScheme) + lsp::EscapePath(*path));
}

DocumentURI URIFromPath(std::string_view p) {
  if (p.empty()) return DocumentURI();
  std::string path(p);
  // Three bytes are the minimum, so a bare "C:" is handled as a relative name. A drive path skips
  // both the working directory and CleanPath.
  bool drive = path.size() >= 3 && IsDriveLetter(static_cast<unsigned char>(path[0])) && path[1] == ':';
  if (drive) {
    path = "/" + LowerDriveLetter(static_cast<unsigned char>(path[0])) + path.substr(1);
  } else if (core::IsAbsPath(path)) {
    path = core::CleanPath(path);
  } else {
    std::vector<char> buf(PATH_MAX);
    while (getcwd(buf.data(), buf.size()) == nullptr && errno == ERANGE) buf.resize(buf.size() * 2);
    if (buf[0] == '/') path = core::CleanPath(std::string(buf.data()) + "/" + path);
  }
  return DocumentURI(std::string(kFileScheme) + lsp::EscapePath(path));
}

core::Result<std::string> DocumentURI::TryPath() const {
  if (text_.empty()) return std::string();
  std::string_view text = text_;
  if (text.substr(0, 8) == "file:///" && QuickPathable(text.substr(kFileScheme.size()))) {
    return std::string(text.substr(kFileScheme.size()));
  }
  auto u = lsp::ParseURL(text);
  if (!u) return core::Fail(u.error());
  // The public constructor takes text unchecked, so another scheme can still arrive here.
  if (u->scheme != "file") {
    return core::Fail("only file URIs are supported, got " + core::GoQuote(u->scheme) + " from " +
                      core::GoQuote(text_));
  }
  std::string path = std::move(u->path);
  // Dropping two bytes removes the slash and the old letter: /C:/x becomes c:/x.
  if (HasSlashDrive(path)) path = LowerDriveLetter(static_cast<unsigned char>(path[1])) + path.substr(2);
  if (!u->host.empty() && !path.empty()) {
    std::string unc = "\\\\" + u->host;
    for (char c : path) unc.push_back(c == '/' ? '\\' : c);
    return unc;
  }
  return path;
}

std::string DocumentURI::Path() const {
  auto p = TryPath();
  if (!p) throw core::ErrorPanic(p.error());
  return *p;
}

core::Status DocumentURI::UnmarshalText(std::string_view text) {
  auto u = ParseDocumentURI(text);
  if (!u) {
    // Cleared so that a failed read does not leave the earlier URI behind.
    text_.clear();
    return core::Fail(u.error());
  }
  *this = std::move(*u);
  return {};
}

void DocumentURI::FromJson(const core::Json& in, core::DecodeContext& dc) {
  // A JSON null is no error and keeps the value already held.
  if (in.is_null()) return;
  if (!in.is_string()) return dc.TypeError(in, core::TypeNameOf<DocumentURI>());
  if (auto s = UnmarshalText(in.get_ref<const std::string&>()); !s) dc.Fail(s.error());
}

}  // namespace quillmar::lsp
