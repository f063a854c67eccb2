// The pieces of a registry binary install, open to tests: the bounds as a
// value (so tests can use small ones), the download, the unpackers, the
// entry-path rule and the extraction budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "agents/registry.h"

namespace quillmar::agents {

// The bounds of one install.
struct BinaryInstallLimits {
  net::Clock::duration downloadTimeout = std::chrono::seconds(900);  // the whole download request
  int64_t archiveBytes = 536870912;                                  // the downloaded archive (512 MiB)
  int64_t extractBytes = 2147483648;                                 // unpacked bytes of regular files (2 GiB)
  int64_t extractFiles = 50000;                                      // regular files unpacked
};

// PrepareRegistryBinary with the given bounds.
core::Result<PreparedBinary> PrepareRegistryBinaryWithLimits(
    const core::Context& ctx, const std::string& agentServer,
    const std::map<std::string, AgentServerBinaryDistribution>& binary, const BinaryInstallLimits& limits);

// Downloads archiveURL beside installRoot, checks its digest against
// checksum, unpacks it into a fresh staging folder and moves that folder to
// installRoot (unless installRoot appeared meanwhile, which then stays).
// On failure nothing of it is left: no root, staging folder, download file
// or zip copy.
core::Status downloadAndExtractRegistryBinary(const core::Context& ctx, const std::string& archiveURL,
                                              const std::string& checksum, const std::string& installRoot,
                                              const BinaryInstallLimits& limits);

// Where entry name lands below dest: dest joined with name, "." and ".."
// resolved, an absolute name placed below dest. Fails with "archive entry
// escapes install directory: %s" when the result leaves dest.
core::Result<std::string> safeExtractPath(const std::string& dest, const std::string& name);

// Identifies a spent byte budget; its text is "ACP binary archive expands
// beyond limit of %d bytes" with the limit (2147483648 by default).
const core::Error& ErrArchiveExpandsBeyondLimit();

// What one archive may still unpack: bytes of regular files and a count of
// regular files (folders are not counted).
class extractBudget {
 public:
  explicit extractBudget(const BinaryInstallLimits& limits);

  // Counts one regular file; fails with "ACP binary archive contains more
  // than %d files" once the count is spent.
  core::Status addFile();
  // The byte-budget error when an entry recording size bytes cannot fit.
  core::Status fits(int64_t size) const;
  // Copies what read yields (until it yields 0 bytes) into fd (the file at
  // path) through a budgetWriter; the bytes copied are taken from the
  // budget also when the copy fails.
  using Reader = std::function<core::Result<size_t>(char* buf, size_t cap)>;
  core::Status copy(int fd, const std::string& path, const Reader& read);

  int64_t bytesLeft() const { return bytesLeft_; }
  int64_t filesLeft() const { return filesLeft_; }

 private:
  int64_t bytesLimit_;
  int64_t filesLimit_;
  int64_t bytesLeft_;
  int64_t filesLeft_;
};

// A destination file and the bytes it may still accept. A piece longer than
// what is left is refused whole (nothing written) with the byte-budget error.
struct budgetWriter {
  int fd;
  std::string path;  // for error texts
  int64_t remaining;
  int64_t limit;  // the whole budget, for the error text

  core::Result<size_t> Write(std::string_view bytes);
};

// Unpack the archive read from fd (at its current offset) into dest.
core::Status extractTarGz(int fd, const std::string& dest, const BinaryInstallLimits& limits);
core::Status extractTarBz2(int fd, const std::string& dest, const BinaryInstallLimits& limits);
core::Status extractZip(int fd, const std::string& dest, const BinaryInstallLimits& limits);

}  // namespace quillmar::agents
