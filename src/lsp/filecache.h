// The file cache: reads of files on disk by URI, memoised by the file's
// identity (device and inode, following symbolic links) and modification
// time. A file whose modification time is less than 2 seconds old is read
// again on every request, since a second write within the same tick of the
// clock would leave its time unchanged. At most 128 file reads run at once in
// the whole process.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "lsp/uri.h"

namespace quillmar::lsp {

// A SHA-256 digest.
struct Hash {
  std::array<uint8_t, 32> bytes{};

  static Hash Of(std::string_view data);
  // 64 lower-case hexadecimal digits.
  std::string String() const;
  bool IsZero() const;
  bool operator==(const Hash&) const = default;
};

// What a read was of: the URI and the hash of the content.
struct FileIdentity {
  DocumentURI uri;
  Hash hash;
  // The URI immediately followed by the hash.
  std::string String() const;
};

using ModTime = std::chrono::system_clock::time_point;
// The time of a stat record's timespec.
ModTime ModTimeOf(const struct timespec& ts);

// The result of a read: the content, or the failure of reading it.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual const DocumentURI& URI() const = 0;
  virtual FileIdentity Identity() const = 0;
  // The bytes (valid while the handle lives) or the failure.
  virtual core::Result<std::string_view> Content() const = 0;
};
using FileHandlePtr = std::shared_ptr<const FileHandle>;

// A file as read from disk. When the file could not be examined only uri and
// err are set (the hash is all zero); when it could be examined but not read,
// content is null and hash is the digest of empty content.
class DiskFile final : public FileHandle {
 public:
  DocumentURI uri;
  ModTime modTime{};
  std::shared_ptr<const std::string> content;  // shared by aliases
  Hash hash;
  core::Error err;

  const DocumentURI& URI() const override { return uri; }
  FileIdentity Identity() const override { return {uri, hash}; }
  core::Result<std::string_view> Content() const override;
};

// A read that could not be made at all; its content is the failure.
class BrokenFile final : public FileHandle {
 public:
  BrokenFile(DocumentURI u, core::Error e) : uri(std::move(u)), err(std::move(e)) {}
  DocumentURI uri;
  core::Error err;

  const DocumentURI& URI() const override { return uri; }
  FileIdentity Identity() const override { return {uri, Hash{}}; }
  core::Result<std::string_view> Content() const override { return core::Fail(err); }
};

// Anything that reads files by URI.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // A handle (possibly holding a failure), or an error when no read could be
  // made (the context ended while waiting for a reading slot).
  virtual core::Result<FileHandlePtr> ReadFile(const core::Context& ctx, const DocumentURI& uri) = 0;
};

// A counting semaphore whose waits end with their context.
class Semaphore {
 public:
  explicit Semaphore(size_t slots);
  // Takes a slot, waiting as long as needed; the context's error when it
  // ends first.
  core::Status Acquire(const core::Context& ctx);
  void Release();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t available;
  };
  std::shared_ptr<State> st_;
};

// The reading slots shared by every file read of the process.
inline constexpr size_t kFileReadSlots = 128;
Semaphore& FileReadSlots();

// A file's identity on disk.
struct FileID {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileID&) const = default;
};

// Reads newer than this are never memoised.
inline constexpr std::chrono::seconds kMemoMinAge{2};

// The memoised disk reader.
class MemoizedFS {
 public:
  core::Result<std::shared_ptr<const DiskFile>> ReadFile(const core::Context& ctx, const DocumentURI& uri);

 private:
  std::mutex mu_;  // guards filesByID_ only; never held while reading
  // The file's latest read, then one alias for every further URI through
  // which the unchanged file was read.
  std::map<FileID, std::vector<std::shared_ptr<const DiskFile>>> filesByID_;
};

// The most a disk read takes: 64 MiB. The disk text is only ever compared
// with an open document's text (whether the editor's text is saved) or
// stands in for it (the base of incremental changes), so the bound is set
// well above any document an editor keeps open; it bounds the memory of
// one read and of one memoised file.
inline constexpr size_t kMaxDiskReadBytes = size_t{64} << 20;

// The whole regular file at path, read without waiting for a FIFO or a
// device and never more than max + 1 bytes of it, whatever size the system
// reports (procfs reports 0). Failures: "open p: ...", "stat p: ...",
// "read p: not a regular file", "read p: ...", and for a file holding more
// than max bytes "read p: file is too large: more than <max> bytes".
core::Result<std::string> ReadDiskText(const std::string& path, size_t max = kMaxDiskReadBytes);

// Reads the file at path (examined with modification time modTime) with
// ReadDiskText in one of the process's reading slots. A failed read is kept
// in the handle; only the end of ctx before a slot is free is an error.
core::Result<std::shared_ptr<const DiskFile>> ReadDiskFile(const core::Context& ctx, const DocumentURI& uri,
                                                           const std::string& path, ModTime modTime);

// The file cache: one per process, beneath the overlay of open documents.
class Cache final : public FileSource {
 public:
  Cache();
  // The decimal text of a process-wide counter: "1" for the first cache.
  const std::string& id() const { return id_; }
  core::Result<FileHandlePtr> ReadFile(const core::Context& ctx, const DocumentURI& uri) override;

 private:
  std::string id_;
  MemoizedFS memoizedFS_;
};

}  // namespace quillmar::lsp
