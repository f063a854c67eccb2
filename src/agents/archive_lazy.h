#pragma once

// libarchive and libzip are loaded on the first call into either (see
// archive_lazy.cpp): unpacking a downloaded agent is the only user.
#include <string>

namespace quillmar::agents {

// Loads the library if not done yet. Empty when it is usable, else
// "<library> not available: <reason>".
const std::string& LibarchiveError();
const std::string& LibzipError();

}  // namespace quillmar::agents
