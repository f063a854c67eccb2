// The local models area's shared trimming: ASCII white space only, so that
// every caller keeps the set it has always had.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "models/util.h"

namespace models = quillmar::models;

TEST(ModelsUtil, TrimRemovesASCIIWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {" \t\n\r\v\fowner/name\f\v\r\n\t ", "owner/name"},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // NBSP is not ASCII white space
      {"\xe3\x80\x80x", "\xe3\x80\x80x"},          // nor the ideographic space
      {"\x1cx\x1f", "\x1cx\x1f"},                  // nor the ASCII separators
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models::Trim(c.in), c.want) << "in: " << c.in;
    EXPECT_EQ(models::TrimView(c.in), c.want) << "in: " << c.in;
  }
}

TEST(ModelsUtil, EnvTrim) {
  const char* name = "QUILLMAR_MODELS_UTIL_TEST_VALUE";
  unsetenv(name);
  EXPECT_EQ(models::EnvTrim(name), "");
  setenv(name, " \t value \n", 1);
  EXPECT_EQ(models::EnvTrim(name), "value");
  setenv(name, " \v ", 1);
  EXPECT_EQ(models::EnvTrim(name), "");
  unsetenv(name);
}
