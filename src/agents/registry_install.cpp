// Installs an agent server's binary build from the registry: the archive of
// this platform is downloaded beside its install root (bounded in time and
// size, hashed as it streams), unpacked into a fresh staging folder under
// the entry-path rule and the extraction budget, and moved into place.
// Outside the staging folder only the agent's folder in the agents folder,
// the download file and the zip copy are made; on failure the staging
// folder, the download file and the zip copy go again.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/archive_lazy.h"
#include "agents/registry.h"
#include "agents/registry_install_internal.h"
#include "core/dirs.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "core/random.h"

namespace quillmar::agents {

namespace {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

// Returns the error of a failed Status from the enclosing function.
#define RETURN_IF_FAILED(expr)                             \
  do {                                                     \
    if (auto _st = (expr); !_st) return Fail(_st.error()); \
  } while (0)

constexpr int64_t kDefaultExtractBytes = BinaryInstallLimits{}.extractBytes;

// Runs fn when the scope ends unless dismissed.
class scopeExit {
 public:
  explicit scopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~scopeExit() {
    if (fn_) fn_();
  }
  void Dismiss() { fn_ = nullptr; }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  if (int e = core::MkdirAll(dir, mode)) return Fail(Error::Errno("mkdir", dir, e));
  return {};
}

Status writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error byteBudgetError(int64_t limit) {
  if (limit == kDefaultExtractBytes) return ErrArchiveExpandsBeyondLimit();
  return Error::WrapWithText(ErrArchiveExpandsBeyondLimit(),
                             "ACP binary archive expands beyond limit of " + std::to_string(limit) + " bytes");
}

// Creates the file of a regular entry (or truncates one an earlier entry
// made) with the entry's permission bits, copies its content through the
// budget and closes it; the file is closed on every path.
Status writeEntryFile(extractBudget& budget, const std::string& target, mode_t perm,
                      const extractBudget::Reader& read) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Fail(Error::Errno("open", target, errno));
  Status copied = budget.copy(fd, target, read);
  if (::close(fd) != 0 && copied) return Fail(Error::Errno("close", target, errno));
  return copied;
}

// ---- tar ----

std::string archiveErrorText(struct archive* a) {
  const char* msg = archive_error_string(a);
  return msg && *msg ? msg : "unknown error";
}

// Whether the stream at fd's offset begins with magic (the offset stays).
Result<bool> beginsWith(int fd, std::string_view magic) {
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return Fail(Error::Errno("seek", "ACP binary download", errno));
  std::string head(magic.size(), '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), at);
  if (n < 0) return Fail(Error::Errno("read", "ACP binary download", errno));
  return static_cast<size_t>(n) == magic.size() && head == magic;
}

Status extractTar(int fd, const std::string& dest, const BinaryInstallLimits& limits, int filter,
                  const char* filterName, std::string_view magic) {
  // A stream that is not of the kind the address names fails here, before
  // any entry, with a plain text rather than libarchive's format guess.
  auto ok = beginsWith(fd, magic);
  if (!ok) return Fail(ok.error());
  if (!*ok) return Fail(std::string(filterName) + ": invalid header");
  if (const auto& e = LibarchiveError(); !e.empty()) return Fail("unpack tar archive: " + e);
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return Fail("unpack tar archive: out of memory");
  // The decompressor is the one the address names, applied without asking
  // libarchive to guess.
  if (archive_read_append_filter(a.get(), filter) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK)
    return Fail(std::string("unpack tar archive: ") + archiveErrorText(a.get()));
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK)
    return Fail("unpack tar archive: " + archiveErrorText(a.get()));

  extractBudget budget(limits);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail("unpack tar archive: " + archiveErrorText(a.get()));
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName ? rawName : "";
    auto target = safeExtractPath(dest, name);
    if (!target) return Fail(target.error());
    mode_t perm = archive_entry_perm(entry) & 0777;

    // A hard link reads as a regular file that names another entry: it is
    // a link, and links are not made.
    if (archive_entry_hardlink(entry) != nullptr) continue;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: {
        RETURN_IF_FAILED(budget.addFile());
        RETURN_IF_FAILED(budget.fits(archive_entry_size(entry)));
        RETURN_IF_FAILED(mkdirAll(parentDir(*target), 0755));
        RETURN_IF_FAILED(writeEntryFile(budget, *target, perm, [&](char* buf, size_t cap) -> Result<size_t> {
          la_ssize_t n = archive_read_data(a.get(), buf, cap);
          if (n < 0) return Fail("unpack tar archive: " + archiveErrorText(a.get()));
          return static_cast<size_t>(n);
        }));
        break;
      }
      case AE_IFDIR: RETURN_IF_FAILED(mkdirAll(*target, perm)); break;
      default:
        // Symbolic links, devices and FIFOs are not made.
        break;
    }
  }
}

// ---- zip ----

// How a zip entry lands: whether it is a folder, and its permission bits.
// Unix and macOS makers record a Unix mode in the high half of the
// external attributes; only its nine rwx bits are applied, never
// set-user-id, set-group-id or sticky, so an archive cannot install a
// program that runs as this user for whoever starts it. MS-DOS, NTFS and
// VFAT makers record a read-only and a folder flag. Other makers record
// nothing usable.
struct zipEntryMode {
  bool dir = false;
  mode_t perm = 0;
};

zipEntryMode zipModeOf(zip_uint8_t opsys, zip_uint32_t attrs, std::string_view name) {
  constexpr zip_uint32_t kDosReadOnly = 0x01, kDosDirectory = 0x10;
  zipEntryMode m;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      mode_t unixMode = attrs >> 16;
      m.dir = S_ISDIR(unixMode);
      m.perm = unixMode & 0777;
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      m.dir = (attrs & kDosDirectory) != 0;
      m.perm = m.dir ? 0777 : 0666;
      if (attrs & kDosReadOnly) m.perm &= ~static_cast<mode_t>(0222);
      break;
    default: break;
  }
  if (!name.empty() && name.back() == '/') m.dir = true;
  return m;
}

std::string zipErrorText(zip_error_t* err) { return zip_error_strerror(err); }

Status copyFile(int from, int to, const std::string& toPath) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("read", "ACP binary download", errno));
    }
    if (n == 0) return {};
    RETURN_IF_FAILED(writeAll(to, toPath, std::string_view(buf, static_cast<size_t>(n))));
  }
}

Status extractZipEntries(zip_t* za, const std::string& dest, const BinaryInstallLimits& limits) {
  extractBudget budget(limits);
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!rawName) return Fail("unpack zip archive: " + zipErrorText(zip_get_error(za)));
    std::string name = rawName;
    auto target = safeExtractPath(dest, name);
    if (!target) return Fail(target.error());

    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) != 0)
      return Fail("unpack zip archive: " + zipErrorText(zip_get_error(za)));
    zipEntryMode mode = zipModeOf(opsys, attrs, name);
    if (mode.dir) {
      RETURN_IF_FAILED(mkdirAll(*target, mode.perm));
      continue;
    }

    // Everything else is a regular file; a symbolic link becomes a file
    // that holds the link's text.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) return Fail("unpack zip archive: " + zipErrorText(zip_get_error(za)));
    RETURN_IF_FAILED(budget.addFile());
    if (st.valid & ZIP_STAT_SIZE) {
      if (st.size > static_cast<zip_uint64_t>(INT64_MAX)) return Fail(byteBudgetError(limits.extractBytes));
      RETURN_IF_FAILED(budget.fits(static_cast<int64_t>(st.size)));
    }
    RETURN_IF_FAILED(mkdirAll(parentDir(*target), 0755));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> zf(zip_fopen_index(za, index, 0), zip_fclose);
    if (!zf) return Fail("open zip entry " + name + ": " + zipErrorText(zip_get_error(za)));
    RETURN_IF_FAILED(writeEntryFile(budget, *target, mode.perm, [&](char* buf, size_t cap) -> Result<size_t> {
      zip_int64_t n = zip_fread(zf.get(), buf, cap);
      if (n < 0) return Fail("read zip entry " + name + ": " + zipErrorText(zip_file_get_error(zf.get())));
      return static_cast<size_t>(n);
    }));
  }
  return {};
}

// ---- installs ----

// One install at a time per install root in this process. A waiter gives
// up when its context ends.
class installRootLocks {
 public:
  Status Lock(const core::Context& ctx, const std::string& root) {
    std::unique_lock lk(mu_);
    if (!core::WaitUntil(ctx, cv_, lk, [&] { return held_.count(root) == 0; })) return Fail(ctx.Err());
    held_.insert(root);
    return {};
  }
  void Unlock(const std::string& root) {
    {
      std::lock_guard lk(mu_);
      held_.erase(root);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;  // only the roots being installed right now
};

installRootLocks& rootLocks() {
  static installRootLocks& locks = *new installRootLocks();
  return locks;
}

// Whether something exists at path (symbolic links followed).
Result<bool> exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::Errno("stat", path, errno));
}

// An open descriptor, closed with the object; the flock on it goes with it.
class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ownedFd(ownedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ownedFd& operator=(ownedFd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Status lockExclusive(int fd, const std::string& path, bool wait) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return Fail(Error::Errno("flock", path, errno));
  }
  return {};
}

// The agent's folder (the install roots' parent), locked while this
// process makes a download file or staging folder in it, or sweeps it.
Result<ownedFd> lockAgentFolder(const std::string& dir) {
  ownedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::Errno("open", dir, errno));
  RETURN_IF_FAILED(lockExclusive(fd.get(), dir, true));
  return fd;
}

// A new empty folder named root + ".tmp-" and six random letters or
// digits, made with mode 0755 (less the umask, as every folder here) and
// locked for as long as the returned descriptor is open. The agent folder's
// lock must be held, so that a sweep never sees it unlocked.
Result<std::pair<std::string, ownedFd>> makeStagingDir(const std::string& root) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    RETURN_IF_FAILED(core::RandomBytes(random, sizeof random));
    std::string path = root + ".tmp-";
    for (unsigned char r : random) path.push_back(kLetters[r % (sizeof kLetters - 1)]);
    if (::mkdir(path.c_str(), 0755) == 0) {
      ownedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      Status locked = fd.get() < 0 ? Fail(Error::Errno("open", path, errno)) : lockExclusive(fd.get(), path, false);
      if (!locked) {
        ::rmdir(path.c_str());
        return Fail(locked.error());
      }
      return std::make_pair(std::move(path), std::move(fd));
    }
    if (errno != EEXIST) return Fail(Error::Errno("mkdir", path, errno));
  }
  return Fail(Error::Errno("mkdir", root + ".tmp-*", EEXIST));
}

// Removes path and everything below it, links not followed. A folder is
// read whole and closed before its subfolders are entered, so at most one
// is open at a time and a tree deeper than the open-file limit still goes;
// a folder an archive made without owner rwx gets them first, so that it
// can be emptied. The staging tree's paths are shorter than the system's
// limit, so its depth is bounded too.
void removeTree(const std::string& path, int depth = 0) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  if (depth > 4096) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) removeTree(path + "/" + name, depth + 1);
  ::rmdir(path.c_str());
}

// Download files and staging folders stay locked by the install that made
// them until it is done with them, and both are made under the agent
// folder's lock. So under that lock, one that can be locked here was left by
// a process that ended mid-install (killed, or the machine went down), and
// it goes: no later attempt would reuse its random name.
void sweepLeftovers(const std::string& dir) {
  static constexpr size_t kRandom = 6;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      bool download = name.size() == 10 + kRandom && name.starts_with(".download-");
      bool staging = name.size() > 5 + kRandom && name.substr(name.size() - 5 - kRandom, 5) == ".tmp-";
      if (download || staging) names.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    ownedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) removeTree(path);
    else if (S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

std::string hexOf(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads a declared Content-Length; false when absent or not a number.
bool parseContentLength(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Installs into root unless it is there once this process's lock of root
// is held.
Status installOnce(const core::Context& ctx, const AgentServerBinaryDistribution& dist, const std::string& root,
                   const BinaryInstallLimits& limits) {
  RETURN_IF_FAILED(rootLocks().Lock(ctx, root));
  scopeExit unlock([&] { rootLocks().Unlock(root); });
  auto present = exists(root);
  if (!present) return Fail(present.error());
  if (*present) return {};
  return downloadAndExtractRegistryBinary(ctx, dist.archive, dist.sha256, root, limits);
}

}  // namespace

QUILLMAR_SENTINEL(ErrArchiveExpandsBeyondLimit,
                  "ACP binary archive expands beyond limit of " + std::to_string(kDefaultExtractBytes) + " bytes")

Result<std::string> safeExtractPath(const std::string& dest, const std::string& name) {
  std::string cleanDest = core::CleanPath(dest);
  std::string target = core::JoinPath(cleanDest, name);
  std::string below = cleanDest == "/" ? cleanDest : cleanDest + "/";
  if (target != cleanDest && target.compare(0, below.size(), below) != 0)
    return Fail("archive entry escapes install directory: " + name);
  return target;
}

extractBudget::extractBudget(const BinaryInstallLimits& limits)
    : bytesLimit_(limits.extractBytes),
      filesLimit_(limits.extractFiles),
      bytesLeft_(limits.extractBytes),
      filesLeft_(limits.extractFiles) {}

Status extractBudget::addFile() {
  if (filesLeft_ <= 0) return Fail("ACP binary archive contains more than " + std::to_string(filesLimit_) + " files");
  --filesLeft_;
  return {};
}

Status extractBudget::fits(int64_t size) const {
  if (size > bytesLeft_) return Fail(byteBudgetError(bytesLimit_));
  return {};
}

Status extractBudget::copy(int fd, const std::string& path, const Reader& read) {
  budgetWriter w{fd, path, bytesLeft_, bytesLimit_};
  int64_t copied = 0;
  Status st;
  char buf[64 * 1024];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    auto written = w.Write(std::string_view(buf, *n));
    if (!written) {
      st = Fail(written.error());
      break;
    }
    copied += static_cast<int64_t>(*written);
  }
  bytesLeft_ -= copied;
  return st;
}

Result<size_t> budgetWriter::Write(std::string_view bytes) {
  if (remaining < static_cast<int64_t>(bytes.size())) return Fail(byteBudgetError(limit));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      remaining -= static_cast<int64_t>(done);
      return Fail(Error::Errno("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  remaining -= static_cast<int64_t>(done);
  return done;
}

Status extractTarGz(int fd, const std::string& dest, const BinaryInstallLimits& limits) {
  return extractTar(fd, dest, limits, ARCHIVE_FILTER_GZIP, "gzip", std::string_view("\x1f\x8b", 2));
}

Status extractTarBz2(int fd, const std::string& dest, const BinaryInstallLimits& limits) {
  return extractTar(fd, dest, limits, ARCHIVE_FILTER_BZIP2, "bzip2", "BZh");
}

Status extractZip(int fd, const std::string& dest, const BinaryInstallLimits& limits) {
  // The zip reader opens a file by name: the download is copied into one in
  // the system temporary folder, removed again whatever happens.
  const char* tmp = ::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string path = core::JoinPath(dir, "quillmar-acp-binary-XXXXXX.zip");
  int copyFd = ::mkstemps(path.data(), 4);
  if (copyFd < 0) return Fail(Error::Errno("open", core::JoinPath(dir, "quillmar-acp-binary-*.zip"), errno));
  scopeExit removeCopy([&] { ::unlink(path.c_str()); });
  Status copied = copyFile(fd, copyFd, path);
  if (::close(copyFd) != 0 && copied) return Fail(Error::Errno("close", path, errno));
  if (!copied) return copied;

  if (const auto& e = LibzipError(); !e.empty()) return Fail("open zip archive: " + e);
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = "open zip archive: " + zipErrorText(&err);
    zip_error_fini(&err);
    return Fail(text);
  }
  Status st = extractZipEntries(za, dest, limits);
  zip_discard(za);
  return st;
}

Status downloadAndExtractRegistryBinary(const core::Context& ctx, const std::string& archiveURL,
                                        const std::string& checksum, const std::string& installRoot,
                                        const BinaryInstallLimits& limits) {
  auto want = nav::DecodeSHA256(checksum);
  if (!want) return Fail(want.error());
  RETURN_IF_FAILED(CheckRegistryURLString(archiveURL));
  if (!*want)
    core::log::Warn("acpproxy: ACP registry published no SHA-256 for binary; downloading unverified",
                    {{"archive", archiveURL}});

  std::string parent = parentDir(installRoot);
  RETURN_IF_FAILED(mkdirAll(parent, 0755));
  auto folderLock = lockAgentFolder(parent);
  if (!folderLock) return Fail(folderLock.error());
  sweepLeftovers(parent);
  std::string downloadPath = core::JoinPath(parent, ".download-XXXXXX");
  int fd = ::mkostemp(downloadPath.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open", core::JoinPath(parent, ".download-*"), errno));
  scopeExit dropDownload([&] {
    ::close(fd);
    ::unlink(downloadPath.c_str());
  });
  RETURN_IF_FAILED(lockExclusive(fd, downloadPath, false));
  folderLock->reset();

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: cannot set up a digest");

  // The answer is judged by its status and declared length before any body
  // byte, then streamed to the file and the digest in one pass. What the
  // callbacks refuse is returned as they word it, not as a client failure.
  Error refused, writeFailed;
  bool overLimit = false;
  int64_t copied = 0;
  net::HTTPRequest req;
  req.url = archiveURL;
  req.onHeaders = [&](int status, const net::HTTPHeaders& headers) -> Status {
    if (status < 200 || status > 299) {
      refused = Error::New("downloading ACP binary failed: HTTP " + std::to_string(status));
      return Fail(refused);
    }
    int64_t declared = 0;
    if (parseContentLength(net::HeaderValue(headers, "Content-Length"), declared) && declared > limits.archiveBytes) {
      refused = Error::New("ACP binary archive too large: " + std::to_string(declared) + " bytes exceeds limit of " +
                           std::to_string(limits.archiveBytes));
      return Fail(refused);
    }
    return {};
  };
  req.onBody = [&](std::string_view piece) -> Status {
    if (copied + static_cast<int64_t>(piece.size()) > limits.archiveBytes) {
      overLimit = true;
      return Fail(net::ErrStopBody());
    }
    if (Status st = writeAll(fd, downloadPath, piece); !st) {
      writeFailed = st.error();
      return st;
    }
    if (EVP_DigestUpdate(md.get(), piece.data(), piece.size()) != 1) {
      writeFailed = Error::New("sha256: digest update failed");
      return Fail(writeFailed);
    }
    copied += static_cast<int64_t>(piece.size());
    return {};
  };
  net::HTTPClientOptions options = RegistryHTTPClientOptions(limits.downloadTimeout);
  options.maxBodyBytes = 0;  // counted here, against limits.archiveBytes
  auto resp = net::NewHTTPClient(std::move(options))->Do(ctx, req);
  if (refused) return Fail(refused);
  if (writeFailed) return Fail(writeFailed);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return Fail("downloading ACP binary failed: HTTP " + std::to_string(resp->status));
  if (overLimit) return Fail("ACP binary archive exceeds limit of " + std::to_string(limits.archiveBytes) + " bytes");

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &digestLen) != 1) return Fail("sha256: digest failed");
  if (*want && (digestLen != (*want)->size() || std::memcmp(digest, (*want)->data(), digestLen) != 0))
    return Fail("ACP binary checksum mismatch: expected " + hexOf((*want)->data(), (*want)->size()) + ", got " +
                hexOf(digest, digestLen));
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(Error::Errno("seek", downloadPath, errno));

  // A staging folder of its own, so that another install of the same root
  // (another helper, say) never unpacks into or removes this one.
  folderLock = lockAgentFolder(parent);
  if (!folderLock) return Fail(folderLock.error());
  auto made = makeStagingDir(installRoot);
  folderLock->reset();
  if (!made) return Fail(made.error());
  const std::string* staging = &made->first;
  scopeExit dropStaging([&] { removeTree(*staging); });

  // The kind is read from the end of the whole address, query included.
  Status unpacked;
  if (endsWith(archiveURL, ".zip")) {
    unpacked = extractZip(fd, *staging, limits);
  } else if (endsWith(archiveURL, ".tar.gz") || endsWith(archiveURL, ".tgz")) {
    unpacked = extractTarGz(fd, *staging, limits);
  } else if (endsWith(archiveURL, ".tar.bz2") || endsWith(archiveURL, ".tbz2")) {
    unpacked = extractTarBz2(fd, *staging, limits);
  } else {
    return Fail("unsupported ACP binary archive type: " + archiveURL);
  }
  if (!unpacked) return unpacked;

  RETURN_IF_FAILED(mkdirAll(parent, 0755));
  // The whole tree appears at once and never replaces one that is there: a
  // root that appeared meanwhile is complete, and it is the one used.
  if (::renameat2(AT_FDCWD, staging->c_str(), AT_FDCWD, installRoot.c_str(), RENAME_NOREPLACE) == 0) {
    dropStaging.Dismiss();
    return {};
  }
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A filesystem without no-replace renames: a plain rename still refuses
    // to replace a folder that has content.
    if (::rename(staging->c_str(), installRoot.c_str()) == 0) {
      dropStaging.Dismiss();
      return {};
    }
    e = errno;
  }
  if (e == EEXIST || e == ENOTEMPTY) return {};
  return Fail(Error::Errno("rename", *staging + " " + installRoot, e));
}

Result<PreparedBinary> PrepareRegistryBinaryWithLimits(
    const core::Context& ctx, const std::string& agentServer,
    const std::map<std::string, AgentServerBinaryDistribution>& binary, const BinaryInstallLimits& limits) {
  auto target = nav::RunningBinaryTarget();
  if (!target) return Fail(target.error());
  auto it = binary.find(*target);
  if (it == binary.end())
    return Fail("ACP agent server " + core::GoQuote(agentServer) + " has no binary for " + *target);
  const AgentServerBinaryDistribution& dist = it->second;
  if (dist.archive.empty() || dist.cmd.empty())
    return Fail("ACP agent server " + core::GoQuote(agentServer) + " binary for " + *target + " is incomplete");
  auto root = nav::BinaryInstallRoot(agentServer, dist.archive, dist.sha256);
  if (!root) return Fail(root.error());

  // A root that exists is installed: never checked, repaired or fetched again.
  auto present = exists(*root);
  if (!present) return Fail(present.error());
  if (!*present) {
    if (Status st = installOnce(ctx, dist, *root, limits); !st)
      return Fail(AgentInstallError{agentServer, st.error()}.ToError());
  }

  std::string program = core::JoinPath(*root, dist.cmd);
  if (program != *root && program.compare(0, root->size() + 1, *root + "/") != 0)
    return Fail("ACP agent server " + core::GoQuote(agentServer) + " binary command escapes install directory");
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) {
    Error cause = Error::Errno("stat", program, errno);
    return Fail(Error::WrapWithText(
        cause, "ACP agent server " + core::GoQuote(agentServer) + " binary command unavailable: " + cause.text()));
  }
  return PreparedBinary{program, dist.args, dist.env};
}

Result<PreparedBinary> PrepareRegistryBinary(const core::Context& ctx, const std::string& agentServer,
                                             const std::map<std::string, AgentServerBinaryDistribution>& binary) {
  return PrepareRegistryBinaryWithLimits(ctx, agentServer, binary, BinaryInstallLimits{});
}

#undef RETURN_IF_FAILED

}  // namespace quillmar::agents
