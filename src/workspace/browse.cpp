// Direct browsing: when the picker's text is a path (absolute, under the home
// directory, or relative to the workspace folder), the filesystem answers:
// the file or directory it names, or a directory's entries ranked by the
// last element, with "parent" and "current" menu rows. With several folders
// a relative path names its folder first by a unique segment.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "methods/errors.h"
#include "workspace/paths.h"
#include "workspace/query.h"
#include "workspace/server.h"
#include "workspace/unicode.h"

namespace quillmar::workspace {

namespace {

SearchFileMatchable Plain(std::string value) { return SearchFileMatchable{std::move(value), 0, {}}; }

// Name and directory are both cut from the display path, or from path itself when that is empty.
// Trailing separators go first, so a directory shown as "./src/" still has a last element to be
// named by.
SearchFile PathToSearchFile(const std::string& path, bool isDirectory, const std::string& displayPath) {
  std::string shown = displayPath.empty() ? path : displayPath;
  SearchFile f;
  f.path = path;
  f.name = Plain(LastElement(StripDisplayPathTrailingSeparators(shown)));
  f.directory = Plain(DisplayDirectoryPath(shown));
  f.workspace = Plain("Filesystem");
  f.isDirectory = isDirectory;
  f.displayPath = shown;
  return f;
}

// The row navigates to "./segment/", whose final separator makes ResolveMultiRootRelativePath list
// the folder when the text comes back as a query.
SearchFile WorkspaceFolderEntry(const WorkspaceSegment& s) {
  SearchFile f;
  f.path = s.folder.path;
  f.name = Plain(s.segment);
  f.directory = Plain(".");
  f.workspace = Plain(s.folder.name);
  f.isDirectory = true;
  f.navigationPath = "./" + s.segment + "/";
  f.displayPath = f.navigationPath;
  f.virtualKind = "workspace-folder";
  return f;
}

// Whether the path (links followed) is a directory or a regular file.
enum class Kind { None, File, Dir };
Kind StatKind(const std::string& p) {
  // Any stat failure, a dangling link included, reads as None, and so do sockets, FIFOs and
  // devices.
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Kind::None;
  if (S_ISDIR(st.st_mode)) return Kind::Dir;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::None;
}

// A listed entry: a file, a directory, or a link to one of them.
Kind ClassifyDirectoryEntry(const std::string& dir, const FileInfo& e) {
  if (e.IsRegular()) return Kind::File;
  if (e.IsDir()) return Kind::Dir;
  if (e.IsSymlink()) return StatKind(JoinPath(dir, e.name));
  return Kind::None;
}

// The start of each tree has no parent row: the home directory, "/" and the workspace root. The
// inequality tests exclude the start itself, since being contained in it is not enough.
bool CanNavigateToParent(const std::string& kind, const std::string& dir, const std::string& root) {
  if (kind == kKindUser) {
    std::string home = HomeDir();
    return !home.empty() && PathContains(home, dir) && home != dir;
  }
  if (kind == kKindAbsolute) return dir != "/";
  if (kind == kKindRelative) return !root.empty() && PathContains(root, dir) && root != dir;
  return false;
}

bool EndsWithSeparator(const std::string& s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// Puts the menu rows first, then the entries: ranked by filter when there is one, else directories
// before files. An empty DirectResult, without menu rows, stands for "nothing to show here", while
// a failure is returned only for cancellation or a failed match.
core::Result<DirectResult> ListDirectoryEntries(const core::Context& ctx, const std::string& dir,
                                                const std::string& filter, bool parentAllowed, const std::string& kind,
                                                const std::vector<SearchFilesWorkspaceFolder>& folders) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  DirectResult r;
  if (parentAllowed) r.controls.push_back({"parent", "", ""});
  r.controls.push_back({"current", dir, FormatDisplayPath(dir, kind, true, folders)});
  auto entries = LocalFS()->ReadDir(dir);
  if (!entries) {
    // The directory exists but could not be listed. The absent list tells this apart from an empty
    // directory, and the menu rows stay so that the user can still move on.
    if (StatKind(dir) == Kind::Dir) {
      r.files = std::nullopt;
      return r;
    }
    return DirectResult{};
  }
  // Dot entries appear only when the filter itself starts with a dot, as ".gi" does.
  bool showHidden = !filter.empty() && filter[0] == '.';
  std::vector<FileInfo> shown;
  for (auto& e : *entries)
    if (showHidden || e.name.empty() || e.name[0] != '.') shown.push_back(std::move(e));
  auto add = [&](const FileInfo& e, Kind k) {
    std::string p = JoinPath(dir, e.name);
    bool isDir = k == Kind::Dir;
    r.files->push_back(PathToSearchFile(p, isDir, FormatDisplayPath(p, kind, isDir, folders)));
  };
  if (!filter.empty()) {
    std::vector<std::string> names;
    for (const auto& e : shown) names.push_back(e.name);
    // Hit indexes point into names, so names must keep the order and length of shown.
    auto hits = FuzzyFind(ctx, filter, names, kSearchLimit);
    if (!hits) return core::Fail(hits.error());
    for (const auto& h : *hits) {
      // Only hits are classified, which spares a stat for links that did not match. Entries of
      // another kind drop out after the limit was applied, so 25 hits with one dangling link give
      // 24 rows.
      Kind k = ClassifyDirectoryEntry(dir, shown[h.index]);
      if (k != Kind::None) add(shown[h.index], k);
    }
    return r;
  }
  // Sorted by name already; directories first, then files, at most 25.
  std::vector<std::pair<const FileInfo*, Kind>> dirs, files;
  for (const auto& e : shown) {
    Kind k = ClassifyDirectoryEntry(dir, e);
    if (k == Kind::Dir) dirs.emplace_back(&e, k);
    else if (k == Kind::File) files.emplace_back(&e, k);
  }
  // The break ends only the current group, but a full list stops the next group at its first entry
  // too. With the limit of 25, 20 directories leave room for 5 files.
  for (auto* group : {&dirs, &files})
    for (const auto& [e, k] : *group) {
      if (r.files->size() >= kSearchLimit) break;
      add(*e, k);
    }
  return r;
}

// Shows target below its folder's segment: for folder /w/app with segment "app", the directory
// /w/app/src becomes "./app/src/". The folder itself, or a target with no relative path, becomes
// "./app/".
std::string VirtualWorkspaceDisplayPath(const std::string& folderPath, const std::string& target,
                                        const std::string& segment, bool isDirectory) {
  auto rel = RelPath(folderPath, target);
  if (!rel || *rel == ".") return "./" + segment + "/";
  std::string s = "./" + segment + "/" + *rel;
  if (isDirectory && s.back() != '/') s.push_back('/');
  return s;
}

// Replaces the display paths ListDirectoryEntries made, which do not carry the segment. The parent
// row has no path to convert and is left alone.
void ApplyVirtualWorkspaceDisplayPaths(DirectResult& r, const WorkspaceSegment& seg) {
  for (auto& c : r.controls)
    if (c.kind != "parent") c.displayPath = VirtualWorkspaceDisplayPath(seg.folder.path, c.path, seg.segment, true);
  if (!r.files) return;
  for (auto& f : *r.files) {
    f.displayPath = VirtualWorkspaceDisplayPath(seg.folder.path, f.path, seg.segment, f.isDirectory);
    // Must follow the new display path, because PathToSearchFile derived the directory from the
    // old one.
    f.directory = Plain(DisplayDirectoryPath(f.displayPath));
  }
}

core::Result<DirectResult> MatchingVirtualWorkspaces(const core::Context& ctx, const std::string& filter,
                                                     const std::vector<WorkspaceSegment>& segments) {
  DirectResult r;
  // Without a filter every folder is listed in the given order, and kSearchLimit does not apply.
  if (filter.empty()) {
    for (const auto& s : segments) r.files->push_back(WorkspaceFolderEntry(s));
    return r;
  }
  std::vector<std::string> names;
  for (const auto& s : segments) names.push_back(s.segment);
  auto hits = FuzzyFind(ctx, filter, names, kSearchLimit);
  if (!hits) return core::Fail(hits.error());
  for (const auto& h : *hits) r.files->push_back(WorkspaceFolderEntry(segments[h.index]));
  return r;
}

// Splits "./app/src/ma" into the segment "app" and the remainder "src/ma", then resolves the
// remainder inside that folder. If src/ma does not exist, src is listed with the filter "ma".
core::Result<DirectResult> ResolveMultiRootRelativePath(const core::Context& ctx, const std::string& q,
                                                        const std::vector<SearchFilesWorkspaceFolder>& folders) {
  auto segments = GetWorkspaceSegments(folders);
  std::string rest;
  // "." and "./" both leave rest empty and so list all folders. Relative text without a "./"
  // prefix, such as "../x", gets an empty result.
  if (q == ".") rest = "";
  else if (q.rfind("./", 0) == 0 || q.rfind(".\\", 0) == 0) rest = q.substr(2);
  else return DirectResult{};
  long sep = FirstPathSeparatorIndex(rest);
  std::string name = sep < 0 ? rest : rest.substr(0, static_cast<size_t>(sep));
  if (sep >= 0) {
    const WorkspaceSegment* seg = nullptr;
    for (const auto& s : segments)
      if (s.segment == name) {
        seg = &s;
        break;
      }
    if (seg) {
      const std::string& fp = seg->folder.path;
      std::string remainder = rest.substr(static_cast<size_t>(sep) + 1);
      std::string target = JoinPath(fp, remainder);
      // Checked before the file system is touched: a target outside the matched folder gives an
      // empty result.
      if (!PathContains(fp, target)) return DirectResult{};
      std::string t = StripTrailingPathSeparators(target);
      std::vector<SearchFilesWorkspaceFolder> only = {seg->folder};
      if (EndsWithSeparator(q)) {
        // The parent row is offered even at the folder's own root, because the list of folders is
        // still above it.
        auto r = ListDirectoryEntries(ctx, t, "", true, kKindRelative, only);
        if (!r) return r;
        ApplyVirtualWorkspaceDisplayPaths(*r, *seg);
        return r;
      }
      // An existing file or directory is the whole answer; the filter listing below is for names
      // that are not there yet.
      if (Kind k = StatKind(t); k != Kind::None) {
        DirectResult r;
        bool isDir = k == Kind::Dir;
        r.files->push_back(PathToSearchFile(t, isDir, VirtualWorkspaceDisplayPath(fp, t, seg->segment, isDir)));
        return r;
      }
      std::string parent = ParentPart(t);
      // If the folder itself has vanished, its parent lies outside the folder and must not be
      // listed.
      if (!PathContains(fp, parent)) return DirectResult{};
      auto r = ListDirectoryEntries(ctx, parent, unicode::LowerString(LastElement(t)), true, kKindRelative, only);
      if (!r) return r;
      ApplyVirtualWorkspaceDisplayPaths(*r, *seg);
      return r;
    }
  }
  // Reached with no separator yet, or with a segment that names no folder. In the second case only
  // the segment is matched and the text after the separator is ignored.
  return MatchingVirtualWorkspaces(ctx, name, segments);
}

}  // namespace

// Turns a folder name into a single path element. Separators must go, because the query is cut at
// its first one: " a/b " becomes "a-b". A name that is only white space becomes "workspace-2" for
// index 2.
std::string SanitizeWorkspaceSegment(const std::string& name, int64_t index) {
  std::string s = name;
  std::replace(s.begin(), s.end(), '/', '-');
  std::replace(s.begin(), s.end(), '\\', '-');
  // Surrounding white space (the White_Space property) goes.
  size_t b = 0, e = s.size();
  while (b < e) {
    auto d = unicode::DecodeUTF8(s, b);
    if (!unicode::IsWhiteSpace(d.cp)) break;
    b += d.len;
  }
  while (e > b) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character. If
    // the character decoded there does not end exactly at e, the tail is malformed and trimming
    // stops.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = unicode::DecodeUTF8(s, start);
    if (start + d.len != e || !unicode::IsWhiteSpace(d.cp)) break;
    e = start;
  }
  s = s.substr(b, e - b);
  if (s.empty()) return "workspace-" + std::to_string(index);
  return s;
}

// Gives each folder a distinct segment, in folder order. The result depends on the whole list, so
// a segment shown to the user resolves again only against the same folders.
std::vector<WorkspaceSegment> GetWorkspaceSegments(const std::vector<SearchFilesWorkspaceFolder>& folders) {
  std::vector<std::string> bases;
  std::map<std::string, int> count;
  for (const auto& f : folders) {
    bases.push_back(SanitizeWorkspaceSegment(f.name, f.index));
    ++count[bases.back()];
  }
  std::vector<WorkspaceSegment> out;
  std::set<std::string> taken;
  for (size_t i = 0; i < folders.size(); ++i) {
    const auto& base = bases[i];
    std::string idx = std::to_string(folders[i].index);
    std::string cand = count[base] >= 2 ? base + "-" + idx : base;
    // A suffixed name can collide with a real one. Folders "api", "api" and "api-1" with indexes
    // 0, 1 and 2 become "api-0", "api-1" and "api-1-2-1".
    for (int n = 1; taken.count(cand); ++n) cand = base + "-" + idx + "-" + std::to_string(n);
    taken.insert(cand);
    out.push_back({folders[i], cand});
  }
  return out;
}

// Turns the text into a target path, then tries three answers in order: list it if the text ends
// in a separator, return it if it exists, else list its parent filtered by the last element.
core::Result<DirectResult> ResolveDirectFilesystemPath(const core::Context& ctx, const std::string& query,
                                                       const std::vector<SearchFilesWorkspaceFolder>& folders) {
  ClassifiedQuery cq = ClassifyQuery(query);
  const std::string& kind = cq.kind;
  const std::string& q = cq.path;
  if (kind == kKindFuzzy) return DirectResult{};
  // The file system would read the path only up to a NUL and show another
  // file under the typed name.
  if (auto s = methods::RefuseNUL("query", q); !s) return core::Fail(s.error());
  // With one folder no segment is expected, and the path is joined straight to that folder below.
  if (kind == kKindRelative && folders.size() > 1) return ResolveMultiRootRelativePath(ctx, q, folders);
  std::string target;
  if (kind == kKindUser) {
    std::string home = HomeDir();
    if (home.empty()) return DirectResult{};
    // Drops the two characters of "~/". substr throws on a shorter text, so ClassifyQuery must
    // yield "~" alone or a longer path for this kind.
    target = q == "~" ? home : JoinPath(home, q.substr(2));
  } else if (kind == kKindAbsolute) {
    if (q == "/") return DirectResult{};
    target = q;
  } else {
    if (folders.empty()) return DirectResult{};
    target = JoinPath(folders[0].path, q);
    if (!PathContains(folders[0].path, target)) return DirectResult{};
  }
  std::string root = kind == kKindRelative ? folders[0].path : "";
  std::string d = StripTrailingPathSeparators(target);
  // "./src/" asks for the contents of src, while "./src" names the directory itself. The test uses
  // q because d has lost its trailing separators.
  if (EndsWithSeparator(q)) return ListDirectoryEntries(ctx, d, "", CanNavigateToParent(kind, d, root), kind, folders);
  if (Kind k = StatKind(d); k != Kind::None) {
    DirectResult r;
    bool isDir = k == Kind::Dir;
    r.files->push_back(PathToSearchFile(d, isDir, FormatDisplayPath(d, kind, isDir, folders)));
    return r;
  }
  std::string parent = ParentPart(d);
  if (kind == kKindRelative && !PathContains(root, parent)) return DirectResult{};
  auto r = ListDirectoryEntries(ctx, parent, unicode::LowerString(LastElement(d)),
                                CanNavigateToParent(kind, parent, root), kind, folders);
  if (!r) return r;
  // Text such as "/foo" that matches nothing at the top level gives an empty result instead of a
  // lone "current" row.
  if (kind == kKindAbsolute && parent == "/" && (!r->files || r->files->empty())) return DirectResult{};
  return r;
}

}  // namespace quillmar::workspace
