/*
 * Reads files from disk by URI and remembers the results under device and inode for as long as the
 * modification time stays the same. A request first examines the file, then looks for a remembered
 * read, and only on a miss waits for one of the process's reading slots and opens the file. Most
 * failures travel inside the returned handle and surface when its content is asked for; an ended
 * context during the wait is returned as an error instead.
 */
#include "lsp/filecache.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "core/regular_file.h"

namespace quillmar::lsp {

using core::Error;

Hash Hash::Of(std::string_view data) {
  Hash h;
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), h.bytes.data(), &n, EVP_sha256(), nullptr);
  return h;
}

std::string Hash::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) {
    // High half first: 0xA7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool Hash::IsZero() const {
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

// No separator is needed, as the hash is always the last 64 characters.
std::string FileIdentity::String() const { return uri.str() + hash.String(); }

core::Result<std::string_view> DiskFile::Content() const {
  if (err) return core::Fail(err);
  // Null content without an error reads as empty text, not as a failure.
  if (!content) return std::string_view();
  return std::string_view(*content);
}

// ---------------------------------------------------------------- reading slots

Semaphore::Semaphore(size_t slots) : st_(std::make_shared<State>()) { st_->available = slots; }

// A free slot is taken without looking at the context, so even an ended one succeeds when no wait
// is needed. Otherwise the count is tested again under the lock, since it may have changed between
// the two blocks.
core::Status Semaphore::Acquire(const core::Context& ctx) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->available > 0) {
      --st_->available;
      return {};
    }
  }
  std::unique_lock lk(st_->mu);
  if (!core::WaitUntil(ctx, st_->cv, lk, [&] { return st_->available > 0; })) return core::Fail(ctx.Err());
  --st_->available;
  return {};
}

void Semaphore::Release() {
  {
    std::lock_guard lk(st_->mu);
    ++st_->available;
  }
  // Wakes all waiters: a single wake could go to one whose context has ended, leaving the slot
  // idle while others sleep.
  st_->cv.notify_all();
}

Semaphore& FileReadSlots() {
  static Semaphore* s = new Semaphore(kFileReadSlots);  // lives for the process
  return *s;
}

// ---------------------------------------------------------------- disk reads

ModTime ModTimeOf(const struct timespec& ts) {
  auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return ModTime(std::chrono::duration_cast<ModTime::duration>(since));
}

namespace {

// Releases a reading slot when it goes out of scope.
struct SlotGuard {
  Semaphore& s;
  ~SlotGuard() { s.Release(); }
};

}  // namespace

core::Result<std::string> ReadDiskText(const std::string& path, size_t max) {
  auto tooLarge = [&] {
    return core::Fail("read " + path + ": file is too large: more than " + std::to_string(max) + " bytes");
  };
  auto file = core::OpenRegularFile(path);
  if (!file) return core::Fail(file.error());
  // Refuses early, before any content is read. The check after the read covers a file that grew or
  // reports a false size: with max 10, a reported size of 0 and 12 bytes inside, the read stops at
  // 11 and is refused there.
  if (static_cast<uint64_t>(file->size) > max) return tooLarge();
  auto data = core::ReadAtMost(*file, path, max);
  if (!data) return core::Fail(data.error());
  if (data->size() > max) return tooLarge();
  return data;
}

core::Result<std::shared_ptr<const DiskFile>> ReadDiskFile(const core::Context& ctx, const DocumentURI& uri,
                                                           const std::string& path, ModTime modTime) {
  Semaphore& slots = FileReadSlots();
  if (auto s = slots.Acquire(ctx); !s) return core::Fail(s.error());
  // Made only after Acquire succeeded; otherwise its destructor would give back a slot never
  // taken.
  SlotGuard guard{slots};
  auto f = std::make_shared<DiskFile>();
  f->uri = uri;
  f->modTime = modTime;
  auto data = ReadDiskText(path);
  if (data) {
    // Hashed before the move below takes the text away.
    f->hash = Hash::Of(*data);
    f->content = std::make_shared<const std::string>(std::move(*data));
  } else {
    f->hash = Hash::Of("");
    f->err = data.error();
  }
  return std::shared_ptr<const DiskFile>(std::move(f));
}

core::Result<std::shared_ptr<const DiskFile>> MemoizedFS::ReadFile(const core::Context& ctx, const DocumentURI& uri) {
  auto failed = [&uri](Error err) {
    auto f = std::make_shared<DiskFile>();
    f->uri = uri;
    f->err = std::move(err);
    return std::shared_ptr<const DiskFile>(std::move(f));
  };
  auto path = uri.TryPath();
  if (!path) return failed(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return failed(Error::Errno("stat", *path, errno));
  FileID id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  ModTime modTime = ModTimeOf(st.st_mtim);
  // Measured before the read, so a slow read cannot make a fresh file look old: one written 1
  // second before this point is not kept even if reading takes 5. A time in the future gives a
  // negative age and is not kept either.
  auto age = std::chrono::system_clock::now() - modTime;

  {
    std::lock_guard lk(mu_);
    auto it = filesByID_.find(id);
    // Calling front() is valid because entries are created with one read and only ever grow.
    if (it != filesByID_.end() && it->second.front()->modTime == modTime) {
      for (const auto& f : it->second) {
        if (f->uri == uri) return f;
      }
      // The same unchanged file through another URI: an alias sharing the
      // content, hash and time of the first read.
      auto alias = std::make_shared<DiskFile>(*it->second.front());
      alias->uri = uri;
      std::shared_ptr<const DiskFile> out = std::move(alias);
      it->second.push_back(out);
      return out;
    }
  }

  // Read without the lock, so two callers may miss together and both read; the later to finish
  // decides what is kept.
  auto fresh = ReadDiskFile(ctx, uri, *path, modTime);
  if (!fresh) return core::Fail(fresh.error());

  std::lock_guard lk(mu_);
  // A failed read is not kept: a change of access rights leaves the
  // modification time alone, and the next read must see it.
  if (age >= kMemoMinAge && !(*fresh)->err) {
    // Replaces the whole list, dropping aliases of the earlier read; handles already given out
    // stay valid through their shared pointers.
    filesByID_[id] = {*fresh};
  } else {
    filesByID_.erase(id);
  }
  return *fresh;
}

namespace {
std::atomic<uint64_t> cacheCounter{0};
}  // namespace

Cache::Cache() : id_(std::to_string(++cacheCounter)) {}

core::Result<FileHandlePtr> Cache::ReadFile(const core::Context& ctx, const DocumentURI& uri) {
  auto f = memoizedFS_.ReadFile(ctx, uri);
  if (!f) return core::Fail(f.error());
  // Converts the pointer only, so callers share the remembered file.
  return FileHandlePtr(*f);
}

}  // namespace quillmar::lsp
