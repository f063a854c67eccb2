#pragma once

// libpsl is loaded on its first call (see psl_lazy.cpp): comparing an OAuth
// issuer's registrable domain is the only user.
#include <string>

namespace quillmar::mcp {

// Loads the library if not done yet. Empty when it is usable, else
// "libpsl not available: <reason>".
const std::string& LibpslError();

}  // namespace quillmar::mcp
