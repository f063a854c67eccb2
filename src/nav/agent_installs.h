// Where the agent registry's binary distributions are unpacked: the target
// key of this platform and the folder of each distribution. The agent-server
// file counts a registry entry as installed when its program is there; the
// registry's installer unpacks into the same folders.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::nav {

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

// A published SHA-256 checksum: white space around it is ignored, blank means
// none (no bytes, no error), else exactly 64 hex digits of either case.
// Anything else fails with "invalid ACP binary SHA-256 checksum %q".
core::Result<std::optional<std::array<uint8_t, 32>>> DecodeSHA256(std::string_view checksum);

// The folder one distribution unpacks into: AgentsCacheDir, then the name
// with "/", ":" and "\" replaced by "_", then the first 16 hex digits of the
// SHA-256 of the archive address (followed, when a checksum is given, by a
// NUL, "sha256:" and the lower-case checksum). The checksum must pass
// DecodeSHA256. Creates nothing.
core::Result<std::string> BinaryInstallRoot(std::string_view name, std::string_view archive, std::string_view sha256);

// An agent-server name or registry id as one folder name: "/", "\" and ":"
// become "_", and ".." alone becomes "_".
std::string SafePathPart(std::string_view name);

}  // namespace quillmar::nav
