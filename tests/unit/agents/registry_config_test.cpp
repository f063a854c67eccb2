// Registry agent configurations: folder names and the address rules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "agents/registry.h"
#include "core/digest.h"
#include "support/capture.h"

using namespace quillmar::agents;
namespace core = quillmar::core;

namespace {

std::string ErrText(const core::Status& s) { return s ? "" : s.error().text(); }

TEST(RegistryNames, SafePathPart) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"quillmar", "quillmar"}, {"a/b:c", "a_b_c"}, {"a\\b", "a_b"}, {"..", "_"},
      {"../x", ".._x"},         {"...", "..."},     {"/", "_"},      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SafePathPart(c.in), c.want) << c.in;
}

TEST(RegistryNames, InstallRootKeyBytes) {
  testsupport::EnvGuard env;
  env.Set("QUILLMAR_ACP_AGENTS_DIR", "/agents");
  const std::string sum(64, 'a');
  auto keyOf = [](const std::string& bytes) { return core::Sha256Hex(bytes).substr(0, 16); };
  struct {
    const char* name;
    std::string agent, archive, sha256, want;
  } cases[] = {
      {"no checksum: the URL alone", "a", "https://x/a.tgz", "", "/agents/a/" + keyOf("https://x/a.tgz")},
      {"a blank checksum is none", "a", "https://x/a.tgz", " \t", "/agents/a/" + keyOf("https://x/a.tgz")},
      {"the checksum after a NUL, trimmed and lower-cased", "a", "https://x/a.tgz", " " + std::string(64, 'A') + "\n",
       "/agents/a/" + keyOf(std::string("https://x/a.tgz") + '\0' + "sha256:" + sum)},
      {"the URL is not trimmed", "a", " https://x/a.tgz", "", "/agents/a/" + keyOf(" https://x/a.tgz")},
      {"the name is one folder", "a/b:c", "u", "", "/agents/a_b_c/" + keyOf("u")},
  };
  for (const auto& c : cases) {
    auto root = BinaryInstallRoot(c.agent, c.archive, c.sha256);
    ASSERT_TRUE(root) << c.name << ": " << root.error().text();
    EXPECT_EQ(*root, c.want) << c.name;
  }
  EXPECT_NE(*BinaryInstallRoot("a", "u", ""), *BinaryInstallRoot("b", "u", ""));
  EXPECT_NE(*BinaryInstallRoot("a", "u", ""), *BinaryInstallRoot("a", "u", sum));
}

TEST(RegistryAddress, LoopbackHosts) {
  struct {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},        {"LOCALHOST", false},      {"localhost.", false},
      {"127.0.0.1", true},        {"127.255.255.254", true}, {"128.0.0.1", false},
      {"10.0.0.1", false},        {"0.0.0.0", false},        {"127.1", false},
      {"::1", true},              {"0:0:0:0:0:0:0:1", true}, {"::2", false},
      {"::", false},              {"::ffff:127.0.0.1", true}, {"::ffff:7f00:5", true},
      {"::ffff:10.0.0.1", false}, {"::127.0.0.1", false},    {"127.0.0.1.example.com", false},
      {"example.com", false},     {"", false},               {"[::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

TEST(RegistryAddress, Schemes) {
  struct {
    const char *url, *want;  // want: "" accepted, else the error text (a prefix when it ends in "...")
  } cases[] = {
      {"https://cdn.example.com/registry/v1/latest/registry.json", ""},
      {"HTTPS://cdn.example.com/r.json", ""},
      {"http://127.0.0.1:8080/r.json", ""},
      {"http://127.9.9.9/r.json", ""},
      {"http://localhost/r.json", ""},
      {"http://[::1]:9/r.json", ""},
      {"http://[::ffff:127.0.0.1]/r.json", ""},
      {"http://example.com/registry.json", "ACP registry URL must use https: http://example.com/registry.json"},
      {"http://10.0.0.1:80/r.json", "ACP registry URL must use https: http://10.0.0.1:80/r.json"},
      {"http://user:secret@example.com/r.json", "ACP registry URL must use https: http://example.com/r.json"},
      {"ftp://example.com/r.json", "unsupported ACP registry URL scheme \"ftp\""},
      {"FTP://example.com/r.json", "unsupported ACP registry URL scheme \"ftp\""},
      {"foo+bar://example.com/r.json", "unsupported ACP registry URL scheme \"foo+bar\""},
      {"example.com/registry.json", "unsupported ACP registry URL scheme \"\""},
      {"/registry.json", "unsupported ACP registry URL scheme \"\""},
      {"", "unsupported ACP registry URL scheme \"\""},
      {"https://[::1/r.json", "invalid ACP registry URL: ..."},
      {"://example.com/r.json", "invalid ACP registry URL: ..."},
  };
  for (const auto& c : cases) {
    std::string got = ErrText(CheckRegistryURLString(c.url));
    std::string want = c.want;
    if (want.size() > 3 && want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << c.url << ": " << got;
    } else {
      EXPECT_EQ(got, want) << c.url;
    }
  }
}

}  // namespace
