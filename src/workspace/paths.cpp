/*
 * Works on path text alone, comparing and rewriting it element by element. IsCleanPath lets
 * CleanPath return an unchanged copy early, so the two must agree on what clean means. RelPath
 * cleans both sides before it compares them, and PathContains decides from its result. Those
 * functions split at "/" only, while the Windows and display helpers also take a backslash as a
 * separator.
 */
#include "workspace/paths.h"

#include <algorithm>
#include <vector>

namespace quillmar::workspace {

bool IsCleanPath(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t start = p[0] == '/' ? 1 : 0;
  bool rooted = start == 1;
  bool seenName = false;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    // An empty element here means a doubled "/", since a trailing one was refused above.
    if (seg.empty() || seg == ".") return false;
    if (seg == "..") {
      // ".." is clean only in the leading run of a relative path: "../../a" passes, while "a/.."
      // and "/.." can be shortened.
      if (rooted || seenName) return false;
    } else {
      seenName = true;
    }
    start = end + 1;
  }
  return true;
}

std::string CleanPath(std::string_view p) {
  if (IsCleanPath(p)) return std::string(p);
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // dotdots guards the leading run, so a later ".." cannot cancel one of its elements:
      // "../../a/.." loses only "a" and gives "../..". Under the root with nothing left to drop,
      // ".." is ignored, so "/../a" gives "/a".
      if (parts.size() > dotdots) parts.pop_back();
      else if (!rooted) parts.push_back(seg), ++dotdots;
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // A root as the first side makes "//x" here, which the cleaning turns into "/x".
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

std::optional<std::string> RelPath(std::string_view basePath, std::string_view targPath) {
  std::string base = CleanPath(basePath);
  std::string targ = CleanPath(targPath);
  if (targ == base) return ".";
  // With an empty base the first comparison below fails at offset 0, so the whole target is
  // returned.
  if (base == ".") base.clear();
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return std::nullopt;
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // b0 and t0 end at the start of the first elements that differ. For "/a/b" and "/a/c/d" both
    // stop at 3, leaving "b" and "c/d", which gives "../c/d".
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // The text does not tell which directory a leftover ".." of the base came from, so there is no
  // way back down.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // One ".." leaves the first leftover base element and each further "/" adds another: a
    // remainder of "b/c" gives "../..".
    size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string ParentPart(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(p.substr(0, slash));
}

bool PathContains(std::string_view base, std::string_view target) {
  auto rel = RelPath(base, target);
  if (!rel) return false;
  if (*rel == ".") return true;
  // The slash in "../" matters: a child named "..x" lies inside the base, while "../x" does not.
  return *rel != ".." && rel->rfind("../", 0) != 0 && rel->rfind('/', 0) != 0;
}

namespace {
bool IsSep(char c) { return c == '/' || c == '\\'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

bool IsWindowsAbsolute(std::string_view s) {
  if (s.size() > 2 && IsAsciiLetter(s[0]) && s[1] == ':' && IsSep(s[2])) return true;
  return s.rfind("\\\\", 0) == 0 || s.rfind("//", 0) == 0;
}

long FirstPathSeparatorIndex(std::string_view s) {
  auto i = s.find_first_of("/\\");
  return i == std::string_view::npos ? -1 : static_cast<long>(i);
}

std::string StripTrailingPathSeparators(std::string_view p) {
  while (p.size() > 1 && IsSep(p.back())) p.remove_suffix(1);
  return std::string(p);
}

std::string StripDisplayPathTrailingSeparators(std::string_view p) {
  while (p.size() >= 2 && IsSep(p.back())) {
    // Cutting the last separator of "C:/" would leave "C:", which no longer names the drive's
    // root.
    if (p.size() == 3 && IsAsciiLetter(p[0]) && p[1] == ':') break;
    p.remove_suffix(1);
  }
  return std::string(p);
}

std::string DisplayDirectoryPath(std::string_view displayPath) {
  return CleanPath(ParentPart(StripDisplayPathTrailingSeparators(displayPath)));
}

}  // namespace quillmar::workspace
