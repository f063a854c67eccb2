/*
 * Runs the file-backed keychain against a real temporary directory. One item goes through set,
 * get, replace and delete, and the test looks at the disk between calls, so file name, bytes and
 * permissions are checked apart from the keychain's own reads. The steps build on each other, so
 * their order matters.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"
#include "mcp/keychain.h"
#include "testing.h"

using namespace quillmar;
using namespace quillmar::mcp;
using mcptest::TempDir;

namespace {
// Keeps the permission bits only. A failed stat leaves the zeroed struct, so a missing path gives
// 0 and matches neither 0600 nor 0700.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  char b[3];
  for (unsigned char c : d) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}
}  // namespace

TEST(FileKeychain, OneFilePerItemByteForByte) {
  TempDir dir;
  std::string folder = dir.path + "/state/quillmar/keyring";
  // The folder exists beforehand with 0755, so the 0700 seen later has to come from the keychain.
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  auto kc = NewFileKeychain(folder);
  // The explicit length keeps the bytes from the NUL on: 14 before it, the NUL, "byte" and a space
  // make 20.
  const std::string value("  tab\tnewline\n\0byte ", 20);
  ASSERT_TRUE(kc->Set(kUserSecretsService, "qm-secret:1", value));
  std::string file = folder + "/" + Sha256Hex(std::string(kUserSecretsService) + "\nqm-secret:1");
  EXPECT_EQ(*core::ReadWholeFile(file), value);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(*kc->Get(kUserSecretsService, "qm-secret:1"), value);
  // The same account under the other service is another item.
  auto other = kc->Get(kMCPOAuthService, "qm-secret:1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrKeychainItemNotFound()));
  ASSERT_TRUE(kc->Set(kUserSecretsService, "qm-secret:1", "replaced"));
  EXPECT_EQ(*kc->Get(kUserSecretsService, "qm-secret:1"), "replaced");
  // Replacing the value reused the same file and left no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  ASSERT_TRUE(kc->Delete(kUserSecretsService, "qm-secret:1"));
  auto gone = kc->Delete(kUserSecretsService, "qm-secret:1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrKeychainItemNotFound()));
  // A read that fails otherwise is not "not found".
  std::filesystem::create_directories(folder + "/" + Sha256Hex(std::string(kUserSecretsService) + "\ndir"));
  auto broken = kc->Get(kUserSecretsService, "dir");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Is(ErrKeychainItemNotFound()));
}
