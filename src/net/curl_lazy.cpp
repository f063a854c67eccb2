// libcurl is loaded on first use rather than at start: it and the libraries
// it pulls in cost a start-up of the helper milliseconds and resident memory
// it may never need. The program is not linked against libcurl; these
// definitions of the functions it calls load the library once and forward.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

// The pointers have no initial values of their own, so they may be called only when ok is true.
// The names repeat libcurl's without the prefix, which keeps libcurl's header macros of the full
// names out of the way.
struct Api {
  // Becomes true only when the library was loaded and every function below was found; the wrappers
  // test it before they use a pointer.
  bool ok = false;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  void (*free_)(void*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
  void (*slist_free_all)(struct curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
};

// F is deduced from the field passed in, so the untyped address gets exactly the field's
// signature. Nothing checks that signature against the library: a wrong declaration in Api would
// still bind.
template <class F>
bool Bind(void* lib, const char* name, F& fn) {
  // Looking the name up in lib, not in the whole program, finds libcurl's own function. A
  // program-wide lookup could find the wrapper of the same name below, which would then call
  // itself.
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// Loads on the first call from any thread; callers that arrive meanwhile wait in call_once and
// then see the finished table.
const Api& Curl() {
  static Api api;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_LOCAL keeps the library's symbols from serving later lookups elsewhere in the program.
    // The handle is not closed, because the pointers taken from it stay in use until the program
    // exits.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    // A plain return still completes the call_once, so a failed load is not tried again and ok
    // stays false for the life of the process.
    if (!lib) return;
    // The chain stops at the first name the library lacks, which leaves ok false and the later
    // pointers unbound. A library too old for one function is therefore refused as a whole.
    api.ok =
        Bind(lib, "curl_global_init", api.global_init) && Bind(lib, "curl_easy_init", api.easy_init) &&
        Bind(lib, "curl_easy_setopt", api.easy_setopt) && Bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
        Bind(lib, "curl_easy_cleanup", api.easy_cleanup) && Bind(lib, "curl_easy_strerror", api.easy_strerror) &&
        Bind(lib, "curl_free", api.free_) && Bind(lib, "curl_multi_init", api.multi_init) &&
        Bind(lib, "curl_multi_add_handle", api.multi_add_handle) &&
        Bind(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
        Bind(lib, "curl_multi_perform", api.multi_perform) && Bind(lib, "curl_multi_poll", api.multi_poll) &&
        Bind(lib, "curl_multi_wakeup", api.multi_wakeup) && Bind(lib, "curl_multi_info_read", api.multi_info_read) &&
        Bind(lib, "curl_multi_cleanup", api.multi_cleanup) && Bind(lib, "curl_multi_strerror", api.multi_strerror) &&
        Bind(lib, "curl_slist_append", api.slist_append) && Bind(lib, "curl_slist_free_all", api.slist_free_all) &&
        Bind(lib, "curl_url", api.url) && Bind(lib, "curl_url_cleanup", api.url_cleanup) &&
        Bind(lib, "curl_url_get", api.url_get) && Bind(lib, "curl_url_set", api.url_set) &&
        Bind(lib, "curl_url_strerror", api.url_strerror) && Bind(lib, "curl_share_init", api.share_init) &&
        Bind(lib, "curl_share_setopt", api.share_setopt) && Bind(lib, "curl_share_cleanup", api.share_cleanup);
  });
  return api;
}

}  // namespace

extern "C" {

// A library that cannot be loaded shows up as an ordinary libcurl failure, so callers need no
// separate check for it.
CURLcode curl_global_init(long flags) { return Curl().ok ? Curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return Curl().ok ? Curl().easy_init() : nullptr; }

// The option number says the type of the one argument that follows.
CURLcode(curl_easy_setopt)(CURL* h, CURLoption opt, ...) {
  // The parentheses around the function's name above stop a function-like macro of that name in
  // libcurl's header from expanding in this definition.
  if (!Curl().ok) return CURLE_FAILED_INIT;
  // A va_list cannot be passed on to another variadic function, so the argument is read with its
  // exact type and passed again.
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  // Numbers below 10000 take a long, such as CURLOPT_NOBODY (44). Callers must pass 1L and not 1,
  // since va_arg reads a full long here.
  if (opt < CURLOPTTYPE_OBJECTPOINT) {
    long v = va_arg(ap, long);
    rc = Curl().easy_setopt(h, opt, v);
  } else if (opt < CURLOPTTYPE_OFF_T && !(opt >= CURLOPTTYPE_FUNCTIONPOINT && opt < CURLOPTTYPE_OFF_T)) {
    // Object pointers and strings, from 10000 up to 19999: CURLOPT_URL is 10002.
    void* v = va_arg(ap, void*);
    rc = Curl().easy_setopt(h, opt, v);
  } else if (opt >= CURLOPTTYPE_FUNCTIONPOINT && opt < CURLOPTTYPE_OFF_T) {
    // Callbacks, from 20000 up to 29999: CURLOPT_WRITEFUNCTION is 20011. The callback's real type
    // doesn't matter here, as the pointer is only passed through.
    void (*v)() = va_arg(ap, void (*)());
    rc = Curl().easy_setopt(h, opt, v);
  } else if (opt >= CURLOPTTYPE_OFF_T && opt < CURLOPTTYPE_BLOB) {
    // Large numbers, from 30000 up to 39999: CURLOPT_POSTFIELDSIZE_LARGE is 30120. They are wider
    // than a long on 32-bit platforms.
    curl_off_t v = va_arg(ap, curl_off_t);
    rc = Curl().easy_setopt(h, opt, v);
  } else {
    // Blob options, from 40000 up, take a pointer to a struct curl_blob.
    void* v = va_arg(ap, void*);
    rc = Curl().easy_setopt(h, opt, v);
  }
  va_end(ap);
  return rc;
}

// Every information item is read through a pointer.
CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
  if (!Curl().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // One untyped pointer is enough, because libcurl picks the type it writes from info.
  void* p = va_arg(ap, void*);
  va_end(ap);
  return Curl().easy_getinfo(h, info, p);
}

void curl_easy_cleanup(CURL* h) {
  // Without the library no handle can have been made, so there is nothing to release.
  if (Curl().ok) Curl().easy_cleanup(h);
}

const char* curl_easy_strerror(CURLcode c) {
  // The fixed text stands in for every code, as the codes returned without the library are the
  // wrappers' own.
  return Curl().ok ? Curl().easy_strerror(c) : "libcurl could not be loaded";
}

void curl_free(void* p) {
  if (Curl().ok) Curl().free_(p);
}

CURLM* curl_multi_init() { return Curl().ok ? Curl().multi_init() : nullptr; }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return Curl().ok ? Curl().multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return Curl().ok ? Curl().multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return Curl().ok ? Curl().multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd fds[], unsigned int n, int timeoutMs, int* ret) {
  return Curl().ok ? Curl().multi_poll(m, fds, n, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_wakeup(CURLM* m) { return Curl().ok ? Curl().multi_wakeup(m) : CURLM_INTERNAL_ERROR; }
// Null also means that no message is left, so a loop reading messages ends when the library is
// absent.
CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return Curl().ok ? Curl().multi_info_read(m, left) : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* m) { return Curl().ok ? Curl().multi_cleanup(m) : CURLM_INTERNAL_ERROR; }
const char* curl_multi_strerror(CURLMcode c) {
  return Curl().ok ? Curl().multi_strerror(c) : "libcurl could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* l, const char* s) {
  return Curl().ok ? Curl().slist_append(l, s) : nullptr;
}
void curl_slist_free_all(struct curl_slist* l) {
  if (Curl().ok) Curl().slist_free_all(l);
}

CURLU* curl_url() { return Curl().ok ? Curl().url() : nullptr; }
void curl_url_cleanup(CURLU* u) {
  if (Curl().ok) Curl().url_cleanup(u);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  // The URL functions report a missing library with this code; curl_url_strerror then gives the
  // text that says what really happened.
  return Curl().ok ? Curl().url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return Curl().ok ? Curl().url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
const char* curl_url_strerror(CURLUcode c) {
  return Curl().ok ? Curl().url_strerror(c) : "libcurl could not be loaded";
}

// Null tells the caller to go on without sharing.
CURLSH* curl_share_init() { return Curl().ok ? Curl().share_init() : nullptr; }

// Sharing a kind of data takes an int (as libcurl reads it), the lock
// functions a function pointer and the user data a pointer.
CURLSHcode(curl_share_setopt)(CURLSH* sh, CURLSHoption opt, ...) {
  if (!Curl().ok) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, opt);
  CURLSHcode rc;
  if (opt == CURLSHOPT_SHARE || opt == CURLSHOPT_UNSHARE) {
    // Read as an int, so callers cast the enum value to int to be sure of a match.
    int v = va_arg(ap, int);
    rc = Curl().share_setopt(sh, opt, v);
  } else if (opt == CURLSHOPT_LOCKFUNC || opt == CURLSHOPT_UNLOCKFUNC) {
    // The lock and unlock callbacks differ in signature, but both pass through as a generic
    // function pointer.
    void (*v)() = va_arg(ap, void (*)());
    rc = Curl().share_setopt(sh, opt, v);
  } else {
    void* v = va_arg(ap, void*);
    rc = Curl().share_setopt(sh, opt, v);
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* sh) { return Curl().ok ? Curl().share_cleanup(sh) : CURLSHE_NOT_BUILT_IN; }

}  // extern "C"
