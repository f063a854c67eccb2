/*
 * Keeps each secret in two places, its value in the keychain under an id and its name, description
 * and time in a JSON index. A change takes the process lock, then the file lock, loads the index,
 * touches the keychain and saves the index last. Reads take no lock and rely on the index file
 * being replaced whole; when Get meets a row with no value behind it, it removes that row under
 * the lock. Names are only keys of the index, so a rename moves a row and leaves its id alone.
 */
#include "mcp/secret_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "core/dirs.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/random.h"
#include "core/record_impl.h"
#include "mcp/json_text.h"
#include "methods/errors.h"

// The codecs of these three records are compiled here, matching the QUILLMAR_EXTERN_RECORD lines
// at the end of the header.
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::Secret);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::QuillmarSecretIndexItem);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::QuillmarSecretsIndex);

namespace quillmar::mcp {

using core::Error;
using core::Fail;

namespace {

// One lock for the whole process, shared by every store instance: each
// read-change-write of the index holds it, so two changes never write
// indexes that lack each other's rows. Waiting for it ends with the
// caller's context, so requests queued behind a slow keychain call give up
// at their deadline instead of piling up.
class IndexLock {
 public:
  // The mutex guards only the flag and is not kept while the lock is held. That lets a waiter
  // sleep on the condition variable and leave with the context's error when its context ends
  // first.
  core::Status Acquire(const core::Context& ctx) {
    std::unique_lock lk(mu_);
    if (!core::WaitUntil(ctx, cv_, lk, [&] { return !held_; })) return Fail(ctx.Err());
    held_ = true;
    return {};
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Allocated once and never destroyed, so it stays usable while other static objects are torn down
// at exit.
IndexLock& TheIndexLock() {
  static IndexLock* lock = new IndexLock;
  return *lock;
}

// Holds for a scope the process's index lock and then the lock file beside
// the index, which orders the changes of every helper sharing the state
// folder. A change writes its value and its index row under both, so no
// other helper's change lands between the two, and it reads the index only
// once it holds them. Only one task per process ever waits on the file.
class IndexLockScope {
 public:
  // Not re-entrant: a second scope opened by a task that already holds one would wait until its
  // context ends. A failed Acquire leaves neither lock held.
  core::Status Acquire(const core::Context& ctx, const std::string& indexPath) {
    if (auto s = TheIndexLock().Acquire(ctx); !s) return s;
    // Set before the file is tried, so that Release gives the process lock back if the file lock
    // fails.
    held_ = true;
    auto file = core::LockFile(ctx, core::LockPathFor(indexPath), 0600, 0700);
    if (!file) {
      Release();
      // An ended context is reported as itself and not as a locking failure.
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(Error::Wrap(file.error(), "failed to lock quillmar secrets index"));
    }
    file_ = std::move(*file);
    return {};
  }
  ~IndexLockScope() { Release(); }

 private:
  // Unlocks in reverse order: the next task of this process gets in only after the file is free.
  // It can run twice, after a failed Acquire and again in the destructor, and held_ keeps the
  // process lock from being released a second time.
  void Release() {
    file_.Unlock();
    if (held_) TheIndexLock().Release();
    held_ = false;
  }

  bool held_ = false;
  core::FileLock file_;
};

// A fixed set of six ASCII characters, so the result does not depend on the locale and bytes of
// multi-byte characters are kept.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

core::Result<std::string> NewUUIDv4() {
  unsigned char b[16];
  if (auto s = core::RandomBytes(b, sizeof b); !s) return Fail(s.error());
  // Overwrites the version and variant bits of the random bytes. For example 0xff becomes 0x4f in
  // byte 6 and 0xbf in byte 8, so the third group starts with 4 and the fourth with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

Error Wrapf(const Error& cause, const std::string& context) { return Error::Wrap(cause, context); }

}  // namespace

std::string TrimSpace(std::string_view s) {
  // The kept text is the half-open range [a, b). For " ab " a stops at 1 and b at 3, which leaves
  // "ab"; text of white space alone ends with a equal to b and gives an empty string.
  size_t a = 0, b = s.size();
  while (a < b && IsSpace(s[a])) ++a;
  while (b > a && IsSpace(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// Hand-written form of kSecretNamePattern, which Upsert quotes in its error, so the two must
// change together. "a/b-c" has 5 characters and is refused, "a/b-c1" has 6 and passes.
bool ValidSecretName(const std::string& name) {
  if (name.size() < 6 || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '/' || c == '-';
  });
}

// Built from the id and not the name, so a renamed secret keeps its keychain item.
std::string NewQuillmarSecretStoreKey(const std::string& id) { return "qm-secret:" + id; }

QuillmarSecretsIndex NewQuillmarSecretsIndex() {
  QuillmarSecretsIndex idx;
  idx.version = 1;
  return idx;
}

// ---------------------------------------------------------------- index file

core::Status ValidateQuillmarSecretsIndex(const QuillmarSecretsIndex* index) {
  // Load and Save both pass through here. Since each change loads first, an index of another
  // version stops the change before anything is written. A default-built index has version 0 and
  // is refused too.
  if (!index) return Fail("ERROR_PARSING_INDEX: secrets index is nil");
  if (index->version != 1)
    return Fail("ERROR_PARSING_INDEX: unsupported secrets index version " + std::to_string(index->version));
  return {};
}

core::Result<QuillmarSecretsIndex> QuillmarSecretsIndexStore::Load() const {
  int e = 0;
  auto text = core::ReadWholeFile(path_, &e);
  if (!text) {
    // Only a missing file counts as empty. Treating another read error the same way would let the
    // next Save replace the existing rows with almost nothing.
    if (e == ENOENT) return NewQuillmarSecretsIndex();
    return Fail(Wrapf(text.error(), "ERROR_READING_INDEX: failed to read secrets index"));
  }
  auto j = core::ParseJson(*text);
  if (!j) return Fail(Wrapf(j.error(), "ERROR_PARSING_INDEX: failed to parse secrets index"));
  QuillmarSecretsIndex idx;
  if (auto s = core::FromJson(*j, idx); !s)
    return Fail(Wrapf(s.error(), "ERROR_PARSING_INDEX: failed to parse secrets index"));
  if (auto s = ValidateQuillmarSecretsIndex(&idx); !s) return Fail(s.error());
  return idx;
}

core::Status QuillmarSecretsIndexStore::Save(const QuillmarSecretsIndex* index) const {
  // Checked before the disk is touched, so a bad index leaves the old file as it was.
  if (auto s = ValidateQuillmarSecretsIndex(index); !s) return s;
  // The folder is the text before the last slash: "/a/b.json" gives "/a", and a bare "b.json"
  // gives an empty string, which becomes ".".
  std::string dir = path_.substr(0, path_.find_last_of('/') == std::string::npos ? 0 : path_.find_last_of('/'));
  if (dir.empty()) dir = ".";
  if (int err = core::MkdirAll(dir, 0700))
    return Fail(Wrapf(Error::Errno("mkdir", dir, err), "failed to create secrets index directory"));
  // Sets the mode on a folder that already existed as well.
  if (::chmod(dir.c_str(), 0700) != 0)
    return Fail(Wrapf(Error::Errno("chmod", dir, errno), "failed to set secrets index directory permissions"));
  std::string text = WriteJsonText(core::ToJson(*index));
  // Get and List read without the lock, so the file must be replaced by a rename and not rewritten
  // in place, or they could parse half an index.
  auto w = core::AtomicWrite(path_, text, core::AtomicWriteOptions{0600, ".secrets-index-", ".tmp"});
  if (!w) {
    const char* what = "failed to replace secrets index";
    switch (w.error().step) {
      case core::AtomicWriteStep::CreateTemp: what = "failed to create temporary secrets index file"; break;
      case core::AtomicWriteStep::Chmod: what = "failed to set temporary secrets index permissions"; break;
      case core::AtomicWriteStep::Write: what = "failed to write temporary secrets index"; break;
      case core::AtomicWriteStep::Sync: what = "failed to sync temporary secrets index"; break;
      case core::AtomicWriteStep::Close: what = "failed to close temporary secrets index"; break;
      case core::AtomicWriteStep::Rename: what = "failed to replace secrets index"; break;
      case core::AtomicWriteStep::SyncDir: what = "failed to sync secrets index directory"; break;
    }
    return Fail(Wrapf(w.error().cause, what));
  }
  if (::chmod(path_.c_str(), 0600) != 0)
    return Fail(Wrapf(Error::Errno("chmod", path_, errno), "failed to set secrets index permissions"));
  return {};
}

// ---------------------------------------------------------------- the store

namespace {

class KeyringQuillmarSecretStore : public QuillmarSecretStore {
 public:
  KeyringQuillmarSecretStore(std::string indexPath, std::shared_ptr<KeychainBackend> backend)
      : keyring_(NewRawStringKeyringStore<std::string>(kUserSecretsService, std::move(backend))),
        index_(std::move(indexPath)) {}

  // Creates, updates or renames a secret. Arguments are checked before the lock is taken, so bad
  // input neither waits nor reaches the keychain.
  core::Status Upsert(const core::Context& ctx, const UpsertSecretRequest& params) override {
    std::string name = TrimSpace(params.name);
    if (!ValidSecretName(name)) return Fail(std::string("secret name must match ") + kSecretNamePattern);
    if (params.value.size() < kMinSecretValueBytes || params.value.size() > kMaxSecretValueBytes)
      return Fail("secret value must be between " + std::to_string(kMinSecretValueBytes) + " and " +
                  std::to_string(kMaxSecretValueBytes) + " bytes");
    std::string previousName = TrimSpace(params.previousName);
    if (auto s = methods::RefuseNUL("previousName", previousName); !s) return s;

    IndexLockScope lock;
    if (auto s = lock.Acquire(ctx, index_.path()); !s) return s;
    // Loaded only under the lock; an earlier copy could lack another change's rows, and saving it
    // would drop them.
    auto idx = index_.Load();
    if (!idx) return Fail(Wrapf(idx.error(), "failed to load quillmar secrets index"));
    auto& rows = idx->secretsByName;

    // The id: the renamed row's, else the row of the name, else a new one.
    std::string id;
    std::optional<std::string> replaced;
    // A previousName that is not in the index is no error: the call goes on as a plain upsert of
    // name.
    if (!previousName.empty() && rows.count(previousName)) {
      replaced = previousName;
    } else if (rows.count(name)) {
      replaced = name;
    }
    if (replaced) id = rows[*replaced].id;
    if (id.empty()) {
      auto u = NewUUIDv4();
      if (!u) return Fail(u.error());
      id = *u;
    }
    // Refuses a rename onto another secret. With "team/a" and "team/b" both stored, renaming the
    // first to "team/b" carries the id of "team/a", which differs from that row's id. Overwriting
    // the row would lose the only record of its id and strand its keychain item.
    if (auto it = rows.find(name); it != rows.end() && it->second.id != id)
      return Fail("secret with name " + core::GoQuote(name) + " already exists");

    // The value goes first: if the keychain fails, the index on disk is unchanged and no new row
    // points at a missing value.
    if (auto s = keyring_.Save(ctx, NewQuillmarSecretStoreKey(id), params.value); !s)
      return Fail(Wrapf(s.error(), "failed to save quillmar secret value for " + core::GoQuote(name)));
    if (replaced && *replaced != name) rows.erase(*replaced);
    rows[name] =
        QuillmarSecretIndexItem{id, params.description, core::FormatRFC3339Nano(std::chrono::system_clock::now())};
    if (auto s = index_.Save(&*idx); !s) return Fail(Wrapf(s.error(), "failed to save quillmar secrets index"));
    return {};
  }

  // Deleting an unknown name succeeds. The keychain item goes before the row, so if its removal
  // fails the row still holds the id needed to try again.
  core::Status Delete(const core::Context& ctx, const std::string& rawName) override {
    std::string name = TrimSpace(rawName);
    if (name.empty()) return Fail("secret name is required");
    if (auto s = methods::RefuseNUL("name", name); !s) return Fail(s.error());
    IndexLockScope lock;
    if (auto s = lock.Acquire(ctx, index_.path()); !s) return s;
    auto idx = index_.Load();
    if (!idx) return Fail(Wrapf(idx.error(), "failed to load quillmar secrets index"));
    auto it = idx->secretsByName.find(name);
    if (it == idx->secretsByName.end()) return {};
    if (auto s = keyring_.Delete(ctx, NewQuillmarSecretStoreKey(it->second.id)); !s)
      return Fail(Wrapf(s.error(), "failed to delete quillmar secret value for " + core::GoQuote(name)));
    idx->secretsByName.erase(it);
    if (auto s = index_.Save(&*idx); !s) return Fail(Wrapf(s.error(), "failed to save quillmar secrets index"));
    return {};
  }

  // Runs without the lock, which Prune needs to take for itself. A stale row reads as "no such
  // secret", but a failure to remove it fails the call.
  core::Result<std::optional<Secret>> Get(const core::Context& ctx, const std::string& rawName) override {
    std::string name = TrimSpace(rawName);
    if (name.empty()) return Fail("secret name is required");
    if (auto s = methods::RefuseNUL("name", name); !s) return Fail(s.error());
    auto idx = index_.Load();
    if (!idx) return Fail(Wrapf(idx.error(), "failed to load quillmar secrets index"));
    auto it = idx->secretsByName.find(name);
    if (it == idx->secretsByName.end()) return std::optional<Secret>();
    QuillmarSecretIndexItem row = it->second;
    if (TrimSpace(row.id).empty()) {
      if (auto s = Prune(ctx, name, row.id); !s) return Fail(s.error());
      return std::optional<Secret>();
    }
    auto value = keyring_.Load(ctx, NewQuillmarSecretStoreKey(row.id));
    if (!value) return Fail(Wrapf(value.error(), "failed to load quillmar secret value for " + core::GoQuote(name)));
    // The keychain answered without an error but has no item for this id, so the row is stale.
    if (!*value) {
      if (auto s = Prune(ctx, name, row.id); !s) return Fail(s.error());
      return std::optional<Secret>();
    }
    return std::optional<Secret>(Secret{name, SecretValue(std::move(**value)), row.description, kSecretSourceLocal});
  }

  core::Result<std::vector<Secret>> List(const core::Context&) override {
    auto idx = index_.Load();
    if (!idx) return Fail(Wrapf(idx.error(), "failed to load quillmar secrets index"));
    std::vector<Secret> out;
    // The index's table is kept in ascending byte order of names.
    for (const auto& [name, row] : idx->secretsByName) {
      // Rows with a blank id are skipped but not removed. A row whose keychain item has gone is
      // still listed, because values are not looked up here.
      if (TrimSpace(row.id).empty()) continue;
      out.push_back(Secret{name, SecretValue(), row.description, kSecretSourceLocal});
    }
    return out;
  }

 private:
  // Removes the stale row of name, unless a change since it was read has
  // given the name another id.
  core::Status Prune(const core::Context& ctx, const std::string& name, const std::string& staleID) {
    IndexLockScope lock;
    if (auto s = lock.Acquire(ctx, index_.path()); !s)
      return Fail(Wrapf(s.error(), "failed to prune stale quillmar secrets index entries"));
    auto idx = index_.Load();
    if (!idx) return Fail(Wrapf(idx.error(), "failed to prune stale quillmar secrets index entries"));
    auto it = idx->secretsByName.find(name);
    // staleID comes from the caller's unlocked read. If the name was deleted and stored again
    // meanwhile, its row has a new UUID and must stay.
    if (it == idx->secretsByName.end() || it->second.id != staleID) return {};
    idx->secretsByName.erase(it);
    if (auto s = index_.Save(&*idx); !s)
      return Fail(Wrapf(s.error(), "failed to prune stale quillmar secrets index entries"));
    return {};
  }

  KeyringStore<std::string, std::string> keyring_;
  QuillmarSecretsIndexStore index_;
};

}  // namespace

// Several stores may be open on one path, since they share the process lock and the lock file
// derived from that path.
std::shared_ptr<QuillmarSecretStore> NewQuillmarSecretStoreAt(std::string indexPath,
                                                              std::shared_ptr<KeychainBackend> backend) {
  return std::make_shared<KeyringQuillmarSecretStore>(std::move(indexPath), std::move(backend));
}

std::shared_ptr<QuillmarSecretStore> NewQuillmarSecretStore() {
  return NewQuillmarSecretStoreAt(
      core::JoinPath(core::JoinPath(core::StateDirectory(), "helper"), "secrets-index.json"), ProcessKeychain());
}

}  // namespace quillmar::mcp
