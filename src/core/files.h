// Small file helpers with Go-style failure texts.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::core {

// The whole file ("open p: ...", "read p: ..." on failure); errnoOut, when
// given, receives the errno of a failure.
Result<std::string> ReadWholeFile(const std::string& path, int* errnoOut = nullptr);

// Creates dir and its missing parents with mode (before the umask); the
// errno of a failure, else 0.
int MkdirAll(const std::string& dir, mode_t mode);

// Writes content to a new unique file beside path (named "." + the base
// name + a random suffix, mode 0600), flushed to disk; returns its path.
// The file is removed again on failure.
Result<std::string> WriteTempBeside(const std::string& path, const std::string& content);

// The steps of an atomic replacement, in order. A failure names its step so
// that each caller can word its own text around the cause.
enum class AtomicWriteStep { CreateTemp, Chmod, Write, Sync, Close, Rename, SyncDir };

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // The temporary file is tempPrefix + a random part + tempSuffix, in the
  // target's folder.
  std::string tempPrefix = ".tmp-";
  std::string tempSuffix;
  // When path is a symbolic link (a chain of them), the file it finally
  // names is replaced, beside it, and the link stays a link.
  bool followLink = false;
};

struct AtomicWriteFailure {
  AtomicWriteStep step;
  Error cause;  // Go-style errno text ("open p: ...", "rename p: ...")
};

// Replaces path with content as one step: a new unique temporary file in the
// target's folder, given its mode, written, flushed to disk, closed, renamed
// over path, and the folder flushed so the rename survives a crash. Until
// the rename has succeeded a failure removes the temporary file; readers see
// the old content or the new, never a part. A failure of the last step
// (SyncDir) leaves the new content in place.
tl::expected<void, AtomicWriteFailure> AtomicWrite(const std::string& path, std::string_view content,
                                                   const AtomicWriteOptions& options = {});

// The path a chain of symbolic links at path finally names (relative
// targets taken against the link's folder); path itself when it is not a
// link or cannot be read. Gives up after 40 links.
std::string FinalLinkTarget(const std::string& path);

// AtomicWrite with mode 0600 and a temporary file named "." + the base name
// + "." + a random part; the failure is the step's cause.
Status WriteFileAtomic(const std::string& path, const std::string& content);

}  // namespace quillmar::core
