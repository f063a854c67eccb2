/*
 * Maps a chat's name to its folder under "chats" in the state directory, hashed so that any name
 * gives a plain folder name.
 */
#include "core/digest.h"
#include "core/dirs.h"
#include "nav/store.h"

namespace quillmar::nav {

std::string chatStorageName(const std::string& name) { return core::Sha256Hex(name); }

std::string chatStoragePath(const std::string& name) {
  return core::JoinPath(core::JoinPath(core::StateDirectory(), "chats"), chatStorageName(name));
}

}  // namespace quillmar::nav
