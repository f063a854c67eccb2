// The environment of the user's login shell.
//
// A helper started with a bare system search path does not see the launchers
// and tools the user installed through package and version managers (npx,
// uvx, Node.js, agent binaries). This module runs the login shell once,
// captures the variables it sets up, and merges them over another
// environment with a rebuilt search path. The agent launcher merges the
// capture over the helper's environment for every agent it starts and every
// launcher lookup; start-up calls ApplyToProcess once, which completes the
// helper's own environment when its PATH holds only system folders.
//
// Environment lists are KEY=value texts in process-environment form. The key
// is the text before the first "="; an entry without "=" has no key (lookups,
// key sets and update lists skip it; filtering treats the whole text as its
// key).
//
// One capture cache serves the process. Everything else is a pure function
// over environment lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/context.h"

namespace quillmar::agents::shellenv {

using EnvList = std::vector<std::string>;

// Printed around the captured block.
inline constexpr std::string_view kStartMarker = "__QUILLMAR_ENV_START__";
inline constexpr std::string_view kEndMarker = "__QUILLMAR_ENV_END__";

// ---- The process-wide capture ----------------------------------------------

// The login-shell environment: a fresh copy for each caller, or an empty list
// when none is available. The first successful capture is kept for the life
// of the process; after a failed one no shell runs again for 30 seconds.
EnvList Capture();

// Merges the login-shell environment into the helper's own environment when
// its PATH looks minimal (pathLooksMinimal); otherwise does nothing and runs
// no shell. Variables are only added or changed, never removed.
void ApplyToProcess();

// A capture cache. The process uses one (behind Capture and ApplyToProcess);
// tests make their own with a fake clock, a given shell and a short limit.
class CaptureCache {
 public:
  struct Options {
    // The clock of the 30-second rule; default the steady clock.
    std::function<core::Clock::time_point()> now{};
    // The shell to run; default LoginShell().
    std::function<std::string()> shell{};
    // The environment the shell starts with; default the helper's own.
    std::optional<EnvList> environment{};
    // How long the shell may run before it is killed.
    core::Clock::duration timeout = std::chrono::seconds(5);
    // How long after a failed attempt the next one may run.
    core::Clock::duration retryAfter = std::chrono::seconds(30);
  };

  CaptureCache();
  explicit CaptureCache(const Options& opts) : opts_(opts) {}

  // Capture and ApplyToProcess above, over this cache.
  EnvList Capture();
  void ApplyToProcess();

 private:
  Options opts_;
  std::mutex mu_;  // held across a whole capture, shell run included
  EnvList captured_;
  bool hasCaptured_ = false;
  std::optional<core::Clock::time_point> lastAttempt_;
};

// ---- Merging ----------------------------------------------------------------

// Every captured variable wins over base, and PATH is rebuilt: the captured
// PATH, then the base PATH; or, when the capture has no PATH, the base PATH,
// then CommonUserToolDirs. PATH becomes the last entry.
EnvList Merge(const EnvList& base, const EnvList& captured);

// The folders of all lists (":"-separated) in order of first appearance,
// without duplicates or empty entries, joined with ":".
std::string MergePathLists(const std::vector<std::string>& lists);

// The folders package and version managers put their programs in that exist,
// in a fixed order: under $HOME (when set and not empty) asdf, ~/.local/bin,
// ~/bin, volta, bun, deno, cargo, npm-global, mise, fnm and the highest nvm
// Node.js; then /opt/homebrew/{bin,sbin} and /usr/local/{bin,sbin}.
std::vector<std::string> CommonUserToolDirs();

// True when every non-empty folder of path is a system folder (/usr/bin,
// /bin, /usr/sbin, /sbin, /usr/local/bin, /usr/local/sbin,
// /System/Cryptexes/App/usr/bin). An empty path counts as minimal.
bool pathLooksMinimal(std::string_view path);

// ---- Building blocks ---------------------------------------------------------

// The login shell: $SHELL when isUsableShell accepts it, else the user's
// shell from the password database when accepted, else "/bin/sh".
std::string LoginShell();
// LoginShell over given inputs (shellVar null when SHELL is unset).
std::string chooseLoginShell(const char* shellVar, const std::string& passwdShell);

// A path that is not empty, begins with "/", exists and is not a folder.
// Whether it is executable is not tested.
bool isUsableShell(std::string_view path);

// Runs shell (timeout, environment: nullopt for the helper's) once and
// returns the marked block of its output; empty (and a WARN record when the
// run failed) when nothing could be captured.
EnvList captureFromLoginShell(const std::string& shell, const std::optional<EnvList>& environment,
                              core::Clock::duration timeout);

// The arguments that make shell run command as a login shell: "-ic" for a
// shell named "sh", "-l" "-c" for "fish", "-ilc" for any other.
std::vector<std::string> shellArgs(std::string_view shell, std::string_view command);

// The entries between the last start marker and the end marker after it,
// trimmed and split into lines; lines without "=" and the keys "", "_",
// "PWD", "SHLVL" and "OLDPWD" are dropped.
EnvList extractMarkedEnv(std::string_view output);

// The entries of merged (with "=") that are new or changed against base.
EnvList envUpdates(const EnvList& base, const EnvList& merged);
// The value of the last entry with key, or "".
std::string envValue(const EnvList& env, std::string_view key);
std::unordered_set<std::string> envKeySet(const EnvList& env);
// env without the entries of those keys.
EnvList filterEnvKeys(const EnvList& env, const std::vector<std::string>& keys);
EnvList filterEnvKeysByMap(const EnvList& env, const std::unordered_set<std::string>& keys);

// The "bin" folder of the highest nvmDir/versions/node/v* version, or "".
std::string nvmDefaultBin(const std::string& nvmDir);
// Numeric comparison of "v18.10.1"-style names: <0, 0 or >0 (a minus b of
// the first differing part among major, minor, patch).
int64_t compareNodeVersions(std::string_view a, std::string_view b);

}  // namespace quillmar::agents::shellenv
