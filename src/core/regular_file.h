// Reads of files named from outside (by an agent, by the editor), which may
// name anything: a FIFO nobody writes to, a device that never ends, a procfs
// file whose size reads 0. The file is opened without waiting and examined
// through the opened descriptor; only a regular file is read, and the reader
// says how much it takes rather than trusting the size the system reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/subprocess.h"

namespace quillmar::core {

// "not a regular file": the cause of refusing a FIFO, a device, a socket or
// a folder.
const Error& ErrNotRegularFile();

// A regular file opened for reading and the size the system gives for it (0
// for procfs files, whatever they hold).
struct RegularFile {
  UniqueFd fd;
  int64_t size = 0;
};

// Opens path with O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_NOCTTY (a FIFO without a
// writer or a terminal never holds the caller) and keeps it only when the
// opened descriptor is a regular file. Failures: "open p: ...",
// "stat p: ...", or "read p: not a regular file" (wrapping
// ErrNotRegularFile).
Result<RegularFile> OpenRegularFile(const std::string& path);

// Hands the file's bytes from its current offset to sink in pieces until the
// end of the file or until sink returns false. "read p: ..." on failure.
Status ReadPieces(const RegularFile& file, const std::string& path, const std::function<bool(std::string_view)>& sink);

// The bytes from the current offset to the end of the file, but never more
// than max + 1 of them, whatever the file's size: a result longer than max
// means the file holds more.
Result<std::string> ReadAtMost(const RegularFile& file, const std::string& path, size_t max);

}  // namespace quillmar::core
