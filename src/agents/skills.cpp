#include "agents/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>

#include "core/dirs.h"

namespace quillmar::agents {

namespace {

// Bytes read from a "SKILL.md" at most: one more than the front matter may
// hold, so that an over-long front matter is seen as such.
constexpr size_t kReadLimit = kMaxSkillFrontmatter + 1;
// The longest line (with its newline) the line reader holds.
constexpr size_t kMaxLine = 65536;

// The length of the UTF-8 encoded white-space character at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (c == 0xC2 && (is("\xC2\x85") || is("\xC2\xA0"))) return 2;
  if (c == 0xE1 && is("\xE1\x9A\x80")) return 3;  // U+1680
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && is("\xE2\x81\x9F")) return 3;  // U+205F
  if (c == 0xE3 && is("\xE3\x80\x80")) return 3;  // U+3000
  return 0;
}

// Leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  s = s.substr(start);
  // Trailing: find the last non-space character by scanning forward.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = SpaceAt(s, i);
    if (n == 0) {
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(0, end);
}

// Decodes the UTF-8 character at s[i] (s[i] >= 0x80): the code point and
// its length, or -1 and 1 for bytes that are not UTF-8.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Lower-cases text character by character (Unicode simple case mapping);
// bytes that are not UTF-8 become U+FFFD.
std::string Lower(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    i += n;
    if (r < 0) {
      AppendRune(out, 0xFFFD);
      continue;
    }
    wint_t lower = utf8 ? towlower_l(static_cast<wint_t>(r), utf8) : static_cast<wint_t>(r);
    AppendRune(out, lower <= 0x10FFFF ? static_cast<uint32_t>(lower) : static_cast<uint32_t>(r));
  }
  return out;
}

// Reads up to limit bytes of an open file.
bool ReadUpTo(int fd, size_t limit, std::string& out) {
  out.resize(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// Hands out the lines of data: a line ends at a newline (a carriage return
// before it is dropped); a line longer than the reader holds ends the reading.
class LineReader {
 public:
  explicit LineReader(std::string_view data) : data_(data) {}

  // True with the next line; false at the end of the data or on a line too long.
  bool Next(std::string_view& line) {
    if (pos_ >= data_.size()) return false;
    size_t nl = data_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      if (data_.size() - pos_ >= kMaxLine) return false;
      line = data_.substr(pos_);
      pos_ = data_.size();
    } else {
      if (nl - pos_ + 1 > kMaxLine) return false;
      line = data_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The text of a scalar value for a text key: false when the value is neither
// a scalar nor null (the YAML decoder refuses such a value for a text).
bool TextValue(const YAML::Node& v, std::string& out) {
  if (v.IsNull()) {
    out.clear();
    return true;
  }
  if (!v.IsScalar()) return false;
  out = v.Scalar();
  return true;
}

bool IsRealDirectory(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<SkillRoot> SkillRoots(const std::string& home, const std::string& configDir,
                                  const std::vector<std::string>& workspacePaths) {
  std::vector<SkillRoot> roots;
  if (!home.empty()) roots.push_back({core::JoinPath(home, ".claude/skills"), "user"});
  if (!configDir.empty()) roots.push_back({core::JoinPath(configDir, "quillmar/skills"), "user"});
  for (const auto& ws : workspacePaths) {
    if (ws.empty()) continue;
    roots.push_back({core::JoinPath(ws, ".claude/skills"), "workspace"});
    roots.push_back({core::JoinPath(ws, ".quillmar/skills"), "workspace"});
  }
  return roots;
}

std::vector<SkillSummary> DiscoverSkills(const std::vector<SkillRoot>& roots) {
  std::map<std::string, SkillSummary> byName;  // keyed by lower-cased name, ordered by bytes
  for (const auto& root : roots) {
    DIR* d = opendir(root.dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(std::string(name), e->d_type);
    }
    closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
      std::string dir = core::JoinPath(root.dir, name);
      // Symbolic links never count, wherever they point.
      if (type != DT_DIR && type != DT_UNKNOWN) continue;
      if (!IsRealDirectory(dir)) continue;
      SkillFrontmatter fm = ReadSkillFrontmatter(core::JoinPath(dir, "SKILL.md"));
      if (!fm.found) continue;
      byName[Lower(fm.name)] = SkillSummary{fm.name, fm.description, root.location, dir};
    }
  }
  std::vector<SkillSummary> out;
  out.reserve(byName.size());
  for (auto& [key, skill] : byName) out.push_back(std::move(skill));
  return out;
}

SkillFrontmatter ReadSkillFrontmatter(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // No following of links and no waiting on a special file put in its place.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  FdCloser closer(fd);
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return {};
  }
  std::string data;
  if (!ReadUpTo(fd, kReadLimit, data)) return {};

  LineReader lines(data);
  std::string_view line;
  if (!lines.Next(line) || TrimSpace(line) != "---") return {};
  size_t count = line.size() + 1;
  std::string text;
  for (;;) {
    if (!lines.Next(line)) return {};  // unterminated, or a line too long
    count += line.size() + 1;
    if (count > kMaxSkillFrontmatter) return {};
    if (TrimSpace(line) == "---") break;
    text.append(line);
    text.push_back('\n');
  }
  return ParseSkillFrontmatter(text);
}

SkillFrontmatter ParseSkillFrontmatter(const std::string& text) {
  SkillFrontmatter fm;
  try {
    YAML::Node doc = YAML::Load(text);
    if (doc.IsMap()) {
      std::set<std::string> seen;
      for (const auto& kv : doc) {
        if (!kv.first.IsScalar()) continue;
        const std::string& key = kv.first.Scalar();
        if (!seen.insert(key).second) return {};  // a key given twice is not valid YAML
        if (key == "name" && !TextValue(kv.second, fm.name)) return {};
        if (key == "description" && !TextValue(kv.second, fm.description)) return {};
      }
    } else if (!doc.IsNull()) {
      return {};  // a document that is not a mapping does not decode into the record
    }
  } catch (const YAML::Exception&) {
    return {};
  }
  fm.name = std::string(TrimSpace(fm.name));
  fm.description = std::string(TrimSpace(fm.description));
  fm.found = !fm.name.empty();
  if (!fm.found) return {};
  return fm;
}

core::Result<ListSkillsOutput> ListSkills(const ListSkillsParams&, const std::vector<lsp::WorkspaceFolder>& folders,
                                          const std::string& home, const std::string& configDir) {
  std::vector<std::string> paths;
  for (const auto& folder : folders) {
    auto path = lsp::DocumentURI(folder.uri).TryPath();
    if (!path) return core::Fail(path.error());
    if (!path->empty()) paths.push_back(std::move(*path));
  }
  return ListSkillsOutput{DiscoverSkills(SkillRoots(home, configDir, paths))};
}

core::Result<ListSkillsOutput> ListSkills(const ListSkillsParams& params,
                                          const std::vector<lsp::WorkspaceFolder>& folders) {
  return ListSkills(params, folders, core::HomeDir(), core::Directory());
}

}  // namespace quillmar::agents
