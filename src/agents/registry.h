// Where agent servers from the agent registry are installed: the target key
// of a platform, the cache folder that holds every unpacked distribution,
// and the folder of one distribution inside it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::agents {

// The target key of a platform in a binary distribution map: "amd64" is
// written "x86_64" and "arm64" "aarch64"; "darwin" and "linux" give the
// system, "-" and the architecture, "windows" gives "windows-" and the
// architecture. Other systems and architectures fail.
core::Result<std::string> BinaryTarget(std::string_view os, std::string_view arch);

// The target key of the platform this program runs on ("linux-x86_64").
core::Result<std::string> RunningBinaryTarget();

// $QUILLMAR_ACP_AGENTS_DIR when set and not empty, else "acp-agents" in the
// "quillmar" folder of the user cache folder. Creates nothing.
core::Result<std::string> AgentsCacheDir();

// The folder one distribution unpacks into: AgentsCacheDir, then the name
// with "/", ":" and "\" replaced by "_", then the first 16 hex digits of the
// SHA-256 of the archive address (followed, when a checksum is given, by a
// NUL, "sha256:" and the lower-case checksum). The checksum is trimmed and
// must be blank or 64 hex digits. Creates nothing.
core::Result<std::string> BinaryInstallRoot(std::string_view name, std::string_view archive,
                                            std::string_view sha256);

}  // namespace quillmar::agents
