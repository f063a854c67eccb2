// The version stamp fixed at build time.
#pragma once

#include <string>

namespace quillmar::core {

// "local (by USER)" for a local build, else "VERSION (REVISION) BUILDTIME".
std::string Human();
std::string Version();
std::string Revision();
std::string BuildTime();

// The text for given stamp values (exposed for tests).
std::string HumanFor(const std::string& version, const std::string& revision, const std::string& buildTime);

}  // namespace quillmar::core
