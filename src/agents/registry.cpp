#include "agents/registry.h"

#include <stdlib.h>
#include <sys/utsname.h>

#include <cctype>

#include "core/digest.h"
#include "core/dirs.h"
#include "core/gofmt.h"

namespace quillmar::agents {

namespace {

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

core::Result<std::string> BinaryTarget(std::string_view os, std::string_view arch) {
  std::string a;
  if (arch == "amd64") {
    a = "x86_64";
  } else if (arch == "arm64") {
    a = "aarch64";
  } else {
    return core::Fail("unsupported ACP binary architecture " + core::GoQuote(arch));
  }
  if (os == "darwin" || os == "linux") return std::string(os) + "-" + a;
  if (os == "windows") return "windows-" + a;
  return core::Fail("unsupported ACP binary platform " + core::GoQuote(os));
}

core::Result<std::string> RunningBinaryTarget() {
  struct utsname u {};
  std::string machine;
  if (::uname(&u) == 0) machine = u.machine;
  std::string arch = machine;
  if (machine == "x86_64") arch = "amd64";
  if (machine == "aarch64" || machine == "arm64") arch = "arm64";
  return BinaryTarget("linux", arch);
}

core::Result<std::string> AgentsCacheDir() {
  if (const char* dir = ::getenv("QUILLMAR_ACP_AGENTS_DIR"); dir && *dir) return std::string(dir);
  auto cache = core::UserCacheDir();
  if (!cache) return core::Fail(cache.error());
  return core::JoinPath(core::JoinPath(*cache, "quillmar"), "acp-agents");
}

core::Result<std::string> BinaryInstallRoot(std::string_view name, std::string_view archive,
                                            std::string_view sha256) {
  std::string sum = trimmed(sha256);
  if (!sum.empty() && !isHex64(sum)) return core::Fail("invalid ACP binary SHA-256 checksum " + core::GoQuote(sum));
  auto root = AgentsCacheDir();
  if (!root) return core::Fail(root.error());
  std::string folder(name);
  for (char& c : folder) {
    if (c == '/' || c == ':' || c == '\\') c = '_';
  }
  std::string key(archive);
  if (!sum.empty()) {
    for (char& c : sum) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key.push_back('\0');
    key += "sha256:" + sum;
  }
  return core::JoinPath(core::JoinPath(*root, folder), core::Sha256Hex(key).substr(0, 16));
}

}  // namespace quillmar::agents
