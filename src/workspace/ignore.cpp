/*
 * Decides whether a path below a folder is to be ignored, from gitignore-style patterns, a
 * built-in list and a check for binary content. Locate climbs from a folder to the one holding
 * .git, which becomes the root that paths are taken relative to. ReadPatterns gathers the ignore
 * files below that root into one ordered list, parent before child, where a later match overrides
 * an earlier one. Matcher::Match then asks its cache, the built-in set, the folder's list and, for
 * files, the content, in that order. CreateFolderRules and CreateIgnoredChecker tie these steps
 * together.
 */
#include "workspace/ignore.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "core/dirs.h"
#include "core/log.h"
#include "workspace/paths.h"
#include "workspace/walk_queue.h"

namespace quillmar::workspace::ignore {

// ---------------------------------------------------------------- Path

std::string Path::String() const {
  // Leading empty components are skipped, so {"", "a"} gives "/a" and not "//a".
  size_t i = 0;
  while (i < components.size() && components[i].empty()) ++i;
  // No components, or only empty ones, name the root.
  if (i == components.size()) return "/";
  std::string s = "/";
  for (size_t k = i; k < components.size(); ++k) {
    if (k > i) s.push_back('/');
    s += components[k];
  }
  return CleanPath(s);
}

// Splits cleaned text at its slashes and drops the leading one, so "/a/b" and "a/b" both give
// {"a", "b"}. Empty text and "/" give no components, which stands for the root.
Path Path::Parse(const std::string& text) {
  Path p;
  if (text.empty()) return p;
  std::string c = CleanPath(text);
  // The view points into c, so c has to stay alive and unchanged until the loop is done.
  std::string_view rest = c;
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  if (rest.empty()) return p;
  size_t i = 0;
  // For "a/b", i goes 0, 2, 4: the last component sets i to one past the size, which ends the
  // loop.
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    p.components.emplace_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return p;
}

// ---------------------------------------------------------------- globs

namespace {

// The character comes as unsigned char because the ctype functions are undefined for negative
// values, which a plain char may hold. An unknown class name matches nothing.
bool ClassMatches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// A bracket expression at g[p] == '['. Sets len to its length; false in
// ok when it is not closed (the "[" is then an ordinary character).
bool MatchBracket(std::string_view g, size_t p, unsigned char c, size_t& len, bool& ok) {
  // The result says whether c is in the set. The scan runs to the closing bracket even after a
  // hit, because the caller needs the full length to step over the expression.
  size_t i = p + 1;
  bool negate = false;
  if (i < g.size() && (g[i] == '!' || g[i] == '^')) negate = true, ++i;
  bool matched = false;
  bool first = true;
  // A "]" in first place, also after "!" or "^", is a member and not the end: "[]a]" matches "]"
  // or "a" and has length 4.
  while (i < g.size() && (first || g[i] != ']')) {
    first = false;
    unsigned char lo;
    // A named class such as "[[:digit:]x]": close is 8, the name is the five characters from 3,
    // and the scan goes on at 10 with "x". With no ":]" further on, the "[" is an ordinary member.
    if (g[i] == '[' && i + 1 < g.size() && g[i + 1] == ':') {
      auto close = g.find(":]", i + 2);
      if (close != std::string_view::npos) {
        if (ClassMatches(g.substr(i + 2, close - i - 2), c)) matched = true;
        i = close + 2;
        continue;
      }
    }
    if (g[i] == '\\' && i + 1 < g.size()) ++i;
    lo = static_cast<unsigned char>(g[i]);
    ++i;
    unsigned char hi = lo;
    // A "-" just before the closing bracket is a member, not a range: "[a-c]" takes a to c, while
    // "[a-]" takes "a" or "-".
    if (i + 1 < g.size() && g[i] == '-' && g[i + 1] != ']') {
      ++i;
      if (g[i] == '\\' && i + 1 < g.size()) ++i;
      hi = static_cast<unsigned char>(g[i]);
      ++i;
    }
    if (c >= lo && c <= hi) matched = true;
  }
  // The end was reached without a closing bracket. len is left unset here, so the caller must look
  // at ok before using it.
  if (i >= g.size()) {
    ok = false;
    return false;
  }
  ok = true;
  len = i + 1 - p;
  // Negation flips the result: "[!a]" against "b" has matched false and negate true, so it
  // matches.
  return matched != negate;
}

}  // namespace

// Matches one path component without recursion: it walks both strings and, on a mismatch, goes
// back to the latest "*" and lets it take one character more. Going back to earlier stars is not
// needed, since the latest one can absorb whatever they would. "a*bc" against "abxbc" first tries
// "bc" at 1, fails at "x", then succeeds at 3.
bool MatchElement(std::string_view g, std::string_view name) {
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < g.size()) {
      char gc = g[p];
      unsigned char c = static_cast<unsigned char>(name[n]);
      if (gc == '*') {
        while (p < g.size() && g[p] == '*') ++p;
        // Remembers the glob position after the star and the name position where it began; the
        // star starts out taking nothing.
        starP = p;
        starN = n;
        continue;
      }
      bool step = false;
      size_t adv = 1;
      if (gc == '?') {
        step = true;
      } else if (gc == '[') {
        bool ok = true;
        bool m = MatchBracket(g, p, c, adv, ok);
        // An unclosed "[" stands for itself, so adv goes back to 1 and the rest of the glob is
        // read as usual: "a[b" matches only "a[b".
        if (!ok) step = c == '[', adv = 1;
        else step = m;
      } else if (gc == '\\') {
        // The backslash makes the next character literal, and both are stepped over together. A
        // backslash that ends the glob matches nothing.
        if (p + 1 < g.size()) step = static_cast<unsigned char>(g[p + 1]) == c, adv = 2;
      } else {
        step = static_cast<unsigned char>(gc) == c;
      }
      if (step) {
        p += adv;
        ++n;
        continue;
      }
    }
    // Reached on a mismatch or when the glob is used up while name still has characters. Without a
    // star to widen there is no other way to match.
    if (starP == std::string_view::npos) return false;
    p = starP;
    n = ++starN;
  }
  while (p < g.size() && g[p] == '*') ++p;
  // The name is used up; what is left of the glob may only be stars, which match nothing at all.
  return p == g.size();
}

// ---------------------------------------------------------------- patterns

namespace {
// Git's trimming: trailing blanks go unless a backslash quotes them.
std::string TrimTrailingSpaces(const std::string& s) {
  // lastSpace is the start of the current run of spaces, and any other character resets it. "a b
  // " is cut at 3 and gives "a b".
  size_t lastSpace = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (lastSpace == std::string::npos) lastSpace = i;
    } else if (s[i] == '\\') {
      // The quoted character is skipped, so a space after a backslash does not begin a run. The
      // backslash itself stays in the text for MatchElement to interpret.
      ++i;
      if (i >= s.size()) return s;
      lastSpace = std::string::npos;
    } else {
      lastSpace = std::string::npos;
    }
  }
  return lastSpace == std::string::npos ? s : s.substr(0, lastSpace);
}
}  // namespace

// The order of the steps matters: blanks, then "!", then the closing "/", and only then the test
// for a slash. So "build/" is a directory pattern for any depth, while "/build/" and "a/b" are
// tied to the domain. The domain is the directory of the ignore file, as components.
Pattern Pattern::Parse(const std::string& line, std::vector<std::string> domain) {
  Pattern pt;
  pt.domain_ = std::move(domain);
  std::string s = TrimTrailingSpaces(line);
  if (!s.empty() && s[0] == '!') pt.negate_ = true, s.erase(0, 1);
  if (!s.empty() && s.back() == '/') pt.dirOnly_ = true, s.pop_back();
  // Nothing is left of lines such as "/" or "!". The pattern returns early, still marked empty,
  // and Match never lets it match.
  if (s.empty()) return pt;
  // Must be tested before the leading slash is removed, as that slash alone is enough to anchor
  // the pattern.
  pt.anchored_ = s.find('/') != std::string::npos;
  if (s[0] == '/') s.erase(0, 1);
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    pt.segments_.push_back(s.substr(i, j - i));
    pt.doubleStar_ |= pt.segments_.back() == "**";
    i = j + 1;
  }
  pt.empty_ = false;
  return pt;
}

namespace {
// Segments against components; "**" alone in a segment spans any number of
// components (at least one when it ends the pattern).
bool MatchSegments(const std::vector<std::string>& segs, const std::vector<std::string>& comps, size_t c0) {
  size_t S = segs.size(), C = comps.size() - c0;
  // reach[j]: the first i segments can match the first j components.
  constexpr size_t kSmall = 64;
  // Paths of up to 64 components use these stack buffers; longer ones go to the heap.
  char reachBuf[kSmall + 1], nextBuf[kSmall + 1];
  std::vector<char> reachHeap, nextHeap;
  char* reach = reachBuf;
  char* next = nextBuf;
  if (C + 1 > sizeof reachBuf) {
    reachHeap.resize(C + 1);
    nextHeap.resize(C + 1);
    reach = reachHeap.data();
    next = nextHeap.data();
  }
  std::fill(reach, reach + C + 1, 0);
  reach[0] = 1;
  for (size_t i = 0; i < S; ++i) {
    std::fill(next, next + C + 1, 0);
    if (segs[i] == "**") {
      bool last = i + 1 == S;
      bool any = false;
      for (size_t j = 0; j <= C; ++j) {
        if (any) next[j] = 1;
        if (reach[j]) {
          any = true;
          if (!last) next[j] = 1;
        }
      }
    } else {
      for (size_t j = 0; j < C; ++j)
        if (reach[j] && MatchElement(segs[i], comps[c0 + j])) next[j + 1] = 1;
    }
    // Only the pointers change places; next is cleared at the start of each round.
    std::swap(reach, next);
  }
  return reach[C];
}
}  // namespace

// Tests the path itself and not its parents: "dist/" matches the directory dist, but not the file
// dist/x.js. The path is counted from the same root as the domain.
Pattern::Result Pattern::Match(const std::vector<std::string>& path, bool isDir) const {
  if (empty_) return Result::NoMatch;
  // A pattern applies only below its own directory, not to that directory itself. This also
  // ensures that path.back() below exists.
  if (path.size() <= domain_.size()) return Result::NoMatch;
  for (size_t i = 0; i < domain_.size(); ++i)
    if (path[i] != domain_[i]) return Result::NoMatch;
  if (dirOnly_ && !isDir) return Result::NoMatch;
  // Without "**" every segment takes exactly one component.
  if (anchored_ && !doubleStar_ && path.size() - domain_.size() != segments_.size()) return Result::NoMatch;
  // A pattern that is not anchored has no slash and thus a single segment, so the last name is all
  // it needs to look at.
  bool m = anchored_ ? MatchSegments(segments_, path, domain_.size()) : MatchElement(segments_[0], path.back());
  if (!m) return Result::NoMatch;
  return negate_ ? Result::Include : Result::Exclude;
}

bool PatternList::Match(const std::vector<std::string>& path, bool isDir) const {
  // Searched from the end because the last matching pattern decides: after "*.log", a later
  // "!keep.log" makes keep.log not ignored.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    auto r = it->Match(path, isDir);
    if (r != Pattern::Result::NoMatch) return r == Pattern::Result::Exclude;
  }
  return false;
}

// ---------------------------------------------------------------- built-ins

const std::vector<std::string>& BuiltinPatternTexts() {
  // Built on the first call and then shared; C++ makes this initialisation safe when several
  // threads arrive at once.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v = {
        // Noise: version control, dependencies, build output, editors, logs
        // and lock files.
        ".git/", ".svn/", ".hg/", ".bzr/", "CVS/", "node_modules/", "vendor/", ".venv/", "__pycache__/", "*.pyc",
        "*.pyo", "*.pyd", ".pytest_cache/", "dist/", "build/", "*.exe", "*.dll", "*.so", "*.dylib", ".idea/",
        ".vscode/", "*.swp", "*.swo", ".DS_Store", "Thumbs.db", "*.log", "*.tmp", "*.temp", ".cache/", ".pytest_cache/",
        ".Trash", "yarn.lock", "package-lock.json", "poetry.lock", "Pipfile.lock", "go.sum", "gradle.properties",
        "local.properties", "keystore.properties", "build.gradle", "Podfile.lock", "Cartfile.resolved", "composer.lock",
        "Gemfile.lock", "mix.lock", "requirements.txt", "cargo.lock", "coverage/", ".coverage", "htmlcov/",
        // Files that commonly hold credentials, keys or private data.
        ".env*", "web.config", "wp-config.php", ".bash_aliases", ".bash_profile", ".bash_history", ".bash_logout",
        ".bashrc", ".cshrc", ".inputrc", ".kshrc", ".tcshrc", ".profile", ".shell_history", ".sh_history",
        ".fish_history", "config.fish", ".fishrc", ".config/fish/config.fish", ".config/fish/fish_variables",
        ".config/bash/bashrc", ".config/zsh/.zshrc", ".zlogin", ".zlogout", ".zprofile", ".zsh_aliases", ".zsh_history",
        ".zshrc", ".aws/credentials", ".aws/config", ".azure/credentials", "credentials.json", "client_secret.json",
        "client_secrets.json", ".dockercfg", ".docker/config.json", "gcloud/credentials.db", "gcloud/access_tokens.db",
        ".curlrc", ".netrc", ".npmrc", ".pypirc", ".yarnrc", "terraform.tfvars", "terraform.tfstate",
        ".terraform.tfstate.lock.info", ".terraformrc", "*.asc", "*.cer", "*.csr", "*.crt", "*.der", "*.gpg", "*.jks",
        "*.keystore", "*.key", "*.p12", "*.pem", "*.pfx", "*.pkcs12", "authorized_keys", "id_rsa", "id_dsa", "id_ecdsa",
        "id_ed25519", ".gnupg/", ".gnupg/secring.gpg", "known_hosts", ".kube/config", "ssh_config", "sshd_config",
        "ssh_host_*_key", ".ssh/config", ".ssh/id_rsa", ".ssh/id_dsa", ".ssh/id_ecdsa", ".ssh/id_ed25519", "*.accdb",
        "*.db", "*.dump", "*.mdb", "*.psql", "*.sqlite", "*.sqlite3", "credentials.ini", "mongod.conf", "pgpass",
        ".pgpass", "redis.conf", ".htaccess", ".htpasswd", "master.key", "production.key", "secrets.yml",
        "secrets.yaml", "secrets.json", "secret_token.rb", "secret_key_base.rb", ".dockerenv", "helm/secrets.yaml",
        "helm/values.yaml", "k8s/secrets.yaml", "kubernetes/secrets.yaml", ".boto", ".s3cfg", "terragrunt.hcl",
        ".bitcoin/", ".ethereum/", "mnemonic.txt", "private-key.txt", "seed-phrase.txt", "wallet.dat", "wallet.key"};
    for (const auto& ext : BinaryExtensions()) v.push_back("*" + ext);
    return v;
  }();
  return all;
}

namespace {
// The backslash counts too, because an escaped name is not equal to its text and has to go through
// MatchElement.
bool HasWildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

const ExcludeSet& BuiltinPatterns() {
  // Never deleted, so the pointer that Matcher::New takes stays valid until the process ends.
  static const ExcludeSet* set = [] {
    std::vector<Pattern> v;
    for (const auto& t : BuiltinPatternTexts()) v.push_back(Pattern::Parse(t, {}));
    return new ExcludeSet(v);
  }();
  return *set;
}
}  // namespace

// Sorts patterns so that most lookups need no glob matching: "go.sum" goes to names_,
// "node_modules/" to dirNames_, "*.log" to extensions_ as ".log". Others, such as ".env*" or
// ".aws/config", stay full patterns. An extension with a second dot is kept as a pattern too,
// since Match looks up only the text from the last dot.
ExcludeSet::ExcludeSet(const std::vector<Pattern>& ps) {
  for (const auto& p : ps) {
    bool simple = !p.empty() && !p.negate() && !p.anchored() && p.domain().empty() && p.segments().size() == 1;
    const std::string& g = simple ? p.segments()[0] : std::string();
    if (simple && !HasWildcard(g)) {
      (p.dirOnly() ? dirNames_ : names_).insert(g);
    } else if (simple && !p.dirOnly() && g.size() > 2 && g[0] == '*' && g[1] == '.' && !HasWildcard(g.substr(1)) &&
               g.find('.', 2) == std::string::npos) {
      extensions_.insert(g.substr(1));
    } else {
      others_.push_back(p);
    }
  }
}

// Any hit excludes, so order plays no part here, unlike in PatternList. Only Exclude counts for
// the remaining patterns, so a negated one could not bring a path back.
bool ExcludeSet::Match(const std::vector<std::string>& path, bool isDir) const {
  if (path.empty()) return false;
  const std::string& name = path.back();
  if (names_.count(name) || (isDir && dirNames_.count(name))) return true;
  // "*.ext" (files and directories alike).
  if (auto dot = name.rfind('.'); dot != std::string::npos && extensions_.count(name.substr(dot))) return true;
  for (const auto& p : others_)
    if (p.Match(path, isDir) == Pattern::Result::Exclude) return true;
  return false;
}

// ---------------------------------------------------------------- cache

std::pair<bool, bool> LruCache::Get(const Path& p, bool isDir) {
  // isDir is part of the key because a directory-only pattern can give the same path two different
  // answers.
  Key k{p.String(), isDir};
  // Even a lookup needs the lock, as it moves the entry to the front of the list.
  std::lock_guard lk(mu_);
  auto it = items_.find(k);
  if (it == items_.end()) return {false, false};
  // splice relinks the node without copying it, so the iterators held in items_ stay valid.
  evict_.splice(evict_.begin(), evict_, it->second);
  return {it->second->value, true};
}

// Returns true for a new entry and false when an existing one was updated.
bool LruCache::Add(const Path& p, bool isDir, bool value) {
  Key k{p.String(), isDir};
  std::lock_guard lk(mu_);
  auto it = items_.find(k);
  if (it != items_.end()) {
    evict_.splice(evict_.begin(), evict_, it->second);
    it->second->value = value;
    return false;
  }
  evict_.push_front(Entry{k, value});
  items_.emplace(std::move(k), evict_.begin());
  if (evict_.size() > size_) {
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    items_.erase(evict_.back().key);
    evict_.pop_back();
  }
  return true;
}

size_t LruCache::Len() {
  std::lock_guard lk(mu_);
  return evict_.size();
}

// ---------------------------------------------------------------- reading

std::string Wrapper::Join(const std::vector<std::string>& parts) {
  // No parts give "/", which is how the root directory is opened.
  std::string s = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s.push_back('/');
    s += parts[i];
  }
  return s;
}

// Where the file system has no Lstat, Stat is used, which reports the target of a link instead of
// the link.
core::Result<FileInfo> Wrapper::Lstat(const std::string& path) const {
  return fs_->HasLstat() ? fs_->Lstat(path) : fs_->Stat(path);
}

core::Result<std::string> Wrapper::Readlink(const std::string& path) const {
  auto r = fs_->Readlink(path);
  if (!r) return core::Fail("readlink not supported");
  return r;
}

// Handles "~/x" through HOME, or the user database when HOME is unset or empty, and "~git/x"
// through that user's entry: slash is 4, the user is "git", and "/x" is added to the home
// directory. Text without a slash, even "~" alone, is returned unchanged.
core::Result<std::string> ReplaceTildeWithHome(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  auto slash = text.find('/');
  if (slash == std::string::npos) return text;
  std::string user = text.substr(1, slash - 1);
  std::string home;
  if (user.empty()) {
    const char* h = std::getenv("HOME");
    if (h && *h) {
      home = h;
    } else {
      user.clear();
      struct passwd pw, *res = nullptr;
      std::vector<char> buf(16384);
      // A user that is not found gives return value 0 with res null, so both have to be checked.
      if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res)
        return core::Fail("user: unknown userid " + std::to_string(getuid()));
      home = res->pw_dir;
    }
  } else {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res)
      return core::Fail("user: unknown user " + user);
    home = res->pw_dir;
  }
  return home + text.substr(slash);
}

// Each pattern gets dir as its domain, which limits it to paths below the directory the file was
// found in.
core::Result<std::vector<Pattern>> ReadIgnoreFile(const Wrapper& w, const std::vector<std::string>& dir,
                                                  const std::string& name) {
  std::string file = name;
  if (auto r = ReplaceTildeWithHome(name)) file = *r;
  std::vector<std::string> parts = dir;
  parts.push_back(file);
  auto fd = w.Open(Wrapper::Join(parts));
  if (!fd) {
    // Most directories have no ignore file, so a missing one is an empty list and not an error.
    if (IsNotExist(fd.error())) return std::vector<Pattern>{};
    return core::Fail(fd.error());
  }
  std::vector<Pattern> out;
  constexpr size_t kMaxLine = 64 * 1024;
  // line lives outside the read loop, so a line split between two 8192-byte reads is put together
  // again.
  std::string line, buf(8192, '\0');
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    bool eof = n <= 0;
    size_t got = eof ? 0 : static_cast<size_t>(n);
    auto emit = [&](std::string& l) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      bool blank = l.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
      // Only a "#" in the first column starts a comment; "\#x" stays a pattern for a name that
      // begins with "#".
      if (!blank && l[0] != '#') out.push_back(Pattern::Parse(l, dir));
      l.clear();
    };
    for (size_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        emit(line);
      } else {
        line.push_back(buf[i]);
        // A line longer than 64 KiB ends the reading; the patterns before it are kept.
        if (line.size() > kMaxLine) return out;
      }
    }
    if (eof) {
      // The last line counts even without a newline at its end.
      if (!line.empty()) emit(line);
      return out;
    }
  }
}

namespace {

// Reads the ignore files of a tree on a few threads, one directory at a
// time; each directory keeps its own patterns and the sub-directories it
// leads into, and the result is put together parent before child, in name
// order, at the end, as a reading one directory after the other would give
// it.
class PatternReader {
 public:
  explicit PatternReader(const Wrapper& w) : w_(w) {}

  core::Result<std::vector<Pattern>> Run(const std::vector<std::string>& dir) {
    // The first node must be queued before the walk starts, and its pointer is used again after
    // it. Nodes therefore have to keep their address while others are added.
    Node* top = NewNode(dir);
    walk_.Run(kMaxThreads, [this] { return [this](Node& n) { Read(n); }; });
    std::vector<Pattern> out;
    if (auto st = Collect(*top, out); !st) return core::Fail(st.error());
    return out;
  }

 private:
  static constexpr unsigned kMaxThreads = 8;
  // What one directory yields. Read fills in only the node it was given, so the threads need no
  // lock for these fields; Collect reads them once the walk has ended.
  struct Node {
    std::vector<std::string> dir;
    std::vector<Pattern> patterns;
    std::optional<core::Error> err;
    std::vector<Node*> children;
  };

  Node* NewNode(std::vector<std::string> dir) { return walk_.Add(Node{std::move(dir), {}, std::nullopt, {}}); }

  void Read(Node& n) {
    // The order sets the priority, as later patterns win: .quillmarignore overrides .gitignore,
    // which overrides the exclude file.
    for (const char* name : {".git/info/exclude", ".gitignore", ".quillmarignore"}) {
      auto r = ReadIgnoreFile(w_, n.dir, name);
      if (r)
        n.patterns.insert(n.patterns.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
    }
    auto entries = w_.ReadDir(Wrapper::Join(n.dir));
    if (!entries) {
      // Kept in the node instead of stopping the walk, so that Collect can choose the error by
      // reading order and not by which thread was quickest.
      n.err = entries.error();
      return;
    }
    // Only the directory's own patterns decide which sub-directories are
    // read.
    PatternList own(n.patterns);
    std::vector<std::string> child = n.dir;
    // Adds a last slot that each entry's name overwrites. Match needs the full path from the root,
    // since the patterns carry n.dir as their domain.
    child.emplace_back();
    for (const auto& e : *entries) {
      if (!e.IsDir() || e.name == ".git") continue;
      child.back() = e.name;
      if (own.Match(child, true)) continue;
      n.children.push_back(NewNode(child));
    }
  }

  // The first failure in reading order wins, as it would reading in order.
  static core::Status Collect(Node& n, std::vector<Pattern>& out) {
    // The parent's patterns go in before those of its children, so a deeper ignore file overrides
    // a higher one. They are moved out, so a node can be collected only once.
    out.insert(out.end(), std::make_move_iterator(n.patterns.begin()), std::make_move_iterator(n.patterns.end()));
    if (n.err) return core::Fail(*n.err);
    for (Node* c : n.children)
      if (auto st = Collect(*c, out); !st) return st;
    return {};
  }

  // Only a reference: the wrapper must outlive the reader, which it does in ReadPatterns.
  const Wrapper& w_;
  WalkQueue<Node> walk_;
};

}  // namespace

core::Result<std::vector<Pattern>> ReadPatterns(const Wrapper& w, const std::vector<std::string>& dir) {
  return PatternReader(w).Run(dir);
}

// ---------------------------------------------------------------- locating

QUILLMAR_SENTINEL(ErrNoGitDir, "no .git directory found")

core::Result<std::pair<std::shared_ptr<const FS>, std::string>> ParseDotGitFile(const std::shared_ptr<const FS>& fs,
                                                                                const std::string& dir) {
  std::string file = JoinPath(dir, ".git");
  auto fd = fs->Open(file);
  if (!fd) return core::Fail(fd.error());
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Error::Errno("read", file, errno));
    // Read returns 0 at the end of the file; an interrupted read is tried again above.
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Stops a very large file from filling memory; only the first line is used anyway.
    if (content.size() > (1 << 20)) break;
  }
  const std::string prefix = "gitdir: ";
  if (content.rfind(prefix, 0) != 0) return core::Fail(".git file has no " + prefix + " prefix");
  std::string rest = content.substr(prefix.size());
  rest = rest.substr(0, rest.find('\n'));
  auto b = rest.find_first_not_of(" \t\r\n\v\f");
  auto e = rest.find_last_not_of(" \t\r\n\v\f");
  rest = b == std::string::npos ? "" : rest.substr(b, e - b + 1);
  // A relative path counts from the directory that holds the .git file, not from the process's
  // working directory.
  std::string gitDir = (!rest.empty() && rest[0] == '/') ? rest : JoinPath(dir, rest);
  return std::make_pair(RootedFS(fs, gitDir), gitDir);
}

core::Result<Location> Locate(const std::shared_ptr<const FS>& fs, const std::string& path) {
  core::log::Info("locating .git directory", {{"path", path}});
  std::string d = path;
  // The climb needs an absolute path, so a relative or empty one is first joined to the working
  // directory.
  if (d.empty() || d[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return core::Fail(core::Error::Errno("getwd", "", errno));
    d = JoinPath(cwd, d);
  } else {
    d = CleanPath(d);
  }
  for (;;) {
    auto st = fs->Stat(JoinPath(d, ".git"));
    if (st) {
      core::log::Info("found dot git", {{"path", d}});
      Location loc;
      loc.workTree = d;
      loc.workTreeFS = RootedFS(fs, d);
      // A .git directory is used as it is. Linked worktrees and submodules have a .git file
      // instead, which names the real directory.
      if (st->IsDir()) {
        loc.gitDir = JoinPath(d, ".git");
        loc.gitDirFS = RootedFS(fs, loc.gitDir);
      } else {
        core::log::Info("dot git is not a directory");
        auto g = ParseDotGitFile(fs, d);
        if (!g) return core::Fail(g.error());
        loc.gitDirFS = g->first;
        loc.gitDir = g->second;
      }
      return loc;
    }
    // Only a missing .git lets the climb go on. Any other error ends it, so that an unreadable
    // .git does not lead to the choice of an outer repository.
    if (!IsNotExist(st.error())) return core::Fail(st.error());
    std::string parent = ParentPart(d);
    // The root is its own parent, so the climb from /a/b through /a and / ends here.
    if (parent == d) return core::Fail(ErrNoGitDir());
    d = parent;
  }
}

// ---------------------------------------------------------------- matcher

core::Result<std::shared_ptr<Matcher>> Matcher::New(std::shared_ptr<const FS> root, MatcherOptions opts) {
  std::shared_ptr<Matcher> m(new Matcher(opts));
  m->fs_ = root;
  std::vector<Pattern> ps;
  // Reading starts at the root of the view with no components, so every domain is relative to that
  // root, as the paths given to Match must be.
  if (opts.gitIgnore) {
    auto r = ReadPatterns(Wrapper(root, "/"), {});
    if (!r)
      return core::Fail(core::Error::WrapWithText(
          r.error(), "error reading gitignore patterns from filesystem: " + r.error().text()));
    ps = std::move(*r);
  }
  // The built-in patterns come after the folder's and all exclude, so any
  // one of them that matches decides.
  m->builtin_ = &BuiltinPatterns();
  m->patterns_ = PatternList(std::move(ps));
  return m;
}

// The cheap tests come first and the file is opened last. A directory is never checked for binary
// content.
bool Matcher::Match(const Path& p, bool isDir) {
  if (auto [v, found] = cache_.Get(p, isDir); found) return v;
  if (MatchPatterns(p.components, isDir)) {
    cache_.Add(p, isDir, true);
    return true;
  }
  if (!isDir && opts_.ignoreBinary) {
    std::string s = p.String();
    auto st = fs_->HasLstat() ? fs_->Lstat(s) : fs_->Stat(s);
    if (!st) {
      if (IsNotExist(st.error())) {
        cache_.Add(p, false, false);
        return false;
      }
      // An answer reached through an error is not cached, so the next call for this path tries
      // again. A missing file, in contrast, is cached as not ignored.
      core::log::Error("error statting file", {{"path", s}, {"err", st.error()}});
      return false;
    }
    // Links and empty files are not opened; for them the patterns alone decide.
    if (!st->IsSymlink() && st->size != 0) {
      auto bin = IsBinaryFile(s, {WithFS(fs_), WithBufferPool(&bp_)});
      if (!bin) {
        core::log::Error("error checking if file is binary", {{"path", s}, {"err", bin.error()}});
        return false;
      }
      if (*bin) {
        cache_.Add(p, false, true);
        return true;
      }
    }
  }
  cache_.Add(p, isDir, false);
  return false;
}

bool Matcher::MatchPatterns(const std::vector<std::string>& components, bool isDir) const {
  // The built-in set has the first word, so a folder's "!go.sum" cannot bring back go.sum.
  return builtin_->Match(components, isDir) || patterns_.Match(components, isDir);
}

// Within a repository the root is the work tree, which may lie above folder: for /w/src in a
// repository at /w, ignore files are read from /w down and paths count from /w. Callers must use
// the returned root, not folder.
core::Result<FolderRules> CreateFolderRules(const std::shared_ptr<const FS>& fs, const std::string& folder) {
  std::shared_ptr<const FS> rootView;
  std::string rootPath;
  auto loc = Locate(fs, folder);
  if (!loc) {
    // Having no repository is normal, and folder itself becomes the root; other errors from Locate
    // are passed on.
    if (!loc.error().Is(ErrNoGitDir())) return core::Fail(loc.error());
    rootView = RootedFS(fs, folder);
    rootPath = folder;
  } else {
    rootView = loc->workTreeFS;
    rootPath = loc->workTree;
  }
  auto m = Matcher::New(rootView, {.ignoreBinary = true, .gitIgnore = true});
  if (!m) return core::Fail(m.error());
  return FolderRules{std::move(*m), std::move(rootPath)};
}

// Does not look for a repository or read ignore files, so it avoids the walk through the tree.
// Folder is the root, and only the built-in patterns and the binary check apply.
core::Result<FolderRules> BuiltinFolderRules(const std::shared_ptr<const FS>& fs, const std::string& folder) {
  auto m = Matcher::New(RootedFS(fs, folder), {.ignoreBinary = true, .gitIgnore = false});
  if (!m) return core::Fail(m.error());
  return FolderRules{std::move(*m), folder};
}

std::vector<std::string> FolderRules::Components(const std::string& path) const {
  // When no relative path can be formed, the path as given is split instead.
  auto rel = RelPath(root, path);
  return Path::Parse(rel ? *rel : path).components;
}

core::Result<IgnoredChecker> CreateIgnoredChecker(const std::shared_ptr<const FS>& fs, const std::string& folder) {
  auto rules = CreateFolderRules(fs, folder);
  if (!rules) return core::Fail(rules.error());
  // The checker holds its own share of the matcher and a copy of the root, so it outlives rules,
  // and its calls all use the same cache.
  return IgnoredChecker([m = rules->matcher, rootPath = rules->root](const std::string& path, bool isDir) {
    auto rel = RelPath(rootPath, path);
    return m->Match(Path::Parse(rel ? *rel : path), isDir);
  });
}

}  // namespace quillmar::workspace::ignore
