// Ignore rules of the directory walk: git's ignore files (".git/info/exclude"
// and every ".gitignore" below the repository root), the helper's own
// ".quillmarignore" files beside them, a built-in list of 175 patterns that
// always has the last word (noise, files that commonly hold credentials,
// binary extensions), and a look at the content of regular, non-empty files
// that no pattern excludes. Answers are kept in a bounded LRU cache.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "workspace/binary.h"
#include "workspace/fs.h"

namespace quillmar::workspace::ignore {

// A path as components relative to a root.
struct Path {
  std::vector<std::string> components;

  // "/" followed by the components (leading empty ones skipped) joined and
  // lexically cleaned; "/" when nothing is left.
  std::string String() const;
  // Empty text: no components; otherwise cleaned, one leading "/" removed,
  // split at "/" ("." stays one component).
  static Path Parse(const std::string& text);
};

// One line of an ignore file with the directory that holds it.
class Pattern {
 public:
  // The line exactly as read; trailing blanks, "\" escapes and "!" are
  // handled here. A line that leaves nothing to match gives an empty pattern
  // that never matches.
  static Pattern Parse(const std::string& line, std::vector<std::string> domain);

  enum class Result { NoMatch, Exclude, Include };
  // Whether the pattern decides path (components from the root).
  Result Match(const std::vector<std::string>& path, bool isDir) const;

  bool negate() const { return negate_; }
  bool dirOnly() const { return dirOnly_; }
  bool anchored() const { return anchored_; }
  bool empty() const { return empty_; }
  const std::vector<std::string>& domain() const { return domain_; }
  const std::vector<std::string>& segments() const { return segments_; }

 private:
  std::vector<std::string> domain_;
  std::vector<std::string> segments_;  // "/"-separated parts of the glob
  bool negate_ = false;
  bool dirOnly_ = false;
  bool anchored_ = false;    // matched from the domain, not against the last element
  bool doubleStar_ = false;  // a segment is "**"
  bool empty_ = true;
};

// An ordered list of patterns: the last one that matches decides.
class PatternList {
 public:
  PatternList() = default;
  explicit PatternList(std::vector<Pattern> ps) : patterns_(std::move(ps)) {}
  bool Match(const std::vector<std::string>& path, bool isDir) const;
  const std::vector<Pattern>& patterns() const { return patterns_; }

 private:
  std::vector<Pattern> patterns_;
};

// Exclusions whose order does not matter (any match excludes), with quick
// paths for a plain name and for "*" followed by a plain extension.
class ExcludeSet {
 public:
  explicit ExcludeSet(const std::vector<Pattern>& ps);
  bool Match(const std::vector<std::string>& path, bool isDir) const;

 private:
  std::unordered_set<std::string> names_, dirNames_, extensions_;
  std::vector<Pattern> others_;
};

// Glob matching of one path element ("*", "?", "[...]", "\" escapes).
bool MatchElement(std::string_view glob, std::string_view name);

// The built-in patterns in their order: 50 noise, 113 sensitive, then "*"
// and each binary extension.
const std::vector<std::string>& BuiltinPatternTexts();

// The least recently used answer goes first once size is passed.
class LruCache {
 public:
  explicit LruCache(size_t size) : size_(size) {}
  std::pair<bool, bool> Get(const Path& p, bool isDir);  // (value, found)
  bool Add(const Path& p, bool isDir, bool value);       // true when new
  size_t Len();

 private:
  using Key = std::pair<std::string, bool>;
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<std::string>()(k.first) * 2 + k.second; }
  };
  struct Entry {
    Key key;
    bool value;
  };
  size_t size_;
  std::mutex mu_;
  std::list<Entry> evict_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> items_;
};

inline constexpr size_t kCacheSize = 100000;

// The ignore-file reader's view of directories: a rooted view with root text.
class Wrapper {
 public:
  Wrapper(std::shared_ptr<const FS> fs, std::string root) : fs_(std::move(fs)), root_(std::move(root)) {}
  static std::string Join(const std::vector<std::string>& parts);
  core::Result<core::UniqueFd> Open(const std::string& path) const { return fs_->Open(path); }
  core::Result<std::vector<FileInfo>> ReadDir(const std::string& path) const { return fs_->ReadDir(path); }
  core::Result<FileInfo> Stat(const std::string& path) const { return fs_->Stat(path); }
  core::Result<FileInfo> Lstat(const std::string& path) const;
  core::Result<std::string> Readlink(const std::string& path) const;
  const std::string& Root() const { return root_; }

 private:
  std::shared_ptr<const FS> fs_;
  std::string root_;
};

// The patterns of one ignore file (none when it does not exist).
core::Result<std::vector<Pattern>> ReadIgnoreFile(const Wrapper& w, const std::vector<std::string>& dir,
                                                  const std::string& name);
// The patterns of dir and of every directory below it that its own
// patterns do not skip, parent before child.
core::Result<std::vector<Pattern>> ReadPatterns(const Wrapper& w, const std::vector<std::string>& dir);
// "~/x" and "~user/x" with the home directory put in.
core::Result<std::string> ReplaceTildeWithHome(const std::string& text);

struct Location {
  std::shared_ptr<const FS> gitDirFS;
  std::string gitDir;
  std::shared_ptr<const FS> workTreeFS;
  std::string workTree;
};
// "no .git directory found"
const core::Error& ErrNoGitDir();
// Walks up from path looking for ".git".
core::Result<Location> Locate(const std::shared_ptr<const FS>& fs, const std::string& path);
// The git directory a ".git" file in dir names ("gitdir: <path>").
core::Result<std::pair<std::shared_ptr<const FS>, std::string>> ParseDotGitFile(const std::shared_ptr<const FS>& fs,
                                                                                const std::string& dir);

struct MatcherOptions {
  bool ignoreBinary = false;
  bool gitIgnore = false;
};

class Matcher {
 public:
  static core::Result<std::shared_ptr<Matcher>> New(std::shared_ptr<const FS> root, MatcherOptions opts);
  // Whether the path (relative to the root) is hidden. Never fails.
  bool Match(const Path& p, bool isDir);
  // Whether a pattern (the folder's or a built-in one) hides the path given
  // as components relative to the root; no content test, no cache.
  bool MatchPatterns(const std::vector<std::string>& components, bool isDir) const;
  LruCache& cache() { return cache_; }

 private:
  explicit Matcher(MatcherOptions o) : opts_(o), cache_(kCacheSize), bp_(4096) {}
  MatcherOptions opts_;
  std::shared_ptr<const FS> fs_;
  PatternList patterns_;  // the folder's own, last decides
  const ExcludeSet* builtin_ = nullptr;
  LruCache cache_;
  BufferPool bp_;
};

// A test of (absolute path, is-directory) → hidden.
using IgnoredChecker = std::function<bool(const std::string& path, bool isDir)>;
// The test for a folder: the repository root that holds it (or the folder
// itself) with all its ignore files, the built-in patterns and the content
// test.
core::Result<IgnoredChecker> CreateIgnoredChecker(const std::shared_ptr<const FS>& fs, const std::string& folder);

// The same rules for a walk that asks about each entry once, and so has no
// use for the cache: the matcher (ask MatchPatterns) and the root its paths
// are relative to. The walk does the content test itself.
struct FolderRules {
  std::shared_ptr<Matcher> matcher;
  std::string root;
  // The components of path relative to the root, as the checker takes them.
  std::vector<std::string> Components(const std::string& path) const;
};
core::Result<FolderRules> CreateFolderRules(const std::shared_ptr<const FS>& fs, const std::string& folder);
// Rules of the built-in patterns and the binary test alone, rooted at the
// folder: for a folder whose own rules cannot be read.
core::Result<FolderRules> BuiltinFolderRules(const std::shared_ptr<const FS>& fs, const std::string& folder);

}  // namespace quillmar::workspace::ignore
