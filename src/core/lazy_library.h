#pragma once

// A shared library the program is not linked against, opened the first time
// one of its functions is called: libraries that only some requests need
// (and the libraries they pull in) then cost a start of the helper no time
// and no memory. A layer per library defines the functions the code calls
// and forwards each to the one resolved here.
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace quillmar::core {

class LazyLibrary {
 public:
  // soname is the versioned name to open ("libarchive.so.13"); name is how
  // an error names the library ("libarchive"); symbols are the functions to
  // resolve, all of which must be present. The arrays must outlive this.
  LazyLibrary(const char* soname, const char* name, std::span<const char* const> symbols);

  // Opens the library and resolves every function the first time; later
  // calls give the same outcome. Empty when loaded, else
  // "<name> not available: <reason>".
  const std::string& Error();
  bool Loaded() { return Error().empty(); }

  // The function at index i of the symbol list; null when not loaded.
  void* Symbol(size_t i);

 private:
  void load();

  const char* soname_;
  const char* name_;
  std::span<const char* const> symbols_;
  std::once_flag once_;
  std::string error_;
  std::vector<void*> fns_;
};

// Calls fn with args, or gives fail when fn is null (its library is not
// loaded): the body of a forwarding definition.
template <class R, class... P>
R CallOr(R (*fn)(P...), std::type_identity_t<R> fail, std::type_identity_t<P>... args) {
  return fn ? fn(args...) : fail;
}

}  // namespace quillmar::core

// A layer lists its functions once, as LIST(X) calling X(name) for each:
// QUILLMAR_LAZY_INDEX makes the indices (k_<name>) and QUILLMAR_LAZY_NAME
// the symbol list, in the same order. QUILLMAR_LAZY_FN(lib, name) is then
// the function as its declared type, or null when lib is not loaded.
#define QUILLMAR_LAZY_INDEX(name) k_##name,
#define QUILLMAR_LAZY_NAME(name) #name,
#define QUILLMAR_LAZY_FN(lib, name) reinterpret_cast<decltype(&name)>((lib).Symbol(k_##name))
