/*
 * Runs each row of one table through both encoders and then both decoders, so the padded and the
 * unpadded form are checked in both directions against the same bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"

using namespace quillmar::core;

// The RFC 4648 vectors, plus bytes that fall on the two letters where the
// alphabets differ (62 and 63).
TEST(Base64, EncodesBothAlphabets) {
  // The row with a zero byte gives its length, as the bare literal would end at that byte and give
  // an empty string.
  struct {
    std::string bytes, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\xff", 2), "AP8=", "AP8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Std(c.bytes), c.std) << c.std;
    EXPECT_EQ(Base64URL(c.bytes), c.url) << c.url;
    auto std = DecodeBase64Std(c.std);
    ASSERT_TRUE(std) << c.std;
    EXPECT_EQ(*std, c.bytes);
    auto url = DecodeBase64URL(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(*url, c.bytes);
  }
}
