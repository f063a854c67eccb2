#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "remote/local_ca.h"
#include "remote/netaddr.h"
#include "support/shared_file.h"

using namespace quillmar;
using namespace std::chrono_literals;
using remote::LoadOrCreateCert;
using Clock = std::chrono::system_clock;

namespace {

constexpr auto kDay = std::chrono::hours(24);

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/quillmar-ca-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(const char* name) const { return path + "/certs/" + name; }
  std::string Read(const char* name) const { return *core::ReadWholeFile(File(name)); }
};

std::string OpenSSLText(const std::string& pem) {
  char tmpl[] = "/tmp/quillmar-ca-pem-XXXXXX";
  int fd = mkstemp(tmpl);
  ::close(fd);
  std::ofstream(tmpl) << pem;
  std::string cmd = std::string("openssl x509 -noout -text -in ") + tmpl;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  std::remove(tmpl);
  return out;
}

const std::vector<std::string> kHosts = {"localhost", "127.0.0.1", "::1", "desk", "100.100.1.2"};

}  // namespace

TEST(LocalCA, FreshFilesCarryBothProfiles) {
  TempDir d;
  auto now = Clock::now();
  auto c = LoadOrCreateCert(d.path + "/certs", kHosts, now);
  ASSERT_TRUE(c) << c.error().text();
  for (const char* f : {remote::kCACertFile, remote::kCAKeyFile, remote::kLeafCertFile, remote::kLeafKeyFile}) {
    struct stat st {};
    ASSERT_EQ(stat(d.File(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  struct stat st {};
  ASSERT_EQ(stat((d.path + "/certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(c->caPEM, d.Read(remote::kCACertFile));
  EXPECT_NE(c->keyPEM.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  std::string ca = OpenSSLText(c->caPEM);
  std::string host = remote::HostName();
  std::string cn = host.empty() ? "CN = Quillmar Remote CA" : "CN = Quillmar Remote CA (" + host + ")";
  for (const std::string& want :
       {std::string("Version: 3 (0x2)"), std::string("ecdsa-with-SHA256"), std::string("ASN1 OID: prime256v1"),
        "Issuer: O = Quillmar Remote, " + cn, "Subject: O = Quillmar Remote, " + cn, std::string("CA:TRUE, pathlen:0"),
        std::string("Digital Signature, Certificate Sign")})
    EXPECT_NE(ca.find(want), std::string::npos) << want << "\n" << ca;
  EXPECT_EQ(ca.find("Extended Key Usage"), std::string::npos);
  EXPECT_EQ(ca.find("Subject Alternative Name"), std::string::npos);

  std::string leaf = OpenSSLText(c->certPEM);
  for (const std::string& want :
       {std::string("Subject: O = Quillmar Remote, CN = Quillmar Remote"), "Issuer: O = Quillmar Remote, " + cn,
        std::string("CA:FALSE"), std::string("Digital Signature, Key Encipherment"),
        std::string("TLS Web Server Authentication"),
        std::string(
            "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:desk, IP Address:100.100.1.2")})
    EXPECT_NE(leaf.find(want), std::string::npos) << want << "\n" << leaf;
}

TEST(LocalCA, ReuseAndReissue) {
  struct Case {
    const char* name;
    std::chrono::system_clock::duration later;  // second call's clock after the first
    std::vector<std::string> firstHosts, secondHosts;
    bool caReused, leafReused;
  };
  const std::vector<std::string> tailscale = {"localhost", "127.0.0.1", "::1", "desk", "100.100.1.2"};
  const std::vector<std::string> all = {"localhost", "127.0.0.1", "::1", "desk", "100.100.1.2", "10.1.2.3"};
  const Case cases[] = {
      {"same hosts", 1h, kHosts, kHosts, true, true},
      {"CA with 31 days left", 3650 * kDay - 31 * kDay, kHosts, kHosts, true, false},
      {"CA with 30 days left", 3650 * kDay - 30 * kDay, kHosts, kHosts, false, false},
      {"leaf with 24 hours left", 730 * kDay - 24h, kHosts, kHosts, true, true},
      {"leaf with 23 hours left", 730 * kDay - 23h, kHosts, kHosts, true, false},
      {"tailscale then all", 1h, tailscale, all, true, false},
      {"all then tailscale", 1h, all, tailscale, true, true},
      {"::1 as a DNS name is no IP entry", 1h, {"localhost"}, {"::1"}, true, false},
      {"mapped IPv4 equals IPv4", 1h, {"10.1.2.3"}, {"::ffff:10.1.2.3"}, true, true},
      {"case-differing DNS name", 1h, {"Desk"}, {"desk"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto t0 = Clock::now();
    auto first = LoadOrCreateCert(d.path + "/certs", c.firstHosts, t0);
    ASSERT_TRUE(first) << first.error().text();
    auto second = LoadOrCreateCert(d.path + "/certs", c.secondHosts, t0 + c.later);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->caPEM == first->caPEM, c.caReused);
    EXPECT_EQ(second->certPEM == first->certPEM, c.leafReused);
    EXPECT_EQ(second->keyPEM == first->keyPEM, c.leafReused);
    EXPECT_EQ(d.Read(remote::kLeafCertFile), second->certPEM);
    for (const auto& h : c.secondHosts) EXPECT_TRUE(remote::CertCoversHost(second->certPEM, h)) << h;
  }
}

TEST(LocalCA, BrokenKeysAreReplacedInsteadOfFailingEveryEnable) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> damage;
    bool newCA;
  };
  const Case cases[] = {
      {"CA key unparsable", [](const TempDir& d) { std::ofstream(d.File(remote::kCAKeyFile)) << "garbage"; }, true},
      {"CA key deleted", [](const TempDir& d) { std::filesystem::remove(d.File(remote::kCAKeyFile)); }, true},
      {"CA key of another CA",
       [](const TempDir& d) {
         TempDir other;
         ASSERT_TRUE(LoadOrCreateCert(other.path + "/certs", kHosts));
         std::filesystem::copy_file(other.File(remote::kCAKeyFile), d.File(remote::kCAKeyFile),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       true},
      {"CA key not ECDSA",
       [](const TempDir& d) {
         std::string cmd = "openssl genpkey -algorithm ed25519 -out " + d.File(remote::kCAKeyFile) + " 2>/dev/null";
         ASSERT_EQ(std::system(cmd.c_str()), 0);
       },
       true},
      {"leaf key unparsable", [](const TempDir& d) { std::ofstream(d.File(remote::kLeafKeyFile)) << "x"; }, false},
      {"leaf key of another leaf",
       [](const TempDir& d) {
         TempDir other;
         ASSERT_TRUE(LoadOrCreateCert(other.path + "/certs", kHosts));
         std::filesystem::copy_file(other.File(remote::kLeafKeyFile), d.File(remote::kLeafKeyFile),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto first = LoadOrCreateCert(d.path + "/certs", kHosts);
    ASSERT_TRUE(first);
    c.damage(d);
    auto second = LoadOrCreateCert(d.path + "/certs", kHosts);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->caPEM != first->caPEM, c.newCA);
    EXPECT_NE(second->certPEM, first->certPEM);
    // The pair now loads and is reused as it is.
    auto third = LoadOrCreateCert(d.path + "/certs", kHosts);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->certPEM, second->certPEM);
    EXPECT_EQ(third->caPEM, second->caPEM);
  }
}

// Two helpers enabling at once on a fresh folder: the one that waits for
// the lock finds the files the other made and serves the same CA and
// certificate, so a phone trusts both.
TEST(LocalCA, AHelperThatWaitsForTheLockUsesTheFilesTheOtherMade) {
  TempDir d, elsewhere;
  const std::string folder = d.path + "/certs";
  std::filesystem::create_directories(folder);
  core::Result<remote::ServerCertificate> got = core::Fail("not run");
  remote::ServerCertificate theirs;
  EXPECT_TRUE(testsupport::ChangeWhileAnotherHelperHoldsTheLock(
      folder + "/" + remote::kCACertFile, [&] { got = LoadOrCreateCert(folder, kHosts); },
      [&] {
        auto made = LoadOrCreateCert(elsewhere.path + "/certs", kHosts);
        ASSERT_TRUE(made) << made.error().text();
        theirs = *made;
        for (const char* f : {remote::kCACertFile, remote::kCAKeyFile, remote::kLeafCertFile, remote::kLeafKeyFile})
          ASSERT_TRUE(core::WriteFileAtomic(d.File(f), elsewhere.Read(f))) << f;
      }));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->caPEM, theirs.caPEM);
  EXPECT_EQ(got->certPEM, theirs.certPEM);
  EXPECT_EQ(got->keyPEM, theirs.keyPEM);
}

TEST(LocalCA, UnwritableFolderFails) {
  TempDir d;
  std::ofstream(d.path + "/file") << "x";
  auto r = LoadOrCreateCert(d.path + "/file/certs", kHosts);
  ASSERT_FALSE(r);
}
