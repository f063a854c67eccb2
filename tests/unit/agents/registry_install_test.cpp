// Registry binary installs without archives: the checksum rule, the install
// root's key, the entry-path rule, the extraction budget, and what
// PrepareRegistryBinary answers before (or instead of) a download.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "agents/registry.h"
#include "agents/registry_install_internal.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/loopback_http.h"

using namespace quillmar::agents;
namespace nav = quillmar::nav;
namespace fs = std::filesystem;
using quillmar::core::Context;

namespace {

// Drives the helpers behind a registry binary install directly, then PrepareRegistryBinary on top
// of them, with no real archive involved. Each test that touches disk works in a temporary
// directory. The two fixtures point QUILLMAR_ACP_AGENTS_DIR at theirs before any install root is
// computed, because the root is derived from that variable, the agent name, the archive address
// and the checksum. The PrepareRegistryBinary tests also run a loopback server that answers 404,
// so its request list shows whether a download was tried.
fs::path TempDir() { return testsupport::MakeTempDir("quillmar-regbin"); }

const std::string kSum = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";

std::string Upper(std::string s) {
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(DecodeSHA256, Table) {
  struct Case {
    std::string in;
    bool ok;
    bool present;
    std::string err;
  };
  // One digit short, so only the length is wrong; nonHex keeps 64 characters, so only the digit
  // check can refuse it.
  std::string bad63 = kSum.substr(1);
  std::string nonHex = "g" + kSum.substr(1);
  // Blank input is accepted as "no checksum" rather than refused. Surrounding whitespace is
  // trimmed, and the error quotes the trimmed text. Whitespace inside is not removed: the last
  // case swaps character 32 for a space, keeping the length at 64, and still fails.
  Case cases[] = {
      {"", true, false, ""},
      {" \t\n", true, false, ""},
      {kSum, true, true, ""},
      {"  " + Upper(kSum) + "\n", true, true, ""},
      {bad63, false, false, "invalid ACP binary SHA-256 checksum \"" + bad63 + "\""},
      {kSum + "0", false, false, "invalid ACP binary SHA-256 checksum \"" + kSum + "0\""},
      {" " + nonHex + " ", false, false, "invalid ACP binary SHA-256 checksum \"" + nonHex + "\""},
      {kSum.substr(0, 32) + " " + kSum.substr(33), false, false, ""},
  };
  for (const auto& c : cases) {
    // Two layers: the outer result says whether the text was acceptable, the inner optional
    // whether it held a checksum at all.
    auto got = nav::DecodeSHA256(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!c.ok) {
      // An empty err means only the refusal is checked, not its wording.
      if (!c.err.empty()) {
        EXPECT_EQ(got.error().text(), c.err);
      }
      continue;
    }
    ASSERT_EQ(got->has_value(), c.present) << c.in;
    if (c.present) {
      // The first and last bytes pin the order: the leading "8f" lands at index 0 and the trailing
      // "a4" at index 31.
      EXPECT_EQ((**got)[0], 0x8f);
      EXPECT_EQ((**got)[31], 0xa4);
    }
  }
}

class InstallRootKey : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    env_.Set("QUILLMAR_ACP_AGENTS_DIR", dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Uses EXPECT because ASSERT macros need a function returning void; a failure is recorded and an
  // empty string returned.
  std::string Root(const std::string& name, const std::string& url, const std::string& sum) {
    auto r = nav::BinaryInstallRoot(name, url, sum);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : "";
  }

  fs::path dir_;
  testsupport::EnvGuard env_;
};

TEST_F(InstallRootKey, KeyBytes) {
  const std::string url = "https://example.com/agent.tar.gz";
  std::string base = Root("agent", url, kSum);
  // The layout is agents directory, then agent name, then a 16-character key.
  EXPECT_EQ(fs::path(base).parent_path(), dir_ / "agent");
  EXPECT_EQ(fs::path(base).filename().string().size(), 16u);

  struct Case {
    const char* what;
    std::string name, url, sum;
    bool same;
  };
  // The checksum is normalized before it enters the key, so case and padding don't matter, while
  // leaving it out gives a different root. The address is used byte for byte: one trailing space
  // is enough to change the root.
  Case cases[] = {
      {"upper case with spaces", "agent", url, " " + Upper(kSum) + "\t", true},
      {"no checksum", "agent", url, "", false},
      {"another name", "agent2", url, kSum, false},
      {"the address as configured, untrimmed", "agent", url + " ", kSum, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Root(c.name, c.url, c.sum) == base, c.same) << c.what;

  auto bad = nav::BinaryInstallRoot("agent", url, "abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid ACP binary SHA-256 checksum \"abc\"");
}

// The check works on the path text alone; /d/stage is never created here.
TEST(SafeExtractPath, Table) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  // A leading slash does not make a name absolute; it is joined under the root. What counts is
  // where the name ends up: "a/../../x" steps back over "a" and then out. "../stage2/x" resolves
  // to /d/stage2/x, which shares the text prefix "/d/stage" and would slip past a plain prefix
  // comparison.
  Case cases[] = {
      {"bin/agent", "/d/stage/bin/agent"},
      {"bin/../agent", "/d/stage/agent"},
      {"./a/./b", "/d/stage/a/b"},
      {".", "/d/stage"},
      {"/etc/passwd", "/d/stage/etc/passwd"},
      {"/../x", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"..", ""},
      {"../stage2/x", ""},
  };
  for (const auto& c : cases) {
    auto got = safeExtractPath("/d/stage", c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), "archive entry escapes install directory: " + c.name);
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ExtractBudget, FileCountAtTheLimitPassesOneMoreFails) {
  extractBudget budget{BinaryInstallLimits{}};
  for (int i = 0; i < 50000; ++i) ASSERT_TRUE(budget.addFile()) << i;
  auto over = budget.addFile();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "ACP binary archive contains more than 50000 files");
}

TEST(ExtractBudget, BytesAreTakenAsCopiedAndALongerPieceIsRefusedWhole) {
  fs::path dir = TempDir();
  std::string path = (dir / "out").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);

  BinaryInstallLimits limits;
  // A fresh budget for each call, so both sides of the boundary are measured against the full
  // default limit.
  EXPECT_TRUE(extractBudget{limits}.fits(limits.extractBytes));
  auto tooBig = extractBudget{limits}.fits(limits.extractBytes + 1);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "ACP binary archive expands beyond limit of 2147483648 bytes");
  EXPECT_TRUE(tooBig.error().Is(ErrArchiveExpandsBeyondLimit()));

  limits.extractBytes = 10;
  extractBudget budget{limits};
  // Pieces of 4 bytes: two fit (8 left 2), the third is refused whole.
  int reads = 0;
  // Never reports the end of input, so the copy can stop only when the budget refuses a piece.
  auto fourBytes = [&](char* buf, size_t) -> quillmar::core::Result<size_t> {
    ++reads;
    std::memcpy(buf, "abcd", 4);
    return size_t{4};
  };
  auto st = budget.copy(fd, path, fourBytes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ACP binary archive expands beyond limit of 10 bytes");
  EXPECT_TRUE(st.error().Is(ErrArchiveExpandsBeyondLimit()));
  // A piece's length is known only after reading it, so the refused third piece still costs a
  // read.
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(fs::file_size(path), 8u);
  // The refused piece takes nothing from the budget: 10 - 4 - 4 = 2.
  EXPECT_EQ(budget.bytesLeft(), 2);
  // fits only asks and takes nothing, so the request for 2 below still passes, exactly at the
  // limit.
  EXPECT_FALSE(budget.fits(3));
  EXPECT_TRUE(budget.fits(2));
  ::close(fd);
  fs::remove_all(dir);
}

// PrepareRegistryBinary's answers that come before any download, and those
// about an install root that is already there.
class PrepareWithoutDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    env_.Set("QUILLMAR_ACP_AGENTS_DIR", dir_.string());
    // The map in Binary() is keyed by this, so its entry is the one selected on the running
    // platform.
    target_ = *nav::RunningBinaryTarget();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::map<std::string, AgentServerBinaryDistribution> Binary(const std::string& cmd, const std::string& sum = kSum) {
    return {
        {target_,
         {.archive = server_.URL("/agent.tar.gz"), .sha256 = sum, .cmd = cmd, .args = {"--acp"}, .env = {{"A", "1"}}}}};
  }
  // Makes the install root of Binary() with the file bin/agent.
  fs::path MakeRoot() {
    // Name, address and checksum must equal those the tests pass through Binary(); a change to one
    // of them would key a different directory and the root would look absent.
    fs::path root = *nav::BinaryInstallRoot("agent", server_.URL("/agent.tar.gz"), kSum);
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "agent") << "#!/bin/sh\n";
    return root;
  }

  fs::path dir_;
  testsupport::EnvGuard env_;
  std::string target_;
  testsupport::LoopbackHTTP server_{[](const testsupport::RawRequest&) { return testsupport::Response(404, ""); }};
};

TEST_F(PrepareWithoutDownload, PlainFailures) {
  struct Case {
    const char* what;
    std::map<std::string, AgentServerBinaryDistribution> binary;
    std::string err;
  };
  Case cases[] = {
      {"no build for this platform",
       {{"windows-x86_64", {.archive = "https://x/a.zip", .cmd = "a.exe"}}},
       "ACP agent server \"agent\" has no binary for " + target_},
      {"no archive",
       {{target_, {.cmd = "bin/agent"}}},
       "ACP agent server \"agent\" binary for " + target_ + " is incomplete"},
      {"no command",
       {{target_, {.archive = "https://x/a.zip"}}},
       "ACP agent server \"agent\" binary for " + target_ + " is incomplete"},
      {"invalid checksum", Binary("bin/agent", "1234"), "invalid ACP binary SHA-256 checksum \"1234\""},
  };
  for (const auto& c : cases) {
    auto got = PrepareRegistryBinary(Context::Background(), "agent", c.binary);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.err) << c.what;
    // These failures must stay distinguishable from ErrAgentInstall.
    EXPECT_FALSE(got.error().Is(ErrAgentInstall())) << c.what;
  }
  EXPECT_EQ(target_, "linux-x86_64");
  EXPECT_TRUE(server_.Requests().empty());
  // A failed call leaves no directory behind either.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(PrepareWithoutDownload, PresentRootIsUsedAsItIs) {
  fs::path root = MakeRoot();
  struct Case {
    std::string cmd;
    std::string program;  // empty: fails with err
    std::string err;
  };
  // The command follows the same rules as an archive entry name: dot segments are resolved and a
  // leading slash stays under the root. "bin/../../../x" returns to the root after two segments,
  // then climbs out.
  Case cases[] = {
      {"bin/agent", (root / "bin/agent").string(), ""},
      {"bin/../bin/./agent", (root / "bin/agent").string(), ""},
      {"/bin/agent", (root / "bin/agent").string(), ""},
      {"../x", "", "ACP agent server \"agent\" binary command escapes install directory"},
      {"bin/../../../x", "", "ACP agent server \"agent\" binary command escapes install directory"},
      {"bin/missing", "",
       "ACP agent server \"agent\" binary command unavailable: stat " + (root / "bin/missing").string() +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = PrepareRegistryBinary(Context::Background(), "agent", Binary(c.cmd));
    if (c.program.empty()) {
      ASSERT_FALSE(got) << c.cmd;
      EXPECT_EQ(got.error().text(), c.err);
      EXPECT_FALSE(got.error().Is(ErrAgentInstall()));
    } else {
      // The streamed error text is evaluated only when the assertion fails, so error() is not
      // called on a success.
      ASSERT_TRUE(got) << c.cmd << ": " << got.error().text();
      EXPECT_EQ(got->program, c.program);
      EXPECT_EQ(got->args, std::vector<std::string>{"--acp"});
      EXPECT_EQ(got->env, (std::map<std::string, std::string>{{"A", "1"}}));
    }
  }
  // Nothing is fetched for a root that exists, even one without its command.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(PrepareWithoutDownload, ACommandAtTheRootItselfIsInside) {
  // "bin/.." resolves to the root: inside, and it exists.
  MakeRoot();
  auto got = PrepareRegistryBinary(Context::Background(), "agent", Binary("bin/.."));
  ASSERT_TRUE(got) << got.error().text();
  // The program is the resolved path, equal to the root with no "bin/.." left in it. Existence is
  // enough here, even though the root is a directory.
  EXPECT_EQ(got->program, *nav::BinaryInstallRoot("agent", server_.URL("/agent.tar.gz"), kSum));
}

}  // namespace
