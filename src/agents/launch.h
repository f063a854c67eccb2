// What one agent launch needs before the child starts: its environment
// (the helper's merged with the login shell's, third-party session markers
// removed, an npm cache of the helper's own for npx agents, configured
// variables on top, a usable HOME), its program found on the child's search
// path, the repair of broken npx installs, and the error that tells the app a
// launcher (npx, uvx) is missing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/shellenv.h"
#include "core/error.h"

namespace quillmar::agents {

using EnvList = shellenv::EnvList;

// Called once for every started agent process when it is stopped, ends or
// loses its connection: (agent-server name, exit error or none).
using ExitHook = std::function<void(const std::string& name, const core::Error& err)>;

// What one launch needs.
struct StartConfig {
  std::string serverName{};
  std::string binary{};                      // the program text
  std::vector<std::string> extraArgs{};      // its arguments
  std::map<std::string, std::string> env{};  // configured variables
  std::string processDir{};                  // empty: the helper's own
  ExitHook onExit{};
};

// Where the child's environment comes from. Every member left empty takes
// the process's own source; tests give fixed ones.
struct EnvSources {
  std::optional<EnvList> base{};             // the helper's environment
  std::function<EnvList()> loginShell;       // shellenv::Capture
  std::function<std::string()> npmCacheDir;  // QuillmarNPMCacheDir
  std::function<std::string()> realHome;     // ResolveRealHomeDir
};

// The child's environment: base merged with the login shell's, "CLAUDECODE",
// "CLAUDE_CODE_*" and "CLAUDE_AGENT_SDK_*" removed, the helper's npm cache
// for npx agents (pruned first; a pruning failure is the error), the
// configured variables in key order, and HOME pinned when empty or "/".
core::Result<EnvList> BuildProcessEnv(const StartConfig& cfg, const EnvSources& sources = {});

// HOME replaced by realHome when it is empty or "/" and realHome is neither.
EnvList EnsureHomeEnv(const EnvList& env, const std::function<std::string()>& realHome = {});
// The account's home folder, else $HOME; neither empty nor "/", else "".
std::string ResolveRealHomeDir();

// The inherited variables that would make an agent think it runs inside
// another agent's session.
EnvList FilterThirdPartyEnv(const EnvList& env);

// An empty text or one with "/" as it is; else the first executable match on
// the child's PATH, then on the helper's own; else "acpproxy: resolve
// executable %q: <lookup failure>".
core::Result<std::string> ResolveExecutablePath(const std::string& program, const EnvList& env);
// An existing non-folder (links followed) with any execute bit.
bool IsExecutableFile(const std::string& path);

// Whether the agent runs through npx and configures no npm cache of its own.
bool ShouldUseQuillmarNPMCache(const StartConfig& cfg);
// "quillmar/acp/npm" in the user cache folder, else under $TMPDIR, else /tmp.
std::string QuillmarNPMCacheDir();
// Removes the install folders in dir/_npx that hold no package.json.
core::Status PruneBrokenNpxCache(const std::string& npmCacheDir);
// Removes the npx install folder of the agent's one package spec in the
// helper's cache. Fails with the reason it did not (a plain text).
core::Status ClearNpxCacheEntry(const StartConfig& cfg, const std::string& npmCacheDir = QuillmarNPMCacheDir());
// The first 16 lower-case hex digits of the SHA-512 of spec.
std::string NpxInstallDirName(const std::string& spec);
// The package specs of an npx command line ("--package", "-p" values, else
// the first positional argument unless an unknown option came before it).
std::vector<std::string> NpxPackageSpecs(const std::vector<std::string>& args);

// Whether name can be run: the login shell's environment merged over the
// helper's, then ResolveExecutablePath.
std::pair<std::string, bool> LookupExecutable(const std::string& name);
std::pair<std::string, bool> LookupExecutableIn(const std::string& name, const EnvList& env);

// A launcher the agent runs through is missing. As an error its text is
// "This agent runs through %s, which was not found on this machine. Install
// %s to use this agent."; it wraps the lookup failure and carries the
// application error 1502 with data {"agentInstall": {"agentServer"}}, which
// is what the app is answered with when the start fails.
struct MissingRuntimeError {
  std::string agentServer;
  std::string launcher;  // "npx" or "uvx"
  std::string provider;  // "Node.js" or "uv"
  core::Error err;

  std::string Message() const;
  core::Error ToError() const;
};
// Identifies a MissingRuntimeError in any chain.
const core::Error& ErrMissingRuntime();

// A MissingRuntimeError for the launchers npx and uvx (by the program's last
// path element); any other program gives err unchanged.
core::Error MissingRuntimeLaunchError(const std::string& agentServer, const std::string& program,
                                      const core::Error& err);

}  // namespace quillmar::agents
