// Files of every kind a reader may be pointed at, for the tables of the
// readers that must answer each of them at once and within a bound.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>

#include "support/files.h"

namespace testsupport {

class FileKinds {
 public:
  explicit FileKinds(std::string_view prefix) : dir(MakeTempDir(prefix)) {
    std::ofstream(regular) << "one\ntwo\nthree\n";
    std::ofstream{empty};
    if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo;
    std::filesystem::create_directory(folder);
    std::ofstream f(big);
    const std::string line(kBigLineBytes - 1, 'x');
    for (int i = 0; i < kBigLines; ++i) f << line << '\n';
  }
  ~FileKinds() { std::filesystem::remove_all(dir); }
  FileKinds(const FileKinds&) = delete;
  FileKinds& operator=(const FileKinds&) = delete;

  // Runs read, which must come back within a few seconds. Should it block
  // on the FIFO, the FIFO is opened for writing once, so the test fails
  // rather than hangs.
  template <typename Read>
  auto Answered(const char* name, Read read) const {
    auto pending = std::async(std::launch::async, read);
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": the read did not come back";
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    return pending.get();
  }

  static constexpr int kBigLineBytes = 1024;
  static constexpr int kBigLines = 6 * 1024;  // 6 MiB in all
  // A device that never ends, and a regular procfs file that fstat reports
  // as 0 bytes.
  static constexpr const char* kDevZero = "/dev/zero";
  static constexpr const char* kProcStatus = "/proc/self/status";

  const std::filesystem::path dir;
  const std::string regular = (dir / "three-lines.txt").string();  // "one\ntwo\nthree\n"
  const std::string empty = (dir / "empty.txt").string();
  const std::string fifo = (dir / "fifo").string();  // nobody ever writes to it
  const std::string folder = (dir / "folder").string();
  const std::string missing = (dir / "missing.txt").string();
  const std::string big = (dir / "big.log").string();  // kBigLines lines of kBigLineBytes - 1 'x'
};

}  // namespace testsupport
