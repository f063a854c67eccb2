// Read-only filesystem views for file search: the local filesystem, and a
// view rooted at a directory from which nothing outside it is reachable.
// No view offers writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/subprocess.h"

namespace quillmar::workspace {

// Wrapped by every failure for a path that does not exist.
const core::Error& ErrNotExist();
bool IsNotExist(const core::Error& err);

struct FileInfo {
  std::string name;   // last element
  mode_t mode = 0;    // type and permission bits as stat gives them
  int64_t size = -1;  // unknown in directory listings
  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
};

class FS {
 public:
  virtual ~FS() = default;
  virtual core::Result<FileInfo> Stat(const std::string& path) const = 0;
  // Without following a final symbolic link; a view without it stats.
  virtual core::Result<FileInfo> Lstat(const std::string& path) const = 0;
  virtual bool HasLstat() const { return true; }
  // Opens a file for reading.
  virtual core::Result<core::UniqueFd> Open(const std::string& path) const = 0;
  // Every entry of a directory (links not followed), sorted by name: its
  // name and type; the size is left at -1 (stat the entry for it).
  virtual core::Result<std::vector<FileInfo>> ReadDir(const std::string& path) const = 0;
  // The target of a symbolic link.
  virtual core::Result<std::string> Readlink(const std::string& path) const = 0;
  virtual std::string Name() const = 0;
};

// The local filesystem; relative paths are taken from the working directory.
std::shared_ptr<const FS> LocalFS();
// A view of base rooted at root: every path, absolute or relative, is taken
// below root ("/" is root itself); a path that cleans to outside it reads as
// not existing.
std::shared_ptr<const FS> RootedFS(std::shared_ptr<const FS> base, std::string root);

// The entries of the open directory fd as ReadDir gives them; path names it
// in errors. The descriptor stays open.
core::Result<std::vector<FileInfo>> ReadDirFd(int fd, const std::string& path);

// Reads until buf is full or the file ends; the bytes read, or the failure.
core::Result<size_t> ReadFull(int fd, char* buf, size_t size);

}  // namespace quillmar::workspace
