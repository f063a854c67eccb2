/*
 * Keeps text items addressed by service and account, either in the Secret Service through
 * libsecret or as one file per item, and picks between the two for the process. A call on the
 * process's keychain goes to the override if one is set, else to the backend chosen once, on the
 * first call that needs it. In the Secret Service backend, Set, Get and Delete each make sure the
 * session is open, search by attributes and then act on what the search found. Both backends
 * report an absent item with the same sentinel error, so callers can tell absence from failure.
 */
#include "mcp/keychain.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

// Must come before the libsecret header, which declares the D-Bus path functions used below only
// when this is defined.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include "core/dirs.h"
#include "core/files.h"
#include "core/log.h"

namespace quillmar::mcp {

using core::Error;
using core::Fail;

QUILLMAR_SENTINEL(ErrKeychainItemNotFound, "keychain item not found")

// ---------------------------------------------------------------- files

namespace {

// Hashing gives a fixed-length name free of slashes, whatever characters the service and account
// hold. The line feed marks where one ends and the other starts, so "ab" with "c" and "a" with
// "bc" get different files. The name can't be turned back into its account, and changing this
// scheme would orphan the files already written.
std::string ItemFileName(const std::string& service, const std::string& account) {
  std::string in = service + "\n" + account;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0x3f gives "3" and then "f", so the 32 bytes of a SHA-256 digest
    // make 64 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

class FileKeychain : public KeychainBackend {
 public:
  explicit FileKeychain(std::string dir) : dir_(std::move(dir)) {}

  core::Status Set(const std::string& service, const std::string& account, const std::string& text) override {
    if (int e = core::MkdirAll(dir_, 0700)) return Fail(Error::Errno("mkdir", dir_, e));
    // The mode given to mkdir is narrowed by the umask and does nothing for a folder that already
    // exists, so it is set explicitly before the item is written.
    if (::chmod(dir_.c_str(), 0700) != 0) return Fail(Error::Errno("chmod", dir_, errno));
    auto r = core::AtomicWrite(core::JoinPath(dir_, ItemFileName(service, account)), text);
    if (!r) return Fail(r.error().cause);
    return {};
  }

  core::Result<std::string> Get(const std::string& service, const std::string& account) override {
    int e = 0;
    auto text = core::ReadWholeFile(core::JoinPath(dir_, ItemFileName(service, account)), &e);
    // Only ENOENT means there is no item. Any other read error is returned as it is, so an
    // unreadable file is never taken for an absent one.
    if (!text && e == ENOENT) return Fail(ErrKeychainItemNotFound());
    return text;
  }

  core::Status Delete(const std::string& service, const std::string& account) override {
    std::string path = core::JoinPath(dir_, ItemFileName(service, account));
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return Fail(ErrKeychainItemNotFound());
      return Fail(Error::Errno("remove", path, errno));
    }
    return {};
  }

 private:
  std::string dir_;
};

// ---------------------------------------------------------------- Secret Service

// libsecret and the GLib functions it needs, loaded on the first keychain
// call: the library and its dependencies cost every start of the helper time
// and memory that most runs never need.
struct SecretApi {
  // The function pointers below may be used only when this is true: if the library can't be loaded
  // they are never assigned, and after a failed lookup some are null.
  bool ok = false;
  std::string loadError;
  decltype(&secret_service_get_sync) serviceGet;
  decltype(&secret_service_search_for_dbus_paths_sync) searchPaths;
  decltype(&secret_service_get_secret_for_dbus_path_sync) getSecret;
  decltype(&secret_service_delete_item_dbus_path_sync) deleteItem;
  decltype(&secret_service_store_sync) store;
  decltype(&secret_collection_for_alias_sync) collectionForAlias;
  decltype(&secret_collection_get_locked) collectionLocked;
  decltype(&secret_value_new) valueNew;
  decltype(&secret_value_get) valueGet;
  decltype(&secret_value_unref) valueUnref;
  decltype(&g_hash_table_new) hashNew;
  decltype(&g_hash_table_insert) hashInsert;
  decltype(&g_hash_table_unref) hashUnref;
  decltype(&g_str_hash) strHash;
  decltype(&g_str_equal) strEqual;
  decltype(&g_error_free) errorFree;
  decltype(&g_strfreev) strfreev;
  decltype(&g_object_unref) objectUnref;
};

const SecretApi& Api() {
  // Built once, with concurrent first callers waiting for it. A failed load is kept as well and is
  // not tried again in this process.
  static const SecretApi api = [] {
    SecretApi a;
    // The handle is never closed, so the pointers stay valid until exit. Looking up a symbol
    // through it also searches the library's dependencies, which is how the GLib functions below
    // are found without loading GLib by name.
    void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      a.loadError = e ? e : "cannot load libsecret-1.so.0";
      return a;
    }
    bool missing = false;
    auto sym = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(h, name));
      // Only the first missing name is reported; the later lookups still run but leave the message
      // alone.
      if (!slot && !missing) {
        missing = true;
        a.loadError = std::string("libsecret: missing symbol ") + name;
      }
    };
    sym(a.serviceGet, "secret_service_get_sync");
    sym(a.searchPaths, "secret_service_search_for_dbus_paths_sync");
    sym(a.getSecret, "secret_service_get_secret_for_dbus_path_sync");
    sym(a.deleteItem, "secret_service_delete_item_dbus_path_sync");
    sym(a.store, "secret_service_store_sync");
    sym(a.collectionForAlias, "secret_collection_for_alias_sync");
    sym(a.collectionLocked, "secret_collection_get_locked");
    sym(a.valueNew, "secret_value_new");
    sym(a.valueGet, "secret_value_get");
    sym(a.valueUnref, "secret_value_unref");
    sym(a.hashNew, "g_hash_table_new");
    sym(a.hashInsert, "g_hash_table_insert");
    sym(a.hashUnref, "g_hash_table_unref");
    sym(a.strHash, "g_str_hash");
    sym(a.strEqual, "g_str_equal");
    sym(a.errorFree, "g_error_free");
    sym(a.strfreev, "g_strfreev");
    sym(a.objectUnref, "g_object_unref");
    a.ok = !missing;
    return a;
  }();
  return api;
}

// "op: message" from a GError, which it frees.
Error GErrorText(const SecretApi& api, const char* op, GError* err) {
  std::string text = std::string("secret service: ") + op;
  // Without a GError the text is just the prefix and the operation, for example "secret service:
  // store".
  if (err) {
    text += ": ";
    text += err->message ? err->message : "unknown error";
    api.errorFree(err);
  }
  return Error::New(text);
}

// Allocated once and never freed, so the reference stays valid even for a call still running while
// static objects are destroyed at exit.
const Error& ErrLocked() {
  static const Error& e = *new Error(Error::New("secret service: the keychain item or its collection is locked"));
  return e;
}

class SecretServiceKeychain : public KeychainBackend {
 public:
  // Opens the session once; a failure is kept and fails every call.
  core::Status Open() {
    // Threads that arrive during the first opening wait here. Afterwards service_ and openErr_ no
    // longer change, which is why they are read without a lock.
    std::call_once(opened_, [this] {
      const SecretApi& api = Api();
      if (!api.ok) {
        openErr_ = Error::New("secret service: " + api.loadError);
        return;
      }
      GError* err = nullptr;
      service_ = api.serviceGet(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
      if (!service_) openErr_ = GErrorText(api, "open session", err);
    });
    if (openErr_) return Fail(openErr_);
    return {};
  }

  core::Status Set(const std::string& service, const std::string& account, const std::string& text) override {
    if (auto s = Open(); !s) return s;
    const SecretApi& api = Api();
    Attributes attrs(api, service, account);
    auto found = Search(api, attrs);
    if (!found) return Fail(found.error());
    // A locked match ends the call even when an unlocked one was found too. Get and Delete differ:
    // they look at the flag only when there is no unlocked path.
    if (found->locked) return Fail(ErrLocked());
    // The item goes to the default collection; a locked one is refused here,
    // since storing into it would ask for a password.
    GError* err = nullptr;
    SecretCollection* coll = api.collectionForAlias(service_, "default", SECRET_COLLECTION_NONE, nullptr, &err);
    if (!coll) {
      // A null collection with no error means that the lookup worked but the alias "default"
      // points at nothing.
      if (err) return Fail(GErrorText(api, "default collection", err));
      return Fail("secret service: there is no default collection");
    }
    bool locked = api.collectionLocked(coll);
    // The lookup returned a reference owned by this call. The locked state is read before the
    // reference is dropped, since the collection may not outlive it.
    api.objectUnref(coll);
    if (locked) return Fail(ErrLocked());
    // The length is passed explicitly, so text with zero bytes in it is stored whole. The value
    // holds its own copy of the text and is released after the store, whether that worked or not.
    SecretValue* value = api.valueNew(text.data(), static_cast<gssize>(text.size()), "text/plain");
    // With no schema, the attributes alone identify the item: storing with attributes that match
    // an existing item in the collection updates that item. The account doubles as the label. err
    // is still null here, as GLib requires, because a failed lookup has already returned.
    gboolean ok =
        api.store(service_, nullptr, attrs.table, SECRET_COLLECTION_DEFAULT, account.c_str(), value, nullptr, &err);
    api.valueUnref(value);
    if (!ok) return Fail(GErrorText(api, "store", err));
    return {};
  }

  core::Result<std::string> Get(const std::string& service, const std::string& account) override {
    if (auto s = Open(); !s) return Fail(s.error());
    const SecretApi& api = Api();
    Attributes attrs(api, service, account);
    auto found = Search(api, attrs);
    if (!found) return Fail(found.error());
    // An empty path has two meanings: with the flag set the item exists but is locked, without it
    // there is no such item.
    if (found->path.empty()) return Fail(found->locked ? ErrLocked() : ErrKeychainItemNotFound());
    GError* err = nullptr;
    SecretValue* value = api.getSecret(service_, found->path.c_str(), nullptr, &err);
    if (!value) return Fail(GErrorText(api, "get secret", err));
    gsize n = 0;
    const gchar* bytes = api.valueGet(value, &n);
    // The bytes belong to the value, so they are copied out before it is released. A null pointer
    // gives an empty string.
    std::string text(bytes ? bytes : "", bytes ? n : 0);
    api.valueUnref(value);
    return text;
  }

  core::Status Delete(const std::string& service, const std::string& account) override {
    if (auto s = Open(); !s) return s;
    const SecretApi& api = Api();
    Attributes attrs(api, service, account);
    auto found = Search(api, attrs);
    if (!found) return Fail(found.error());
    if (found->path.empty()) return Fail(found->locked ? ErrLocked() : ErrKeychainItemNotFound());
    GError* err = nullptr;
    if (!api.deleteItem(service_, found->path.c_str(), nullptr, &err)) return Fail(GErrorText(api, "delete", err));
    return {};
  }

 private:
  struct Attributes {
    const SecretApi& api;
    GHashTable* table;
    Attributes(const SecretApi& a, const std::string& service, const std::string& account) : api(a) {
      // The table has no destroy functions and only borrows its keys and values. The service and
      // account strings must therefore outlive this object, which they do as parameters of the
      // calling method.
      table = api.hashNew(api.strHash, api.strEqual);
      api.hashInsert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
      api.hashInsert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~Attributes() { api.hashUnref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
  };

  struct Found {
    std::string path;     // the first unlocked item, or empty
    bool locked = false;  // a locked item matched
  };

  // Matches by attributes alone, without a schema, and only sorts the matches into unlocked and
  // locked. Both arrays are the caller's to free, which happens after the one path needed has been
  // copied.
  core::Result<Found> Search(const SecretApi& api, const Attributes& attrs) {
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* err = nullptr;
    if (!api.searchPaths(service_, nullptr, attrs.table, nullptr, &unlocked, &locked, &err)) {
      return Fail(GErrorText(api, "search", err));
    }
    Found f;
    if (unlocked && unlocked[0]) f.path = unlocked[0];
    f.locked = locked && locked[0];
    if (unlocked) api.strfreev(unlocked);
    if (locked) api.strfreev(locked);
    return f;
  }

  std::once_flag opened_;
  Error openErr_;
  SecretService* service_ = nullptr;  // held for the life of the process
};

// ---------------------------------------------------------------- the process's choice

std::mutex gOverrideMu;
// Guarded by gOverrideMu; null means that the process's own choice applies.
std::shared_ptr<KeychainBackend> gOverride;

// Looks up the backend anew on each call, so a store that was given this proxy earlier still
// follows an override set or removed later.
class ProcessKeychainProxy : public KeychainBackend {
 public:
  core::Status Set(const std::string& service, const std::string& account, const std::string& text) override {
    return Backend()->Set(service, account, text);
  }
  core::Result<std::string> Get(const std::string& service, const std::string& account) override {
    return Backend()->Get(service, account);
  }
  core::Status Delete(const std::string& service, const std::string& account) override {
    return Backend()->Delete(service, account);
  }

 private:
  std::shared_ptr<KeychainBackend> Backend() {
    {
      // The lock covers only the copy of the pointer. The copy keeps the override alive during the
      // call even if it is replaced meanwhile, and opening a session below never holds up
      // SetProcessKeychainForTest.
      std::lock_guard lk(gOverrideMu);
      if (gOverride) return gOverride;
    }
    // Not reached while an override is set, so a test with its own backend triggers no session and
    // no warning.
    std::call_once(chosen_, [this] {
      auto ss = std::make_shared<SecretServiceKeychain>();
      // Opening the session here is the probe for the service; the later calls on this object
      // reuse it.
      if (ss->Open()) {
        backend_ = ss;
        return;
      }
      std::string dir = core::JoinPath(core::StateDirectory(), "keyring");
      core::log::Warn("keyring: no Secret Service on the session bus; keeping keychain items in files", {{"dir", dir}});
      backend_ = NewFileKeychain(dir);
    });
    return backend_;
  }

  std::once_flag chosen_;
  std::shared_ptr<KeychainBackend> backend_;
};

}  // namespace

std::shared_ptr<KeychainBackend> NewFileKeychain(std::string dir) {
  return std::make_shared<FileKeychain>(std::move(dir));
}

std::shared_ptr<KeychainBackend> NewSecretServiceKeychain() { return std::make_shared<SecretServiceKeychain>(); }

std::shared_ptr<KeychainBackend> ProcessKeychain() {
  static const std::shared_ptr<KeychainBackend> proxy = std::make_shared<ProcessKeychainProxy>();
  return proxy;
}

void SetProcessKeychainForTest(std::shared_ptr<KeychainBackend> backend) {
  std::lock_guard lk(gOverrideMu);
  gOverride = std::move(backend);
}

}  // namespace quillmar::mcp
