/*
 * Brings the values of the navigation store into one standard form: paths, times, ids and JSON
 * texts. Paths go through a chain: trimSpace drops the outer white space, cleanPath makes the rest
 * absolute and resolves links, and PathCleaner remembers those answers, so that
 * normalizeWorkingDirectories can find repeats by comparing strings. A cleaned path depends on the
 * process's working directory and on the links on disk at the time of the call.
 */
#include "nav/util.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "core/dirs.h"
#include "core/gofmt.h"
#include "core/random.h"

namespace quillmar::nav {

namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence at s[i]; n gets its length (0 when invalid).
char32_t Decode(std::string_view s, size_t i, size_t& n) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  n = 0;
  if (c < 0x80) {
    n = 1;
    return c;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // The shift leaves the payload bits of the lead byte. For E2 80 89 len is 3, the mask 0x0F gives
  // 2, and the two continuation bytes make that 0x80 and then 0x2009, a thin space.
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  n = len;
  return cp;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    char32_t c = Decode(s, start, n);
    if (n == 0 || !IsSpace(c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Walks back over at most three continuation bytes to the lead byte. The decoded length must
    // then reach exactly to end; otherwise the tail is not one whole character and stays.
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n;
    char32_t c = Decode(s, k, n);
    if (n == 0 || k + n != end || !IsSpace(c)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::string cleanPath(std::string_view path) {
  std::string p = trimSpace(path);
  if (p.empty()) return "";
  std::string abs;
  if (core::IsAbsPath(p)) {
    abs = core::CleanPath(p);
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) abs = core::JoinPath(buf, p);
    else abs = p;
  }
  char resolved[PATH_MAX];
  // realpath fails for a path that does not exist, and the absolute but unresolved form is kept,
  // so a deleted folder still gets a usable key.
  if (::realpath(abs.c_str(), resolved)) abs = resolved;
  return core::CleanPath(abs);
}

std::string cleanWorkspacePath(std::string_view path) {
  std::string p = trimSpace(path);
  if (p == "IDE" || p == "CHAT") return p;
  return cleanPath(p);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string nowString() { return core::FormatRFC3339(std::chrono::system_clock::now()); }

core::Result<std::string> newConversationID() {
  unsigned char bytes[16];
  if (auto s = core::RandomBytes(bytes, sizeof bytes); !s) {
    return core::Fail(core::Error::Wrap(s.error(), "generating conversation id"));
  }
  static const char* hex = "0123456789abcdef";
  std::string id = "conv_";
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 0xF];
  }
  return id;
}

std::string marshalJSON(const core::Json& value, const core::Json& fallback) {
  const core::Json& v = value.is_null() ? fallback : value;
  return core::DumpJson(v);
}

const std::string& PathCleaner::operator()(const std::string& path) {
  auto it = cleaned_.find(path);
  // References to elements of an unordered_map survive rehashing, so earlier results stay valid as
  // long as the cleaner lives.
  if (it == cleaned_.end()) it = cleaned_.emplace(path, cleanPath(path)).first;
  return it->second;
}

std::vector<std::string> normalizeWorkingDirectories(const std::vector<std::string>& dirs, const std::string& cwd) {
  PathCleaner clean;
  return normalizeWorkingDirectories(dirs, cwd, clean);
}

std::vector<std::string> normalizeWorkingDirectories(const std::vector<std::string>& dirs, const std::string& cwd,
                                                     PathCleaner& clean) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : dirs) {
    std::string c = clean(d);
    if (c.empty() || !seen.insert(c).second) continue;
    out.push_back(std::move(c));
  }
  // The fallback cwd goes in as given, without passing through clean.
  if (out.empty() && !cwd.empty()) out.push_back(cwd);
  return out;
}

}  // namespace quillmar::nav
