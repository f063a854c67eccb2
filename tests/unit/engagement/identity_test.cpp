/*
 * Exercises a seed file kept on disk and the ids and encodings built around it. Each fixture test
 * works under its own random folder, with the seed path two levels below a root that SetUp only
 * names, so the loader has to create the parents itself. The tests compare what loadOrCreateSeed
 * returns with the bytes and permission bits it leaves behind, through a first load, a repeated
 * load, damaged content, racing threads and unusable paths. The last two tests touch no files and
 * check id derivation and the base64url codec alone.
 */
#include "engagement/identity.h"

#include "core/base64.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

using quillmar::core::Base64URL;
using quillmar::core::DecodeBase64URL;
using namespace quillmar::engagement;
namespace fs = std::filesystem;

namespace {

class EngagementIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quillmar-identity-" + randomID());
    path_ = (root_ / "state" / "helper" / "engagement.json").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned Mode(const std::string& p) {
    // Zeroed first, so a failed stat yields mode 0, which matches none of the expected modes.
    struct stat st {};
    stat(p.c_str(), &st);
    // The mask drops the file type bits and leaves the part that compares with octal values such
    // as 0600.
    return st.st_mode & 0777;
  }

  fs::path root_;
  std::string path_;
};

TEST_F(EngagementIdentity, CreatedPrivateAndStableAcrossLoads) {
  auto first = loadOrCreateSeed(path_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode((root_ / "state" / "helper").string()), 0700u);
  EXPECT_EQ(Mode((root_ / "state").string()), 0700u);

  std::string content = Read(path_);
  auto j = nlohmann::json::parse(content);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 1u);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, since the padding sign
  // is left out.
  EXPECT_EQ(j["seed"].get<std::string>().size(), 43u);
  EXPECT_EQ(content.back(), '}');  // compact, no trailing newline
  EXPECT_EQ(fs::directory_iterator(root_ / "state" / "helper")->path().filename(), "engagement.json");  // no temp left

  auto second = loadOrCreateSeed(path_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Read(path_), content);
}

TEST_F(EngagementIdentity, InvalidFileIsReplaced) {
  // Five ways to be unusable: not JSON, one byte short, the right length but padded, a seed that
  // is not text, and JSON that is not an object.
  std::vector<std::string> invalid = {
      "not json",
      nlohmann::json{{"seed", Base64URL(std::string(31, 'x'))}}.dump(),
      nlohmann::json{{"seed", Base64URL(std::string(32, 'x')) + "="}}.dump(),
      nlohmann::json{{"seed", 42}}.dump(),
      "[1,2]",
  };
  for (const auto& content : invalid) {
    SCOPED_TRACE(content);
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_) << content;
    auto seed = loadOrCreateSeed(path_);
    ASSERT_TRUE(seed) << seed.error().text();
    EXPECT_EQ(seed->size(), 32u);
    auto j = nlohmann::json::parse(Read(path_));
    // The returned seed must be the one that was saved, or the next load would give a different
    // identity.
    EXPECT_EQ(*DecodeBase64URL(j["seed"].get<std::string>()), *seed);
    EXPECT_EQ(Mode(path_), 0600u);
  }
}

TEST_F(EngagementIdentity, ConcurrentCreatorsAgreeOnOneSeed) {
  std::vector<std::string> seeds(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < seeds.size(); ++i) {
    // Each thread writes only its own element and the vector keeps its size, so no lock is needed;
    // the joins come before the reads.
    ts.emplace_back([&, i] {
      auto s = loadOrCreateSeed(path_);
      seeds[i] = s ? *s : "failed: " + s.error().text();
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& s : seeds) EXPECT_EQ(s, seeds[0]);
}

TEST_F(EngagementIdentity, UnreadableOrUncreatableIsAnError) {
  fs::create_directories(root_);
  // A plain file stands where a parent folder is needed, so the folder cannot be created.
  std::ofstream(root_ / "file") << "x";
  auto underFile = loadOrCreateSeed((root_ / "file" / "engagement.json").string());
  ASSERT_FALSE(underFile);
  EXPECT_NE(underFile.error().text().find("not a directory"), std::string::npos) << underFile.error().text();

  fs::create_directories(path_);  // a folder where the file should be
  auto isDir = loadOrCreateSeed(path_);
  ASSERT_FALSE(isDir);
}

TEST(EngagementIds, DeriveIsHMACSHA256InURLSafeBase64) {
  // RFC 4231, test case 2.
  std::string mac = derive("Jefe", "what do ya want for nothing?");
  auto raw = DecodeBase64URL(mac);
  ASSERT_TRUE(raw);
  std::string hex;
  for (unsigned char c : *raw) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(mac.size(), 43u);
  EXPECT_EQ(mac.find_first_of("+/="), std::string::npos);

  EXPECT_EQ(randomID().size(), 22u);
  std::string id = newSentryEventID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(newSentryEventID(), id);
}

TEST(EngagementIds, Base64URLRoundTripsAndRejectsOtherAlphabets) {
  // Lengths 0 to 3 cover every remainder of the 3-byte groups. The last text ends in a zero byte,
  // so its length is given explicitly.
  for (std::string s :
       {std::string(""), std::string("a"), std::string("ab"), std::string("abc"), std::string("\xff\xfe\x00", 3)}) {
    auto back = DecodeBase64URL(Base64URL(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // The bits 11111011 11111111 split into 62, 63 and 60 (the last filled up with two zeros), which
  // are "-", "_" and "8".
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  EXPECT_FALSE(DecodeBase64URL("ab+/"));
  EXPECT_FALSE(DecodeBase64URL("YQ=="));
  // Five characters leave one over after a group of four, and its 6 bits cannot make a byte.
  EXPECT_FALSE(DecodeBase64URL("abcde"));
}

}  // namespace
