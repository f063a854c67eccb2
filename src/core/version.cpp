/*
 * Builds the version text from three macros that the build may define, falling back to the
 * defaults below.
 */
#include "core/version.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#ifndef QUILLMAR_VERSION
#define QUILLMAR_VERSION "dev"
#endif
#ifndef QUILLMAR_REVISION
#define QUILLMAR_REVISION "local"
#endif
#ifndef QUILLMAR_BUILD_TIME
#define QUILLMAR_BUILD_TIME "0"
#endif

namespace quillmar::core {

std::string Version() { return QUILLMAR_VERSION; }
std::string Revision() { return QUILLMAR_REVISION; }
std::string BuildTime() { return QUILLMAR_BUILD_TIME; }

std::string HumanFor(const std::string& version, const std::string& revision, const std::string& buildTime) {
  if (revision == "local") {
    struct passwd pw;
    struct passwd* res = nullptr;
    // Holds the strings that pw points to, so it must live until the name is copied. If the lookup
    // fails, the stamp values are used instead, as in "dev (local) 0".
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name)
      return std::string("local (by ") + res->pw_name + ")";
  }
  return version + " (" + revision + ") " + buildTime;
}

std::string Human() { return HumanFor(Version(), Revision(), BuildTime()); }

}  // namespace quillmar::core
