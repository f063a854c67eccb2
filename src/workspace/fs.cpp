/*
 * Serves directory listings, file status, link targets and open descriptors through two views. One
 * calls POSIX directly and turns errno into errors; the other maps each path below its root and
 * passes it to the view it wraps, so views can be stacked. Missing paths carry the same
 * ErrNotExist from both, which lets callers test with IsNotExist whichever view they hold. Listing
 * and full reads work on bare descriptors, so they also serve callers that opened the file
 * themselves.
 */
#include "workspace/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/dirs.h"

namespace quillmar::workspace {

QUILLMAR_SENTINEL(ErrNotExist, "file does not exist")

bool IsNotExist(const core::Error& err) { return err.Is(ErrNotExist()); }

namespace {

// ENOTDIR counts as missing too: "a/b" cannot exist when a is a regular file. The system's message
// is kept as the text; other errors, such as EACCES, do not match IsNotExist.
core::Error PathError(std::string_view op, const std::string& path, int err) {
  core::Error e = core::Error::Errno(op, path, err);
  if (err == ENOENT || err == ENOTDIR) return core::Error::WrapWithText(ErrNotExist(), e.text());
  return e;
}

FileInfo InfoOf(const std::string& path, const struct stat& st) {
  FileInfo fi;
  auto slash = path.find_last_of('/');
  fi.name = slash == std::string::npos ? path : path.substr(slash + 1);
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  return fi;
}

class LocalView : public FS {
 public:
  core::Result<FileInfo> Stat(const std::string& path) const override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return core::Fail(PathError("stat", path, errno));
    return InfoOf(path, st);
  }
  core::Result<FileInfo> Lstat(const std::string& path) const override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return core::Fail(PathError("lstat", path, errno));
    return InfoOf(path, st);
  }
  core::Result<core::UniqueFd> Open(const std::string& path) const override {
    // O_NONBLOCK keeps a FIFO from stalling the open (and its reads); it
    // changes nothing for regular files.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return core::Fail(PathError("open", path, errno));
    return core::UniqueFd(fd);
  }
  core::Result<std::vector<FileInfo>> ReadDir(const std::string& path) const override {
    // O_DIRECTORY makes the open fail with ENOTDIR on anything else, so listing a regular file
    // reports that it does not exist.
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return core::Fail(PathError("open", path, errno));
    return ReadDirFd(fd.get(), path);
  }
  core::Result<std::string> Readlink(const std::string& path) const override {
    // readlink writes no terminating NUL, so the returned count alone sets the length. A target
    // longer than the buffer is cut at 4096 bytes.
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return core::Fail(PathError("readlink", path, errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  std::string Name() const override { return "OS"; }
};

// Every call resolves its path first and never reaches the base when that fails. The root is
// prepended as plain text, so it must come without a trailing slash unless it is "/" itself.
class RootedView : public FS {
 public:
  RootedView(std::shared_ptr<const FS> base, std::string root) : base_(std::move(base)), root_(std::move(root)) {}

  core::Result<FileInfo> Stat(const std::string& path) const override {
    auto p = Resolve(path);
    if (!p) return core::Fail(p.error());
    return base_->Stat(*p);
  }
  core::Result<FileInfo> Lstat(const std::string& path) const override {
    auto p = Resolve(path);
    if (!p) return core::Fail(p.error());
    return base_->HasLstat() ? base_->Lstat(*p) : base_->Stat(*p);
  }
  bool HasLstat() const override { return base_->HasLstat(); }
  core::Result<core::UniqueFd> Open(const std::string& path) const override {
    auto p = Resolve(path);
    if (!p) return core::Fail(p.error());
    return base_->Open(*p);
  }
  core::Result<std::vector<FileInfo>> ReadDir(const std::string& path) const override {
    auto p = Resolve(path);
    if (!p) return core::Fail(p.error());
    return base_->ReadDir(*p);
  }
  core::Result<std::string> Readlink(const std::string& path) const override {
    auto p = Resolve(path);
    if (!p) return core::Fail(p.error());
    return base_->Readlink(*p);
  }
  std::string Name() const override { return base_->Name() + " rooted at " + root_; }

 private:
  // With root /srv/w, "/../x" cleans to "/x" and gives /srv/w/x, while the relative "a/../../x"
  // cleans to "../x" and is reported as missing. Both "." and "/" give the root.
  core::Result<std::string> Resolve(const std::string& path) const {
    std::string rel;
    if (!path.empty() && path[0] == '/') {
      rel = core::CleanPath(path);  // never above "/"
    } else {
      rel = core::CleanPath(path);
      // Testing for ".." alone or a leading "../" keeps ordinary names such as "..x" valid.
      if (rel == ".." || rel.rfind("../", 0) == 0)
        return core::Fail(core::Error::WrapWithText(ErrNotExist(), "open " + path + ": file does not exist"));
      rel = rel == "." ? "/" : "/" + rel;
    }
    if (rel == "/") return root_;
    // Joining onto the root "/" would double the slash, so there rel is already the full path.
    return root_ == "/" ? rel : root_ + rel;
  }

  std::shared_ptr<const FS> base_;
  std::string root_;
};

}  // namespace

// The view holds no state, so one instance, built on first use, serves all callers and threads.
std::shared_ptr<const FS> LocalFS() {
  static const std::shared_ptr<const FS> fs = std::make_shared<LocalView>();
  return fs;
}

std::shared_ptr<const FS> RootedFS(std::shared_ptr<const FS> base, std::string root) {
  return std::make_shared<RootedView>(std::move(base), std::move(root));
}

core::Result<std::vector<FileInfo>> ReadDirFd(int fd, const std::string& path) {
  // The stream gets a descriptor of its own, so that closing it leaves fd
  // open.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return core::Fail(PathError("dup", path, errno));
  DIR* d = ::fdopendir(own);
  if (!d) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(own);
    return core::Fail(PathError("fdopendir", path, e));
  }
  // A duplicate shares its offset with fd: start from the top.
  ::rewinddir(d);
  std::vector<FileInfo> out;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    FileInfo fi;
    fi.name = std::string(n);
    // The type from readdir spares a stat for each entry. Only the type bits are set this way; the
    // permission bits stay zero.
    switch (de->d_type) {
      case DT_REG: fi.mode = S_IFREG; break;
      case DT_DIR: fi.mode = S_IFDIR; break;
      case DT_LNK: fi.mode = S_IFLNK; break;
      case DT_FIFO: fi.mode = S_IFIFO; break;
      case DT_SOCK: fi.mode = S_IFSOCK; break;
      case DT_CHR: fi.mode = S_IFCHR; break;
      case DT_BLK: fi.mode = S_IFBLK; break;
      default: {
        // The filesystem does not say: ask.
        struct stat st;
        // Links are not followed, to agree with DT_LNK above. If the call fails the entry is still
        // listed, with mode 0, and is then neither file, directory nor link.
        if (::fstatat(own, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) fi.mode = st.st_mode;
      }
    }
    out.push_back(std::move(fi));
  }
  ::closedir(d);
  // readdir returns no useful order. This one is by byte value, so "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

// One read may return less than asked, hence the loop; a count below size therefore means the file
// ended. After an error the bytes already read are not reported. On a non-blocking descriptor a
// FIFO that has a writer but no data fails instead of waiting.
core::Result<size_t> ReadFull(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error::New(core::ErrnoText(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace quillmar::workspace
