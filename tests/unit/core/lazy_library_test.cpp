#include "core/lazy_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using quillmar::core::CallOr;
using quillmar::core::LazyLibrary;

namespace {

// A library that cannot be opened, or lacks one of the functions asked for,
// gives an error naming it and the reason, every time it is asked, and no
// function at all (none of those it did find).
TEST(LazyLibrary, LoadFailuresGiveAClearErrorAndNoFunction) {
  struct Case {
    const char* soname;
    std::vector<const char*> symbols;
    std::string error;
  };
  const Case cases[] = {
      {"libquillmar-missing.so.7",
       {"strlen"},
       "libmissing not available: libquillmar-missing.so.7: cannot open shared object file: No such file or "
       "directory"},
      {"libc.so.6",
       {"strlen", "quillmar_no_such_function"},
       "libmissing not available: libc.so.6 has no function quillmar_no_such_function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    LazyLibrary lib(c.soname, "libmissing", c.symbols);
    EXPECT_FALSE(lib.Loaded());
    EXPECT_EQ(lib.Error(), c.error);
    EXPECT_EQ(lib.Error(), c.error);
    for (size_t i = 0; i < c.symbols.size(); ++i) EXPECT_EQ(lib.Symbol(i), nullptr) << i;
    // A forwarder then gives its failure value without calling anything.
    EXPECT_EQ(CallOr(reinterpret_cast<decltype(&::strlen)>(lib.Symbol(0)), 99, "quill"), 99u);
  }
}

TEST(LazyLibrary, LoadedFunctionsAreCallableByIndex) {
  const char* const symbols[] = {"strlen", "strchr"};
  LazyLibrary lib("libc.so.6", "libc", symbols);
  ASSERT_TRUE(lib.Loaded()) << lib.Error();
  EXPECT_EQ(lib.Error(), "");
  auto len = reinterpret_cast<decltype(&::strlen)>(lib.Symbol(0));
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(CallOr(len, 99, "quill"), 5u);
  EXPECT_NE(lib.Symbol(1), nullptr);
  EXPECT_EQ(lib.Symbol(2), nullptr);
}

}  // namespace
