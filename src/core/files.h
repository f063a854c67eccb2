// Small file helpers with Go-style failure texts.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::core {

class Context;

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

// An exclusive flock on a lock file, held until the object is destroyed or
// Unlock is called. Two helpers may share one state folder, so every
// read-change-write of a file they share takes the lock beside it first and
// reads the file again under it. flock belongs to the open file
// description: holders in two processes exclude each other, and so do two
// holders in one process, each having opened the file itself.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Unlock(); }

  bool Held() const { return fd_ >= 0; }
  // Releases the lock (closing the descriptor); nothing when not held.
  void Unlock();

 private:
  friend Result<FileLock> LockFile(const Context& ctx, const std::string& lockPath, mode_t mode, mode_t dirMode);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock file of a shared file: path + ".lock", in the same folder.
std::string LockPathFor(const std::string& path);

// Takes the exclusive lock on lockPath, creating the file with mode (before
// the umask) and its missing folders with dirMode, and waits while another
// holder keeps it; with a context that can end, the wait gives up with the
// context's error once it ends. Failures: "mkdir d: ...", "open p: ...",
// "flock p: ...".
Result<FileLock> LockFile(const Context& ctx, const std::string& lockPath, mode_t mode = 0600, mode_t dirMode = 0700);

// LockFile of LockPathFor(path), waiting for as long as it takes.
Result<FileLock> LockBeside(const std::string& path, mode_t mode = 0600, mode_t dirMode = 0700);

}  // namespace quillmar::core
