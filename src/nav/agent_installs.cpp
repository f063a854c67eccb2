/*
 * Works out which binary archive fits a machine and which folder that archive unpacks into.
 * BinaryInstallRoot ties the folder side together: it validates the checksum through DecodeSHA256,
 * takes the base from AgentsCacheDir, and adds the cleaned name and a hash of the archive address.
 * No state is kept between calls, so the same arguments and environment lead to the same folder.
 */
#include "nav/agent_installs.h"

#include <stdlib.h>
#include <sys/utsname.h>

#include <cctype>

#include "core/digest.h"
#include "core/dirs.h"
#include "core/gofmt.h"

namespace quillmar::nav {

namespace {

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Gives -1 for a character that is no hex digit; DecodeSHA256 relies on the negative value to
// reject the text.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
  // If uname fails, machine stays empty and BinaryTarget refuses it as an unsupported
  // architecture.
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

core::Result<std::optional<std::array<uint8_t, 32>>> DecodeSHA256(std::string_view checksum) {
  std::string sum = trimmed(checksum);
  if (sum.empty()) return std::optional<std::array<uint8_t, 32>>{};
  std::array<uint8_t, 32> bytes{};
  // The length is settled before the loop, so 2 * i + 1 stays inside sum.
  bool ok = sum.size() == 2 * bytes.size();
  for (size_t i = 0; ok && i < bytes.size(); ++i) {
    int hi = hexDigit(sum[2 * i]), lo = hexDigit(sum[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    // The first digit is the high half: "af" gives 10 << 4 | 15, which is 175.
    if (ok) bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!ok) return core::Fail("invalid ACP binary SHA-256 checksum " + core::GoQuote(sum));
  return bytes;
}

core::Result<std::string> BinaryInstallRoot(std::string_view name, std::string_view archive, std::string_view sha256) {
  // Decoded only to validate; the key below is built from the checksum's text.
  auto decoded = DecodeSHA256(sha256);
  if (!decoded) return core::Fail(decoded.error());
  std::string sum = trimmed(sha256);
  auto root = AgentsCacheDir();
  if (!root) return core::Fail(root.error());
  std::string folder = SafePathPart(name);
  std::string key(archive);
  if (!sum.empty()) {
    // Lower case makes both spellings of one checksum lead to the same folder.
    for (char& c : sum) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key.push_back('\0');
    key += "sha256:" + sum;
  }
  return core::JoinPath(core::JoinPath(*root, folder), core::Sha256Hex(key).substr(0, 16));
}

std::string SafePathPart(std::string_view name) {
  std::string folder(name);
  for (char& c : folder) {
    if (c == '/' || c == ':' || c == '\\') c = '_';
  }
  // As a path part, ".." would climb out of the cache folder.
  if (folder == "..") folder = "_";
  return folder;
}

}  // namespace quillmar::nav
