/*
 * Runs the user's login shell with a command that prints its environment between two markers, and
 * folds the result into an environment list. LoginShell picks the shell, shellArgs shapes its
 * arguments, captureFromLoginShell runs it and extractMarkedEnv cuts out the entries, which a
 * CaptureCache keeps once they are not empty. Merge then puts a capture over a base list and
 * rebuilds PATH, and ApplyToProcess writes only the differences back with setenv. The cache's
 * mutex guards the capture and not the process environment, so ApplyToProcess belongs at start-up,
 * before other threads read variables.
 */
#include "agents/shellenv.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "core/dirs.h"
#include "core/error.h"
#include "core/log.h"
#include "core/subprocess.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace quillmar::agents::shellenv {

namespace {

namespace log = core::log;

// Compared as whole texts, so "/usr/bin/" with a trailing slash does not match "/usr/bin".
constexpr std::string_view kSystemDirs[] = {
    "/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin", "/usr/local/sbin", "/System/Cryptexes/App/usr/bin",
};

// Most of these describe the capturing shell itself, such as its working folder and nesting depth.
// Kept, they would replace the caller's own values in Merge.
constexpr std::string_view kDroppedKeys[] = {"", "_", "PWD", "SHLVL", "OLDPWD"};

// A run of the shell should print a few kilobytes; this only stops a profile
// that floods its output from filling memory before the time limit.
constexpr size_t kOutputLimit = 16 << 20;

// The key of an entry: the text before the first "="; nullopt without "=".
std::optional<std::string_view> KeyOf(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // The view points into the entry's text and must not outlive it. "=x" gives an empty key, which
  // is not the same as nullopt.
  return entry.substr(0, eq);
}

// Empty pieces are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty piece, so
// callers skip empties themselves. The pieces are views into s.
std::vector<std::string_view> SplitList(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// stat follows symbolic links, so a link to a folder counts as one.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

EnvList ProcessEnv() {
  EnvList env;
  // environ itself can be null, for example after clearenv.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string JoinAll(std::string path, std::initializer_list<const char*> parts) {
  for (const char* p : parts) path = core::JoinPath(path, p);
  return path;
}

// Go's strconv.Atoi: an optional sign, then decimal digits whose value fits.
std::optional<int64_t> Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Checked after one sign is removed, so "", "+", "--5" and "18-rc" are all refused.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  if (mag > kMax + (neg ? 1 : 0)) return std::nullopt;
  // That one magnitude does not fit int64_t before negation, so INT64_MIN is returned directly.
  if (neg) return mag == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

// A part that is missing or not a number stays 0, so "v20" equals "v20.0.0".
struct NodeVersion {
  int64_t part[3] = {0, 0, 0};  // major, minor, patch
};

NodeVersion ParseNodeVersion(std::string_view name) {
  if (!name.empty() && name.front() == 'v') name.remove_prefix(1);
  // At most three parts: the third keeps any further dots.
  std::string_view parts[3];
  size_t n = 0;
  while (n < 2) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) break;
    parts[n++] = name.substr(0, dot);
    name.remove_prefix(dot + 1);
  }
  parts[n++] = name;
  NodeVersion v;
  for (size_t i = 0; i < n; ++i) {
    if (auto num = Atoi(parts[i])) v.part[i] = *num;
  }
  return v;
}

}  // namespace

// ---- Capture ------------------------------------------------------------------

namespace {
CaptureCache& DefaultCache() {
  // Never deleted, so no destructor runs at exit while another thread may still use the cache.
  static CaptureCache* cache = new CaptureCache();  // lives for the process
  return *cache;
}
}  // namespace

EnvList Capture() { return DefaultCache().Capture(); }

void ApplyToProcess() { DefaultCache().ApplyToProcess(); }

CaptureCache::CaptureCache() = default;

EnvList CaptureCache::Capture() {
  // A second caller waits for a running capture and then finds its result or the retry pause, so
  // two shells never run at once for one cache.
  std::lock_guard lk(mu_);
  if (hasCaptured_) return captured_;
  const auto now = opts_.now ? opts_.now() : core::Clock::now();
  // With the default 30 seconds, a call 29 seconds after a failed attempt gets an empty list and a
  // call at 30 seconds runs the shell again.
  if (lastAttempt_ && now - *lastAttempt_ < opts_.retryAfter) return {};
  // Taken before the shell runs, so the pause counts from the start of the attempt: after a
  // 5-second timeout, 25 seconds remain.
  lastAttempt_ = now;
  const std::string shell = opts_.shell ? opts_.shell() : LoginShell();
  EnvList env = captureFromLoginShell(shell, opts_.environment, opts_.timeout);
  // An empty list is the sign of failure. It is not stored, so a later call can try again.
  if (!env.empty()) {
    captured_ = env;
    hasCaptured_ = true;
  }
  return env;
}

void CaptureCache::ApplyToProcess() {
  const char* path = std::getenv("PATH");
  if (!pathLooksMinimal(path ? path : "")) return;
  EnvList env = ProcessEnv();
  // Even when the capture is empty, Merge can extend PATH with the common tool folders, so a
  // failed shell run may still lead to updates.
  EnvList updates = envUpdates(env, Merge(env, Capture()));
  for (const auto& u : updates) {
    // envUpdates returns only entries with "=", so eq is always a valid position. Later "=" signs
    // stay in the value.
    auto eq = u.find('=');
    std::string key = u.substr(0, eq), value = u.substr(eq + 1);
    // A variable that cannot be set is logged, and the others are still applied.
    if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
      log::Warn("shellenv: set env", {{"key", key}, {"err", core::Error::New("setenv: " + core::ErrnoText(errno))}});
    }
  }
  if (!updates.empty()) {
    const char* now = std::getenv("PATH");
    log::Info("shellenv: applied user shell environment",
              {{"updated", static_cast<int64_t>(updates.size())}, {"path", now ? now : ""}});
  }
}

std::string LoginShell() {
  std::string passwdShell;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggested size; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry gives 0 with found null, so both are tested. pw_shell points into buf,
  // hence the copy.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell) {
    passwdShell = found->pw_shell;
  }
  return chooseLoginShell(std::getenv("SHELL"), passwdShell);
}

std::string chooseLoginShell(const char* shellVar, const std::string& passwdShell) {
  if (shellVar && isUsableShell(shellVar)) return shellVar;
  if (isUsableShell(passwdShell)) return passwdShell;
  // The last resort is returned without a test of its own.
  return "/bin/sh";
}

bool isUsableShell(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

EnvList captureFromLoginShell(const std::string& shell, const std::optional<EnvList>& environment,
                              core::Clock::duration timeout) {
  // The markers set the output of env apart from anything a profile prints. The commands are
  // joined with ";", which sh-like shells and fish both understand.
  const std::string command =
      "printf '%s\\n' " + std::string(kStartMarker) + "; env; printf '%s\\n' " + std::string(kEndMarker);
  core::Command cmd;
  cmd.path = shell;
  cmd.args = shellArgs(shell, command);
  cmd.env = environment;
  // Standard input and error stay on the null device. A session of its own
  // keeps an interactive shell away from any terminal the helper has.
  cmd.newSession = true;
  auto [ctx, cancel] = core::WithTimeout(core::Context(), timeout);
  auto out = core::Output(ctx, std::move(cmd), kOutputLimit);
  cancel();
  if (!out) {
    log::Warn("shellenv: login shell capture failed", {{"shell", shell}, {"err", out.error()}});
    return {};
  }
  return extractMarkedEnv(*out);
}

std::vector<std::string> shellArgs(std::string_view shell, std::string_view command) {
  std::string_view base = shell;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  // "/opt/homebrew/bin/fish" becomes "fish". A path of just "/" is left whole.
  if (auto slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) base = base.substr(slash + 1);
  if (base == "sh") return {"-ic", std::string(command)};
  if (base == "fish") return {"-l", "-c", std::string(command)};
  // With both the login and the interactive flag, zsh reads .zprofile and .zshrc, so setup in
  // either file is captured.
  return {"-ilc", std::string(command)};
}

EnvList extractMarkedEnv(std::string_view output) {
  auto start = output.rfind(kStartMarker);
  if (start == std::string_view::npos) return {};
  std::string_view rest = output.substr(start + kStartMarker.size());
  auto end = rest.find(kEndMarker);
  // Without the end marker the output was cut short, so nothing is kept instead of a partial
  // environment.
  if (end == std::string_view::npos) return {};
  std::string_view block = TrimSpace(rest.substr(0, end));
  if (block.empty()) return {};
  EnvList env;
  for (std::string_view line : SplitList(block, '\n')) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto key = KeyOf(line);
    if (!key) continue;
    if (std::find(std::begin(kDroppedKeys), std::end(kDroppedKeys), *key) != std::end(kDroppedKeys)) continue;
    env.emplace_back(line);
  }
  return env;
}

// ---- Merging ----------------------------------------------------------------------

EnvList Merge(const EnvList& base, const EnvList& captured) {
  const std::string basePath = envValue(base, "PATH");
  const std::string capturedPath = envValue(captured, "PATH");
  EnvList result;
  if (!captured.empty()) {
    // Base entries with a captured key go first, so they are not listed twice: base A=1, B=2 with
    // captured B=3 gives A=1, B=3.
    result = filterEnvKeysByMap(base, envKeySet(captured));
    result.insert(result.end(), captured.begin(), captured.end());
  } else {
    result = base;
  }
  std::string merged;
  if (!capturedPath.empty()) {
    // The captured folders lead, so the user's own tools are found first: "/a:/usr/bin" with base
    // "/usr/bin:/b" gives "/a:/usr/bin:/b".
    merged = MergePathLists({capturedPath, basePath});
  } else {
    std::string common;
    for (const auto& d : CommonUserToolDirs()) common += (common.empty() ? "" : ":") + d;
    // The guessed folders come last, so they never hide a program that the base PATH already
    // finds.
    merged = MergePathLists({basePath, common});
  }
  if (merged.empty()) return result;
  // Removes every PATH entry, so the one appended next is the only one.
  result = filterEnvKeys(result, {"PATH"});
  result.push_back("PATH=" + merged);
  return result;
}

std::string MergePathLists(const std::vector<std::string>& lists) {
  // Holds views into the strings of lists, which outlive the set. Folders are compared as text, so
  // "/bin" and "/bin/" both stay.
  std::unordered_set<std::string_view> seen;
  std::string out;
  for (const auto& list : lists) {
    if (list.empty()) continue;
    for (std::string_view dir : SplitList(list, ':')) {
      if (dir.empty() || !seen.insert(dir).second) continue;
      if (!out.empty()) out += ':';
      out += dir;
    }
  }
  return out;
}

std::vector<std::string> CommonUserToolDirs() {
  std::vector<std::string> candidates;
  const char* homeVar = std::getenv("HOME");
  const std::string home = homeVar ? homeVar : "";
  if (!home.empty()) {
    // The order is a priority, since an earlier folder wins a program lookup.
    for (const char* rel :
         {".asdf/shims", ".asdf/bin", ".local/bin", "bin", ".volta/bin", ".bun/bin", ".deno/bin", ".cargo/bin",
          ".npm-global/bin", ".local/share/mise/shims", ".local/share/fnm/aliases/default/bin"}) {
      candidates.push_back(core::JoinPath(home, rel));
    }
    if (std::string nvm = nvmDefaultBin(core::JoinPath(home, ".nvm")); !nvm.empty()) candidates.push_back(nvm);
  }
  for (const char* d : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    candidates.emplace_back(d);
  }
  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (IsDir(c)) out.push_back(std::move(c));
  }
  return out;
}

bool pathLooksMinimal(std::string_view path) {
  for (std::string_view dir : SplitList(path, ':')) {
    if (dir.empty()) continue;
    // One other folder is enough: "/usr/bin:/opt/homebrew/bin" is not minimal.
    if (std::find(std::begin(kSystemDirs), std::end(kSystemDirs), dir) == std::end(kSystemDirs)) return false;
  }
  return true;
}

// ---- Environment lists -------------------------------------------------------------

EnvList envUpdates(const EnvList& base, const EnvList& merged) {
  std::unordered_map<std::string_view, std::string_view> values;
  for (const auto& e : base) {
    // For a key given twice in base the later value replaces the earlier one, in line with
    // envValue.
    if (auto key = KeyOf(e)) values[*key] = std::string_view(e).substr(key->size() + 1);
  }
  EnvList out;
  for (const auto& e : merged) {
    auto key = KeyOf(e);
    if (!key) continue;
    auto it = values.find(*key);
    // Keys found only in base produce nothing, which is why ApplyToProcess never removes a
    // variable.
    if (it == values.end() || it->second != std::string_view(e).substr(key->size() + 1)) out.push_back(e);
  }
  return out;
}

// A missing key and an empty value both give "", so Merge treats "PATH=" like no PATH at all.
std::string envValue(const EnvList& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (auto k = KeyOf(*it); k && *k == key) return it->substr(k->size() + 1);
  }
  return {};
}

std::unordered_set<std::string> envKeySet(const EnvList& env) {
  std::unordered_set<std::string> keys;
  for (const auto& e : env) {
    if (auto k = KeyOf(e)) keys.emplace(*k);
  }
  return keys;
}

EnvList filterEnvKeys(const EnvList& env, const std::vector<std::string>& keys) {
  if (keys.empty()) return env;
  return filterEnvKeysByMap(env, std::unordered_set<std::string>(keys.begin(), keys.end()));
}

EnvList filterEnvKeysByMap(const EnvList& env, const std::unordered_set<std::string>& keys) {
  if (keys.empty()) return env;
  EnvList out;
  for (const auto& e : env) {
    std::string_view key = KeyOf(e).value_or(std::string_view(e));
    if (!keys.count(std::string(key))) out.push_back(e);
  }
  return out;
}

// ---- Node.js versions under nvm ------------------------------------------------------

std::string nvmDefaultBin(const std::string& nvmDir) {
  const std::string versions = JoinAll(nvmDir, {"versions", "node"});
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == 'v') names.push_back(std::move(name));
  }
  // A missing folder ends here, and so does an error partway through, since a partial list might
  // lack the highest version.
  if (ec || names.empty()) return {};
  // Sorting by bytes first makes ties independent of the folder's order: "v18" and "v18.0.0"
  // compare equal, and the stable sort keeps "v18.0.0" last, so it is chosen.
  std::sort(names.begin(), names.end());
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return compareNodeVersions(a, b) < 0; });
  // Whether this "bin" folder exists is not tested here; CommonUserToolDirs drops it when it does
  // not.
  return JoinAll(versions, {names.back().c_str(), "bin"});
}

// Numbers decide, not text: for "v18.10.1" against "v18.9.0" the major parts match and 10 - 9
// gives 1, although "v18.9.0" sorts later as text.
int64_t compareNodeVersions(std::string_view a, std::string_view b) {
  NodeVersion va = ParseNodeVersion(a), vb = ParseNodeVersion(b);
  for (int i = 0; i < 3; ++i) {
    if (va.part[i] == vb.part[i]) continue;
    int64_t diff;
    // When the difference does not fit int64_t, only its sign is returned.
    if (__builtin_sub_overflow(va.part[i], vb.part[i], &diff)) return va.part[i] < vb.part[i] ? -1 : 1;
    return diff;
  }
  return 0;
}

}  // namespace quillmar::agents::shellenv
