// The user folders the helper keeps its files in. On Linux the platform's
// folders are stood in for by the XDG ones: configuration $XDG_CONFIG_HOME
// else ~/.config; cache $XDG_CACHE_HOME else ~/.cache; state $XDG_STATE_HOME
// (absolute) else ~/.local/state.
#pragma once

#include <string>

#include "core/error.h"

namespace quillmar::core {

// The home folder ($HOME, else the password database); empty when unknown.
std::string HomeDir();
// The user configuration folder: $XDG_CONFIG_HOME, else ~/.config, else "".
std::string Directory();
// "quillmar" in Directory() (relative when Directory() is empty).
std::string QuillmarDirectory();
// name in QuillmarDirectory().
std::string QuillmarConfigFile(const std::string& name);
// "quillmar" in the user state folder (fixed at first use).
std::string StateDirectory();
// The user cache folder ($XDG_CACHE_HOME, else ~/.cache); error when unknown.
Result<std::string> UserCacheDir();
// "quillmar" in the user cache folder, created when missing; else a fresh
// temporary folder "quillmar-cache*".
Result<std::string> QuillmarCacheDir();

// Path helpers.
std::string JoinPath(const std::string& a, const std::string& b);
// Lexical clean-up of a path in Go's filepath.Clean manner.
std::string CleanPath(const std::string& p);
bool IsAbsPath(const std::string& p);

// Resets the cached state folder (tests).
void ResetDirsForTest();

}  // namespace quillmar::core
