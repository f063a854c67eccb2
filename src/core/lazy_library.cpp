/*
 * Opens a shared library on first use: Symbol asks Error, which runs load once, and load leaves
 * either a message in error_ or every resolved pointer in fns_.
 */
#include "core/lazy_library.h"

#include <dlfcn.h>

namespace quillmar::core {

LazyLibrary::LazyLibrary(const char* soname, const char* name, std::span<const char* const> symbols)
    : soname_(soname), name_(name), symbols_(symbols) {}

void LazyLibrary::load() {
  // The handle is kept for the life of the process: the functions handed
  // out stay callable.
  void* lib = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    error_ = std::string(name_) + " not available: " + (e ? e : std::string("cannot load ") + soname_);
    return;
  }
  // Gathered locally, so a missing symbol leaves fns_ empty rather than partly filled.
  std::vector<void*> fns;
  fns.reserve(symbols_.size());
  for (const char* sym : symbols_) {
    void* fn = ::dlsym(lib, sym);
    if (!fn) {
      error_ = std::string(name_) + " not available: " + soname_ + " has no function " + sym;
      ::dlclose(lib);
      return;
    }
    fns.push_back(fn);
  }
  fns_ = std::move(fns);
}

const std::string& LazyLibrary::Error() {
  // Concurrent first callers wait here until load returns; after that nothing writes error_ or
  // fns_, so both are read without a lock.
  std::call_once(once_, [this] { load(); });
  return error_;
}

// Loaded() must come first, because it triggers the load that fills fns_.
void* LazyLibrary::Symbol(size_t i) { return Loaded() && i < fns_.size() ? fns_[i] : nullptr; }

}  // namespace quillmar::core
