// libpsl (and the IDN and Unicode libraries it pulls in) is loaded on first
// use rather than at start: only checking an OAuth issuer needs it. The
// program is not linked against it; these definitions of the functions it
// calls load the library once and forward, or give null without it.
#include "mcp/psl_lazy.h"

#include <libpsl.h>

#include "core/lazy_library.h"

namespace {

#define LIBPSL_FUNCTIONS(X) \
  X(psl_builtin)            \
  X(psl_registrable_domain)

enum PslIndex { LIBPSL_FUNCTIONS(QUILLMAR_LAZY_INDEX) };
constexpr const char* kPslNames[] = {LIBPSL_FUNCTIONS(QUILLMAR_LAZY_NAME)};

quillmar::core::LazyLibrary& Psl() {
  static quillmar::core::LazyLibrary lib("libpsl.so.5", "libpsl", kPslNames);
  return lib;
}

}  // namespace

namespace quillmar::mcp {

const std::string& LibpslError() { return Psl().Error(); }

}  // namespace quillmar::mcp

extern "C" {

const psl_ctx_t* psl_builtin() { return quillmar::core::CallOr(QUILLMAR_LAZY_FN(Psl(), psl_builtin), nullptr); }

const char* psl_registrable_domain(const psl_ctx_t* psl, const char* domain) {
  return quillmar::core::CallOr(QUILLMAR_LAZY_FN(Psl(), psl_registrable_domain), nullptr, psl, domain);
}

}  // extern "C"
