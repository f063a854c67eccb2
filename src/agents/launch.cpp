/*
 * Prepares one agent child process: its environment, its program path and the npm cache that npx
 * agents use. BuildProcessEnv runs in a fixed order: merge the inherited and login shell
 * variables, filter them, set the cache, lay the configured variables on top, settle HOME, then
 * keep one entry per name. ResolveExecutablePath searches the list it is given, so it should get
 * the child's finished environment, and MissingRuntimeLaunchError can turn its failure into an
 * answer for the app. ClearNpxCacheEntry stands apart and removes one package's install folder.
 */
#include "agents/launch.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>

#include <openssl/evp.h>

#include "core/dirs.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "methods/errors.h"

extern char** environ;

namespace quillmar::agents {

using core::Error;
using core::Fail;

namespace {

EnvList ProcessEnv() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string EntryName(const std::string& entry) {
  auto eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

bool HasPrefix(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

std::string LastPathElement(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Removes path with everything in it; Go's os.RemoveAll texts.
core::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code form reports a failure instead of throwing. A path that does not exist counts
  // as success, and a symbolic link is removed itself, not its target.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Error::Errno("unlinkat", path, ec.value()));
  return {};
}

// One entry per name, the last one, in the order of those last entries: what
// the child receives.
EnvList LastEntryPerName(const EnvList& env) {
  std::unordered_map<std::string, size_t> last;
  // Later entries overwrite the index, so "A=1", "B=2", "A=3" store 2 for A and 1 for B, and the
  // second pass gives "B=2", "A=3".
  for (size_t i = 0; i < env.size(); ++i) last[EntryName(env[i])] = i;
  EnvList out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i)
    if (last[EntryName(env[i])] == i) out.push_back(env[i]);
  return out;
}

}  // namespace

EnvList FilterThirdPartyEnv(const EnvList& env) {
  EnvList out;
  out.reserve(env.size());
  for (const auto& e : env) {
    std::string name = EntryName(e);
    // Matched by name alone, and "CLAUDECODE" just in full: "CLAUDECODE_X=1" stays.
    if (name == "CLAUDECODE" || HasPrefix(name, "CLAUDE_CODE_") || HasPrefix(name, "CLAUDE_AGENT_SDK_")) continue;
    out.push_back(e);
  }
  return out;
}

std::string ResolveRealHomeDir() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user id has no account, with found left null. The strings
  // in pw lie in buf, so the folder is copied out before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    std::string dir = found->pw_dir;
    if (!dir.empty() && dir != "/") return dir;
  }
  std::string home = EnvOrEmpty("HOME");
  if (!home.empty() && home != "/") return home;
  return "";
}

EnvList EnsureHomeEnv(const EnvList& env, const std::function<std::string()>& realHome) {
  std::string current = shellenv::envValue(env, "HOME");
  if (!current.empty() && current != "/") return env;
  std::string real = realHome ? realHome() : ResolveRealHomeDir();
  if (real.empty() || real == "/") return env;
  EnvList out = shellenv::filterEnvKeys(env, {"HOME"});
  out.push_back("HOME=" + real);
  core::log::Info("acpproxy: pinned agent HOME", {{"from", current}, {"to", real}});
  return out;
}

bool ShouldUseQuillmarNPMCache(const StartConfig& cfg) {
  if (LastPathElement(cfg.binary) != "npx") return false;
  // Environment names are case-sensitive, so both spellings are looked up. A key configured with
  // an empty value counts as configured too.
  return !cfg.env.count("npm_config_cache") && !cfg.env.count("NPM_CONFIG_CACHE");
}

std::string QuillmarNPMCacheDir() {
  std::string base;
  if (auto c = core::UserCacheDir(); c && !c->empty()) {
    base = *c;
  } else {
    base = EnvOrEmpty("TMPDIR");
    if (base.empty()) base = "/tmp";
  }
  return core::JoinPath(core::JoinPath(core::JoinPath(base, "quillmar"), "acp"), "npm");
}

core::Status PruneBrokenNpxCache(const std::string& npmCacheDir) {
  std::string npx = core::JoinPath(npmCacheDir, "_npx");
  DIR* d = ::opendir(npx.c_str());
  if (!d) {
    if (errno == ENOENT) return {};
    return Fail(Error::Wrap(Error::Errno("open", npx, errno), "acpproxy: read npm npx cache"));
  }
  std::vector<std::string> dirs;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = core::JoinPath(npx, name);
    struct stat st {};
    // lstat does not follow links, so a link to a folder is passed over like a plain file. Paths
    // are gathered first and removed after closedir, so the folder is not changed while it is
    // read.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(path);
  }
  ::closedir(d);
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    std::string manifest = core::JoinPath(dir, "package.json");
    struct stat st {};
    if (::stat(manifest.c_str(), &st) == 0) continue;
    // A folder is removed just when its manifest is reported absent. Another failure, such as
    // denied access, is returned and leaves the folder in place.
    if (errno != ENOENT)
      return Fail(Error::Wrap(Error::Errno("stat", manifest, errno), "acpproxy: inspect npm npx cache"));
    if (auto s = RemoveAll(dir); !s) return Fail(Error::Wrap(s.error(), "acpproxy: prune npm npx cache"));
  }
  return {};
}

std::string NpxInstallDirName(const std::string& spec) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(spec.data(), spec.size(), digest, &len, EVP_sha512(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, so eight bytes fill the name. ClearNpxCacheEntry finds the folder
  // only if npx derives the same name from the same text.
  for (unsigned int i = 0; i < len && out.size() < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::vector<std::string> NpxPackageSpecs(const std::vector<std::string>& args) {
  static const std::vector<std::string> kNoValue = {"-y", "--yes", "--no", "-q", "--quiet"};
  std::vector<std::string> specs;
  std::string firstPositional;
  bool havePositional = false;
  bool unknownOption = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--package" || a == "-p") {
      if (i + 1 < args.size()) specs.push_back(args[++i]);
      continue;
    }
    if (HasPrefix(a, "--package=")) {
      specs.push_back(a.substr(10));
      continue;
    }
    if (HasPrefix(a, "-p=")) {
      specs.push_back(a.substr(3));
      continue;
    }
    // An option such as "--registry=x" carries its own value and cannot swallow the next argument,
    // so it does not set unknownOption.
    if (a.empty() || a.find('=') != std::string::npos) continue;
    if (a[0] == '-') {
      // "-y pkg" gives pkg, but in "--foo pkg" the word pkg may be the value of --foo, so no spec
      // comes out.
      if (!havePositional && std::find(kNoValue.begin(), kNoValue.end(), a) == kNoValue.end()) unknownOption = true;
      continue;
    }
    if (!havePositional) {
      havePositional = true;
      // An unknown option before the first positional argument may have
      // taken it as its value: the package cannot be told.
      if (!unknownOption) firstPositional = a;
    }
  }
  // With a package named by option, the first positional argument is the command to run, not a
  // package.
  if (!specs.empty()) return specs;
  if (!firstPositional.empty()) return {firstPositional};
  return {};
}

core::Status ClearNpxCacheEntry(const StartConfig& cfg, const std::string& npmCacheDir) {
  if (!ShouldUseQuillmarNPMCache(cfg)) return Fail("agent does not use the helper-owned npm cache");
  auto specs = NpxPackageSpecs(cfg.extraArgs);
  if (specs.empty()) return Fail("no npx package spec in agent args");
  if (specs.size() > 1) return Fail("multiple npx package specs; cache key not reproducible");
  std::string dir = core::JoinPath(core::JoinPath(npmCacheDir, "_npx"), NpxInstallDirName(specs[0]));
  struct stat st {};
  // Checked first because RemoveAll succeeds on a missing path, and the caller would be told that
  // an entry was cleared.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::Wrap(Error::Errno("lstat", dir, errno), "no npx cache entry"));
  if (auto s = RemoveAll(dir); !s) return Fail(Error::Wrap(s.error(), "remove npx cache entry"));
  std::string list;
  for (const auto& s : specs) list += (list.empty() ? "" : " ") + s;
  core::log::Info("acpproxy: cleared npx cache entry", {{"packages", "[" + list + "]"}, {"dir", dir}});
  return {};
}

core::Result<EnvList> BuildProcessEnv(const StartConfig& cfg, const EnvSources& sources) {
  EnvList base = sources.base ? *sources.base : ProcessEnv();
  EnvList captured = sources.loginShell ? sources.loginShell() : shellenv::Capture();
  // The filter works on the merged list, so markers from the login shell go as well; configured
  // variables come later and are not filtered.
  EnvList env = FilterThirdPartyEnv(shellenv::Merge(base, captured));
  if (ShouldUseQuillmarNPMCache(cfg)) {
    std::string dir = sources.npmCacheDir ? sources.npmCacheDir() : QuillmarNPMCacheDir();
    if (auto s = PruneBrokenNpxCache(dir); !s) return Fail(s.error());
    // Both spellings are taken out, so that an inherited value cannot compete with the one set
    // here.
    env = shellenv::filterEnvKeys(env, {"npm_config_cache", "NPM_CONFIG_CACHE"});
    env.push_back("npm_config_cache=" + dir);
  }
  // std::map iterates its keys in ascending byte order.
  for (const auto& [k, v] : cfg.env) env.push_back(k + "=" + v);
  // Configured variables were appended, not replaced, so a name may be there twice. Keeping the
  // last makes them win: inherited "LANG=C" and configured "LANG=de" leave "LANG=de".
  return LastEntryPerName(EnsureHomeEnv(env, sources.realHome));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

core::Result<std::string> ResolveExecutablePath(const std::string& program, const EnvList& env) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  std::string path = shellenv::envValue(env, "PATH");
  size_t start = 0;
  // The bound includes path.size(), so an empty PATH or a final colon gives one last empty
  // element. Empty elements are skipped: "/a::/b" tries /a and /b.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::string candidate = core::JoinPath(dir, program);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  auto own = core::LookPath(program, EnvOrEmpty("PATH"));
  if (own) return *own;
  return Fail(Error::WrapWithText(
      own.error(), "acpproxy: resolve executable " + core::GoQuote(program) + ": " + own.error().text()));
}

std::pair<std::string, bool> LookupExecutableIn(const std::string& name, const EnvList& env) {
  auto p = ResolveExecutablePath(name, env);
  // An empty name resolves to itself without an error, so an empty path has to be turned into not
  // found.
  if (!p || p->empty()) return {"", false};
  return {*p, true};
}

std::pair<std::string, bool> LookupExecutable(const std::string& name) {
  return LookupExecutableIn(name, shellenv::Merge(ProcessEnv(), shellenv::Capture()));
}

QUILLMAR_SENTINEL(ErrMissingRuntime, "agent launcher runtime missing")

std::string MissingRuntimeError::Message() const {
  return "This agent runs through " + launcher + ", which was not found on this machine. Install " + provider +
         " to use this agent.";
}

core::Error MissingRuntimeError::ToError() const {
  methods::JSONRPCErrorData data;
  data.agentInstall = methods::AgentInstallData{agentServer};
  methods::JSONRPCError app{{methods::QuillmarErrorCode::AgentInstallFailed}, Message(), data};
  // One chain holds the application error for the app, the sentinel that ErrMissingRuntime
  // identifies and the lookup failure when there is one. The joined text is replaced by Message().
  std::vector<Error> parts{app.ToError(), ErrMissingRuntime()};
  if (err) parts.push_back(err);
  return Error::WrapWithText(Error::Join(parts), Message());
}

core::Error MissingRuntimeLaunchError(const std::string& agentServer, const std::string& program, const Error& err) {
  std::string base = LastPathElement(program);
  if (base == "npx") return MissingRuntimeError{agentServer, "npx", "Node.js", err}.ToError();
  if (base == "uvx") return MissingRuntimeError{agentServer, "uvx", "uv", err}.ToError();
  return err;
}

}  // namespace quillmar::agents
