// Registry binary installs end to end inside the process: archives built
// here (libarchive's writer for tar, libzip for zip) are served from
// loopback, downloaded, checked and unpacked into a private agents folder.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agents/registry.h"
#include "agents/registry_install_internal.h"
#include "core/digest.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/loopback_http.h"

using namespace quillmar::agents;
namespace nav = quillmar::nav;
namespace fs = std::filesystem;
using quillmar::core::Context;

namespace {

// The folder is not removed automatically: the fixture deletes its own in TearDown, and MakeZip
// and the ExtractArchive tests delete theirs by hand.
fs::path TempDir() { return testsupport::MakeTempDir("quillmar-regbin"); }

// ---- archives ----

struct TarEntry {
  std::string name{};
  // Together with perm, the defaults describe a plain 0644 file, so a test spells out only what is
  // special about an entry.
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string content{};
  std::string link{};  // symbolic link target, or the entry a hard link names
  bool hardlink = false;
};

// Builds the whole archive in memory: libarchive hands each finished block to the write callback,
// which appends it to out. The filter picks the compression, for instance ARCHIVE_FILTER_GZIP or
// ARCHIVE_FILTER_BZIP2.
std::string MakeTar(const std::vector<TarEntry>& entries, int filter) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter(a, filter);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no zero padding after the compressed stream
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        // data is the address of out passed to archive_write_open, so out has to outlive the
        // writer. The callback reports all n bytes as taken; a smaller count would mean a short
        // write to libarchive.
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    // The hard link test comes first because such an entry keeps the default type AE_IFREG and is
    // told apart only by the flag.
    if (e.hardlink) archive_entry_set_hardlink(entry, e.link.c_str());
    else if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // The header goes out before the data, so the size must be known here. Only a regular file
    // carries its content length; folders, devices and both kinds of link declare zero.
    archive_entry_set_size(entry, e.type == AE_IFREG && !e.hardlink ? static_cast<la_int64_t>(e.content.size()) : 0);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the end-of-archive blocks and the compressor's tail into out, so out is
  // complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string TarGz(const std::vector<TarEntry>& entries) { return MakeTar(entries, ARCHIVE_FILTER_GZIP); }

struct ZipEntry {
  std::string name{};
  std::string content{};
  zip_uint8_t opsys = ZIP_OPSYS_UNIX;
  // For Unix entries the upper 16 bits hold the file mode: S_IFREG | 0644 is 0x81A4, which gives
  // 0x81A40000 after the shift.
  zip_uint32_t attrs = (S_IFREG | 0644u) << 16;
};

// libzip writes to a path here, so the archive is made in a folder of its own, read back as bytes
// and the folder removed. That keeps it out of what Leftovers later counts.
std::string MakeZip(const std::vector<ZipEntry>& entries) {
  fs::path dir = TempDir();
  std::string path = (dir / "a.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& e : entries) {
    // The final 0 leaves ownership of the buffer with the caller. libzip reads the content only in
    // zip_close, so entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    // Stored, so that tests can find and change the content bytes.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    EXPECT_GE(idx, 0) << e.name;
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, e.opsys, e.attrs);
  }
  // All entries are actually written here, so the file can be read back only after this succeeds.
  EXPECT_EQ(zip_close(za), 0);
  std::string bytes = testsupport::Slurp(path);
  fs::remove_all(dir);
  return bytes;
}

// Sets the compression method of every entry (local and central headers).
std::string WithMethod(std::string zip, uint16_t method) {
  // Overwrites the 16-bit method field that lies offset bytes after each occurrence of sig. The
  // search covers content bytes too, so a stored file that contained a header signature would be
  // damaged.
  auto patch = [&](const std::string& sig, size_t offset) {
    for (size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 1)) {
      // Zip numbers are little-endian, low byte first: method 6 is written as 06 00.
      zip[at + offset] = static_cast<char>(method & 0xff);
      zip[at + offset + 1] = static_cast<char>(method >> 8);
    }
  };
  // The method sits 8 bytes into a local header but 10 into a central one, which has an extra
  // version field. Both are changed so that the two headers of an entry agree.
  patch(std::string("PK\x03\x04", 4), 8);
  patch(std::string("PK\x01\x02", 4), 10);
  return zip;
}

// Changes the first occurrence only and records a test failure if there is none. In a zip, to must
// be as long as from, or the stored sizes and offsets would no longer fit.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// ---- the install fixture ----

// Serves path -> raw HTTP answer; unknown paths get 404, and kHold holds
// the connection open without an answer.
class ArchiveServer {
 public:
  // Compared by content with the registered answer, so a test registers it through ServeRaw; Serve
  // would wrap it in a 200 response.
  static constexpr const char* kHold = "hold";

  ArchiveServer()
      : http_([this](const testsupport::RawRequest& r) -> std::optional<std::string> {
          // The query is dropped before the lookup, so a request for /agent.zip?v=1 finds the
          // answer registered under /agent.zip. Without a '?', substr takes the whole target.
          std::string path = r.target.substr(0, r.target.find('?'));
          std::function<void()> before;
          std::string answer;
          {
            // The answer and the hook are copied out under the lock, and the hook runs after it is
            // released. A slow hook therefore does not block Serve, ServeRaw or BeforeAnswer in
            // other threads.
            std::lock_guard lk(mu_);
            auto it = answers_.find(path);
            // An unregistered path returns here, before the hook is picked up, so a 404 is sent
            // without running it.
            if (it == answers_.end()) return testsupport::Response(404, "");
            answer = it->second;
            before = before_;
          }
          if (before) before();
          if (answer == kHold) return std::nullopt;
          return answer;
        }) {}

  std::string URL(const std::string& path) { return http_.URL(path); }
  std::string Serve(const std::string& path, const std::string& body) {
    return ServeRaw(path, testsupport::Response(200, body));
  }
  // Registering a path again replaces its earlier answer. The returned URL can be handed straight
  // to Install.
  std::string ServeRaw(const std::string& path, const std::string& raw) {
    std::lock_guard lk(mu_);
    answers_[path] = raw;
    return http_.URL(path);
  }
  // Runs fn before each answer is sent.
  void BeforeAnswer(std::function<void()> fn) {
    // The hook stays in place for later requests until another call replaces it.
    std::lock_guard lk(mu_);
    before_ = std::move(fn);
  }
  size_t Requests() { return http_.Requests().size(); }
  bool WaitRequests(size_t n) { return http_.WaitRequests(n); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::function<void()> before_;
  // Declared last so that the mutex, the answers and the hook exist before the server can call the
  // handler, and are destroyed only after the server is gone.
  testsupport::LoopbackHTTP http_;
};

class RegistryInstall : public ::testing::Test {
 protected:
  // Points the installer at private folders through the environment, so this has to run before any
  // Install. Only tmp is created; the agents folder is left for the installer to make.
  void SetUp() override {
    dir_ = TempDir();
    agents_ = dir_ / "agents";
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    env_.Set("QUILLMAR_ACP_AGENTS_DIR", agents_.string());
    env_.Set("TMPDIR", tmp_.string());
    // The expected modes in these tests assume this mask: a folder made with 0777 becomes 0755.
    // The mask belongs to the whole process, so the old one is kept for TearDown.
    oldMask_ = ::umask(022);
    // Binary files its one distribution under this key, so the installer finds a build for the
    // machine running the test.
    target_ = *nav::RunningBinaryTarget();
  }
  void TearDown() override {
    ::umask(oldMask_);
    // agents_ and tmp_ both lie under dir_, so this removes them as well.
    fs::remove_all(dir_);
  }

  std::map<std::string, AgentServerBinaryDistribution> Binary(const std::string& url, const std::string& sum,
                                                              const std::string& cmd = "bin/agent") {
    return {{target_, {.archive = url, .sha256 = sum, .cmd = cmd, .args = {"--acp"}}}};
  }
  // Runs one install with a background context, which is never canceled. A test of cancellation
  // has to call PrepareRegistryBinary with its own context instead.
  quillmar::core::Result<PreparedBinary> Install(const std::string& url, const std::string& sum,
                                                 const BinaryInstallLimits& limits = {},
                                                 const std::string& cmd = "bin/agent") {
    return PrepareRegistryBinaryWithLimits(Context::Background(), "agent", Binary(url, sum, cmd), limits);
  }
  // The folder an install is expected to end up in. It is worked out from the URL and the
  // checksum, so tests can name it before or without installing.
  fs::path Root(const std::string& url, const std::string& sum) { return *nav::BinaryInstallRoot("agent", url, sum); }
  // Everything in the agent's folder and the temporary folder.
  std::vector<std::string> Leftovers() {
    // Lists names one level deep, in whatever order the file system gives them. After a success
    // the only name expected is the root's; after a failure there should be none, which shows that
    // downloads and staging folders were removed.
    std::vector<std::string> out;
    for (const fs::path& d : {agents_ / "agent", tmp_}) {
      if (!fs::exists(d)) continue;
      for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    }
    return out;
  }

  fs::path dir_, agents_, tmp_;
  mode_t oldMask_ = 0;
  std::string target_;
  testsupport::EnvGuard env_;
  ArchiveServer server_;
};

std::string Sha(const std::string& body) { return quillmar::core::Sha256Hex(body); }

TEST_F(RegistryInstall, TarBuildsUnpackWithoutLinksOrDevices) {
  // The modes are chosen to show what survives: setuid 04755 must come out as 0755, bin keeps its
  // explicit 0750, and share, which has no entry of its own, must get 0755. The links and devices
  // must be skipped without failing the install.
  std::vector<TarEntry> entries = {
      {.name = "bin/", .type = AE_IFDIR, .perm = 0750},
      {.name = "bin/agent", .perm = 04755, .content = "#!/bin/sh\necho agent\n"},
      {.name = "share/doc.txt", .content = "doc"},
      {.name = "bin/link", .type = AE_IFLNK, .perm = 0777, .link = "agent"},
      {.name = "bin/escape", .type = AE_IFLNK, .perm = 0777, .link = "/etc/passwd"},
      {.name = "bin/hard", .link = "bin/agent", .hardlink = true},
      {.name = "bin/fifo", .type = AE_IFIFO},
      {.name = "bin/tty", .type = AE_IFCHR},
  };
  struct Case {
    const char* path;
    std::string body;
  };
  Case cases[] = {
      {"/agent.tar.gz", MakeTar(entries, ARCHIVE_FILTER_GZIP)},
      {"/agent.tgz", MakeTar(entries, ARCHIVE_FILTER_GZIP)},
      {"/agent.tar.bz2", MakeTar(entries, ARCHIVE_FILTER_BZIP2)},
      {"/agent.tbz2", MakeTar(entries, ARCHIVE_FILTER_BZIP2)},
  };
  for (const auto& c : cases) {
    std::string url = server_.Serve(c.path, c.body);
    // The checksum is passed with blanks around it while Root below gets the bare one. The paths
    // must still match, so padding may change neither the check nor the root.
    auto got = Install(url, " " + Sha(c.body) + " ");
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    fs::path root = Root(url, Sha(c.body));
    EXPECT_EQ(got->program, (root / "bin/agent").string());
    EXPECT_EQ(got->args, std::vector<std::string>{"--acp"});
    EXPECT_EQ(testsupport::Slurp(root / "bin/agent"), "#!/bin/sh\necho agent\n");
    EXPECT_EQ(fs::status(root / "bin/agent").permissions(), fs::perms(0755)) << c.path;
    EXPECT_EQ(fs::status(root / "bin").permissions(), fs::perms(0750)) << c.path;
    EXPECT_EQ(fs::status(root / "share").permissions(), fs::perms(0755)) << c.path;
    EXPECT_EQ(testsupport::Slurp(root / "share/doc.txt"), "doc");
    // symlink_status looks at the link itself. A plain exists would follow it and miss a link
    // whose target is absent.
    for (const char* skipped : {"bin/link", "bin/escape", "bin/hard", "bin/fifo", "bin/tty"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / skipped))) << c.path << " " << skipped;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{root.filename().string()}) << c.path;
    // Clears the installed root so that Leftovers in the next round can list only that round's
    // own.
    fs::remove_all(agents_);
  }
}

TEST_F(RegistryInstall, ZipModesAndLinks) {
  struct Case {
    const char* name;
    zip_uint8_t opsys;
    zip_uint32_t attrs;
    bool dir;
    fs::perms want;
  };
  // Unix modes lose the special bits and then the umask: 03775 becomes 0775, and without 022 it is
  // 0755. The link entry must land as an ordinary file holding its target text. For DOS-like
  // systems 0x20 gives 0644 and 0x21 gives 0444, and for the other system the attributes are
  // ignored and the mode is 0.
  Case cases[] = {
      {"unix", ZIP_OPSYS_UNIX, (S_IFREG | 0750u) << 16, false, fs::perms(0750)},
      {"setuid", ZIP_OPSYS_UNIX, (S_IFREG | 04755u) << 16, false, fs::perms(0755)},
      {"setgid-sticky", ZIP_OPSYS_OS_X, (S_IFREG | 03775u) << 16, false, fs::perms(0755)},
      {"link", ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16, false, fs::perms(0755)},
      {"dos", ZIP_OPSYS_DOS, 0x20, false, fs::perms(0644)},
      {"dos-readonly", ZIP_OPSYS_DOS, 0x21, false, fs::perms(0444)},
      {"ntfs", ZIP_OPSYS_WINDOWS_NTFS, 0x20, false, fs::perms(0644)},
      {"vfat-readonly", ZIP_OPSYS_VFAT, 0x01, false, fs::perms(0444)},
      {"other-system", ZIP_OPSYS_OS_2, 0xffffffffu, false, fs::perms(0)},
      {"dos-dir/", ZIP_OPSYS_DOS, 0x10, true, fs::perms(0755)},
      {"unix-dir", ZIP_OPSYS_UNIX, (S_IFDIR | 0700u) << 16, true, fs::perms(0700)},
  };
  // bin/agent is the command that Install asks for by default; the table's entries follow it in
  // the same archive.
  std::vector<ZipEntry> entries = {{.name = "bin/agent", .content = "agent"}};
  // All added as files: a folder is told by its attributes or its name.
  for (const auto& c : cases)
    entries.push_back({.name = c.name, .content = c.dir ? "" : "target", .opsys = c.opsys, .attrs = c.attrs});
  std::string body = MakeZip(entries);
  std::string url = server_.Serve("/agent.zip", body);

  auto got = Install(url, Sha(body));
  ASSERT_TRUE(got) << got.error().text();
  fs::path root = Root(url, Sha(body));
  for (const auto& c : cases) {
    fs::path p = root / c.name;
    // The link is not followed, so the type and mode checked are those of the entry itself.
    auto st = fs::symlink_status(p);
    ASSERT_TRUE(fs::exists(st)) << c.name;
    EXPECT_EQ(fs::is_directory(st), c.dir) << c.name;
    EXPECT_EQ(st.permissions(), c.want) << c.name;
    // Folders have no content to compare, and a file of mode 0 cannot be opened for reading by an
    // ordinary user.
    if (!c.dir && c.want != fs::perms(0)) {
      EXPECT_EQ(testsupport::Slurp(p), "target") << c.name;
    }
  }
  EXPECT_EQ(Leftovers(), std::vector<std::string>{root.filename().string()});
}

TEST_F(RegistryInstall, BodyUpToTheLimitWithoutALengthPasses) {
  std::string body = TarGz({{.name = "bin/agent", .content = "agent"}});
  // With no Content-Length the body ends when the connection closes, so the size limit can only be
  // applied while reading.
  std::string raw = "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + body;
  std::string url = server_.ServeRaw("/agent.tar.gz", raw);
  BinaryInstallLimits limits;
  // The limit is inclusive: a body of exactly this many bytes passes. The failure table below has
  // the counterpart, with the limit one byte smaller.
  limits.archiveBytes = static_cast<int64_t>(body.size());
  auto got = Install(url, Sha(body), limits);
  ASSERT_TRUE(got) << got.error().text();
}

TEST_F(RegistryInstall, MissingChecksumWarnsAndInstallsElsewhere) {
  testsupport::LogCapture logs(quillmar::core::log::Level::Warn);
  const char* warning = "acpproxy: ACP registry published no SHA-256 for binary; downloading unverified";
  std::string body = TarGz({{.name = "bin/agent", .content = "agent"}});
  std::string url = server_.Serve("/agent.tar.gz", body);
  // An empty checksum is accepted, but the install must log exactly one warning naming the
  // archive.
  auto unverified = Install(url, "");
  ASSERT_TRUE(unverified) << unverified.error().text();
  auto warned = logs.WithMessage(warning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("archive=" + url), std::string::npos) << warned[0];

  // The same archive with a checksum must not reuse the unverified tree: the program path differs,
  // the server sees a second request, and no further warning is logged.
  auto verified = Install(url, Sha(body));
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_NE(unverified->program, verified->program);
  EXPECT_EQ(server_.Requests(), 2u);
  EXPECT_EQ(logs.WithMessage(warning).size(), 1u);
}

// Runs a table of broken or forbidden downloads. Each one must give the exact error text, the
// AgentInstallError kind, no root, and nothing in the agent's folder or the temporary one.
TEST_F(RegistryInstall, FailuresLeaveNothingBehind) {
  testsupport::LogCapture quiet(quillmar::core::log::Level::Warn);
  std::string good = TarGz({{.name = "bin/agent", .content = "agent"}});
  // Content that does not compress, so that half the archive ends inside it.
  std::string noise;
  // A linear congruential generator with a fixed seed, so the bytes are the same in every run.
  // uint32_t wraps by definition, and the top byte is used because the low bits repeat quickly.
  // The first step gives 1103527590, whose top byte is 65.
  for (uint32_t x = 1; noise.size() < 300000;) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 24));
  }
  std::string noisy = TarGz({{.name = "bin/agent", .content = "agent"}, {.name = "data", .content = noise}});
  std::string goodZip = MakeZip({{.name = "bin/agent", .content = "hello agent"}});
  // The header declares 600 MiB but only a few bytes follow, so the expected error has to come
  // from the declared length and not from counting what arrives.
  std::string lengthy = "HTTP/1.1 200 X\r\nContent-Length: 629145600\r\nConnection: close\r\n\r\npartial";
  BinaryInstallLimits tight;
  tight.archiveBytes = static_cast<int64_t>(good.size()) - 1;
  BinaryInstallLimits fewFiles;
  fewFiles.extractFiles = 2;
  BinaryInstallLimits fewBytes;
  // The archive used with this limit unpacks to 5 + 4 = 9 bytes, one more than allowed.
  fewBytes.extractBytes = 8;
  BinaryInstallLimits quick;
  // Paired with the held answer, which never comes, so the download can end only through this
  // timeout.
  quick.downloadTimeout = std::chrono::milliseconds(300);
  std::string toPlainHTTP =
      "HTTP/1.1 302 X\r\nLocation: http://example.invalid/agent.tar.gz\r\nContent-Length: 0\r\n\r\n";

  struct Case {
    const char* what;
    // Either a path on the loopback server or a full URL, which is then used as it stands.
    std::string path;
    std::string raw;  // the whole answer
    std::string sum;  // "body": the body's own digest
    BinaryInstallLimits limits;
    // Two placeholders are filled in by the loop: a text ending in a blank gets the URL appended,
    // and "URL" in quotes is replaced by the URL.
    std::string err;  // the cause, after the AgentInstallError's prefix
    // Tells whether the server must see a request. A forbidden scheme or host is refused before
    // anything is sent, while an unsupported archive type is noticed only after the download.
    bool fetched;
  };
  // Given in capitals while the expected message shows 'a', so the checksum must be turned to
  // lower case before it is reported.
  std::string wrongSum(64, 'A');
  // Cases about unpacking need a matching or an empty checksum, or they would stop at the
  // mismatch. The skipped-link case shows that names are checked before the entry type matters. An
  // empty raw answer is left unregistered, which is how the not-found case gets its 404.
  Case cases[] = {
      {"entry leaving the root",
       "/evil.tar.gz",
       testsupport::Response(200,
                             TarGz({{.name = "bin/agent", .content = "agent"}, {.name = "../evil", .content = "x"}})),
       "body",
       {},
       "archive entry escapes install directory: ../evil",
       true},
      {"link leaving the root, though links are skipped",
       "/evil-link.tar.gz",
       testsupport::Response(200, TarGz({{.name = "../link", .type = AE_IFLNK, .link = "x"}})),
       "body",
       {},
       "archive entry escapes install directory: ../link",
       true},
      {"zip entry leaving the root",
       "/evil.zip",
       testsupport::Response(200,
                             MakeZip({{.name = "bin/agent", .content = "a"}, {.name = "../../evil", .content = "x"}})),
       "body",
       {},
       "archive entry escapes install directory: ../../evil",
       true},
      {"crc mismatch",
       "/crc.zip",
       testsupport::Response(200, Replace(goodZip, "hello agent", "HELLO agent")),
       "",
       {},
       "read zip entry bin/agent: CRC error",
       true},
      {"unsupported compression method",
       "/implode.zip",
       testsupport::Response(200, WithMethod(goodZip, 6)),
       "",
       {},
       "open zip entry bin/agent: Compression method not supported",
       true},
      {"not gzip at all",
       "/plain.tar.gz",
       testsupport::Response(200, std::string(600, 'x')),
       "",
       {},
       "gzip: invalid header",
       true},
      {"not bzip2 at all", "/plain.tbz2", testsupport::Response(200, good), "", {}, "bzip2: invalid header", true},
      {"gzip cut short",
       "/short.tgz",
       testsupport::Response(200, noisy.substr(0, noisy.size() / 2)),
       "",
       {},
       "unpack tar archive: truncated gzip input",
       true},
      {"not a zip at all",
       "/plain.zip",
       testsupport::Response(200, std::string(600, 'x')),
       "",
       {},
       "open zip archive: Not a zip archive",
       true},
      {".zip with a query",
       "/agent.zip?v=1",
       testsupport::Response(200, goodZip),
       "body",
       {},
       "unsupported ACP binary archive type: ",
       true},
      {"unknown kind",
       "/agent.rar",
       testsupport::Response(200, good),
       "body",
       {},
       "unsupported ACP binary archive type: ",
       true},
      {"not found", "/missing.tar.gz", "", "", {}, "downloading ACP binary failed: HTTP 404", true},
      {"declared 600 MiB",
       "/big.tar.gz",
       lengthy,
       "",
       {},
       "ACP binary archive too large: 629145600 bytes exceeds limit of 536870912",
       true},
      {"undeclared body one byte over", "/over.tar.gz", "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + good, "body",
       tight, "ACP binary archive exceeds limit of " + std::to_string(tight.archiveBytes) + " bytes", true},
      {"wrong checksum",
       "/agent.tar.gz",
       testsupport::Response(200, good),
       wrongSum,
       {},
       "ACP binary checksum mismatch: expected " + std::string(64, 'a') + ", got " + Sha(good),
       true},
      {"more files than allowed", "/files.tar.gz",
       testsupport::Response(200, TarGz({{.name = "a", .content = "1"},
                                         {.name = "d/", .type = AE_IFDIR, .perm = 0755},
                                         {.name = "b", .content = "2"},
                                         {.name = "c", .content = "3"}})),
       "", fewFiles, "ACP binary archive contains more than 2 files", true},
      {"more bytes than allowed", "/bytes.zip",
       testsupport::Response(200, MakeZip({{.name = "a", .content = "12345"}, {.name = "b", .content = "6789"}})), "",
       fewBytes, "ACP binary archive expands beyond limit of 8 bytes", true},
      {"redirect to plain http elsewhere",
       "/moved.tar.gz",
       toPlainHTTP,
       "",
       {},
       "Get \"http://example.invalid/agent.tar.gz\": "
       "ACP registry URL must use https: http://example.invalid/agent.tar.gz",
       true},
      {"download past its time", "/held.tar.gz", ArchiveServer::kHold, "", quick,
       "Get \"URL\": context deadline exceeded (client timeout exceeded)", true},
      {"http to another host",
       "http://example.invalid/agent.tar.gz",
       "",
       "",
       {},
       "ACP registry URL must use https: http://example.invalid/agent.tar.gz",
       false},
      {"ftp", "ftp://127.0.0.1/agent.tar.gz", "", "", {}, "unsupported ACP registry URL scheme \"ftp\"", false},
  };
  for (const auto& c : cases) {
    bool external = c.path.find("://") != std::string::npos;
    std::string url = external ? c.path : server_.URL(c.path);
    // The query is cut off here because the server looks answers up without it; url keeps it, so
    // the installer sees the full form.
    if (!external && !c.raw.empty()) server_.ServeRaw(c.path.substr(0, c.path.find('?')), c.raw);
    std::string sum = c.sum;
    if (sum == "body") {
      std::string raw = c.raw;
      // The digest covers only the bytes after the blank line that ends the headers; the 4 skips
      // "\r\n\r\n" itself.
      sum = Sha(raw.substr(raw.find("\r\n\r\n") + 4));
    }
    // The server and its request count are shared by all cases, so only growth during this one
    // counts.
    size_t before = server_.Requests();
    auto got = Install(url, sum, c.limits);
    ASSERT_FALSE(got) << c.what;
    std::string cause = c.err;
    if (cause.back() == ' ') cause += url;
    // Position at is the opening quote, so the replacement starts one further and covers the three
    // letters, leaving both quotes in place.
    if (auto at = cause.find("\"URL\""); at != std::string::npos) cause.replace(at + 1, 3, url);
    EXPECT_EQ(got.error().text(), "acpproxy: install agent server \"agent\": " + cause) << c.what;
    EXPECT_TRUE(got.error().Is(ErrAgentInstall())) << c.what;
    EXPECT_EQ(server_.Requests() > before, c.fetched) << c.what;
    EXPECT_FALSE(fs::exists(Root(url, sum))) << c.what;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.what;
  }
  // An entry ../evil would land beside the root, where Leftovers sees it. ../../evil would reach
  // the agents folder, which needs this check of its own.
  EXPECT_FALSE(fs::exists(agents_ / "evil"));
  EXPECT_FALSE(fs::exists(dir_ / "evil"));
}

TEST_F(RegistryInstall, FailedStagingTreesGoWhateverTheirShape) {
  // The unpacking fails at the last entry; what came before must go too:
  // a tree deeper than the open-file limit (lowered here, as on many
  // desktops) and folders an archive made without read or write bits.
  testsupport::LogCapture quiet(quillmar::core::log::Level::Warn);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered, and it is never raised above its old value. The hard limit
  // stays, so an ordinary process may put the soft one back.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // A destructor does the restoring because a failed ASSERT returns from the test at once, and a
  // low limit would otherwise carry over into later tests.
  struct RestoreLimit {
    rlimit limit;
    ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  std::string deep;
  // 1500 levels are about three times the 512 descriptors allowed, so a removal that keeps one
  // descriptor open per level would run out. The path itself is only 3000 characters long.
  for (int i = 0; i < 1500; ++i) deep += "d/";
  // Placed last in each archive, so the whole tree before it is already on disk when the install
  // fails.
  const TarEntry escape{.name = "../evil", .content = "x"};
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  };
  // A folder of mode 0300 accepts new files but cannot be listed, and one of mode 0 cannot be
  // entered either. The clean-up has to give itself the rights before it can empty them.
  Case cases[] = {
      {"1500 folders deep", {{.name = deep + "f", .content = "x"}, escape}},
      {"folders without read or write bits",
       {{.name = "locked/", .type = AE_IFDIR, .perm = 0300},
        {.name = "locked/sub/", .type = AE_IFDIR, .perm = 0300},
        {.name = "locked/sub/f", .content = "x"},
        {.name = "bare/", .type = AE_IFDIR, .perm = 0},
        escape}},
  };
  for (const auto& c : cases) {
    std::string body = TarGz(c.entries);
    // Both cases use the same path; the second body replaces the first and has a different digest.
    std::string url = server_.Serve("/shape.tar.gz", body);
    auto got = Install(url, Sha(body));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(),
              "acpproxy: install agent server \"agent\": archive entry escapes install directory: ../evil")
        << c.what;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(RegistryInstall, LeftoversOfEndedInstallsAreSweptThoseInUseStay) {
  // A download file or staging folder nobody holds a lock on was left by a
  // process that ended mid-install; one that is locked belongs to an install
  // running now (in another helper, say).
  const fs::path folder = agents_ / "agent";
  const fs::path outside = dir_ / "outside.txt";
  fs::create_directories(folder);
  std::ofstream(outside) << "not ours";
  // The stream is a temporary, so the file is written and closed by the end of the statement.
  auto file = [&](const std::string& name) { std::ofstream(folder / name) << "partial"; };
  file(".download-AbC123");
  fs::create_directories(folder / "0123456789abcdef.tmp-XyZ789/bin/locked");
  std::ofstream(folder / "0123456789abcdef.tmp-XyZ789/bin/locked/f") << "x";
  // Has to come after f is written: with only the write bit left, an ordinary user can neither
  // list nor enter the folder.
  fs::permissions(folder / "0123456789abcdef.tmp-XyZ789/bin/locked", fs::perms::owner_write);
  file(".download-Held01");
  fs::create_directories(folder / "0123456789abcdef.tmp-Held02");
  // The name fits the pattern of a download file, but it is a link. The sweep must leave both the
  // link and the file it points to alone.
  fs::create_symlink(outside, folder / ".download-Link01");
  file("notes.tmp");
  // Seven characters follow the dash, where the names that are swept have six, so this must not be
  // taken for a leftover.
  file(".download-toolong");

  std::vector<int> held;
  for (const char* name : {".download-Held01", "0123456789abcdef.tmp-Held02"}) {
    // A read-only descriptor is enough for flock and also works for the folder. The lock belongs
    // to this open file, so it conflicts with a descriptor the installer opens itself, even within
    // one process.
    int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << name;
    held.push_back(fd);
  }

  std::string body = TarGz({{.name = "bin/agent", .content = "agent"}});
  std::string url = server_.Serve("/agent.tar.gz", body);
  auto got = Install(url, Sha(body));
  // The locks must last until Install has returned. They are released before the assertion so that
  // a failure does not leak the descriptors.
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(got) << got.error().text();

  std::vector<std::string> left = Leftovers();
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {".download-Held01",  ".download-Link01",
                                   ".download-toolong", "0123456789abcdef.tmp-Held02",
                                   "notes.tmp",         Root(url, Sha(body)).filename().string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(testsupport::Slurp(outside), "not ours");
}

TEST_F(RegistryInstall, ConcurrentInstallsOfOneRootShareOneDownloadAndTree) {
  std::vector<TarEntry> entries;
  // Each part repeats a letter chosen by its number, for example 'b' for part 27, so a missing,
  // torn or swapped file shows up in the comparison at the end.
  auto part = [](int i) { return std::string(4096, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < 40; ++i) entries.push_back({.name = "bin/part" + std::to_string(i), .content = part(i)});
  entries.push_back({.name = "bin/agent", .content = "agent"});
  std::string body = TarGz(entries);
  std::string url = server_.Serve("/slow.tar.gz", body);
  // Keeps the first download busy long enough for the second install to start and find it under
  // way.
  server_.BeforeAnswer([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });

  auto install = [&] { return Install(url, Sha(body)); };
  auto a = std::async(std::launch::async, install);
  auto b = std::async(std::launch::async, install);
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().text();
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(ra->program, rb->program);
  // One request for two successful installs shows that the second used the first one's tree
  // instead of fetching its own.
  EXPECT_EQ(server_.Requests(), 1u);
  fs::path root = Root(url, Sha(body));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{root.filename().string()});
  for (int i = 0; i < 40; ++i) EXPECT_EQ(testsupport::Slurp(root / ("bin/part" + std::to_string(i))), part(i)) << i;
}

TEST_F(RegistryInstall, ARootThatAppearsMeanwhileIsKept) {
  // Another helper finishes the same root while this one downloads.
  std::string body = TarGz({{.name = "bin/agent", .content = "ours"}});
  std::string url = server_.Serve("/agent.tar.gz", body);
  fs::path root = Root(url, Sha(body));
  // Runs once the request has arrived, when the installer has already decided to download. The
  // root therefore appears between that decision and the end of the unpacking.
  server_.BeforeAnswer([&] {
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin/agent") << "theirs";
  });
  auto got = Install(url, Sha(body));
  ASSERT_TRUE(got) << got.error().text();
  // The tree already in place wins and the install still succeeds; its own unpacked copy is
  // dropped, as the single leftover name shows.
  EXPECT_EQ(testsupport::Slurp(got->program), "theirs");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{root.filename().string()});
}

TEST_F(RegistryInstall, AWaitForAnotherInstallEndsWithItsContext) {
  std::string body = TarGz({{.name = "bin/agent", .content = "agent"}});
  std::string url = server_.Serve("/agent.tar.gz", body);
  // Holds the first install for a second, far longer than the 100 ms after which the waiter is
  // canceled.
  server_.BeforeAnswer([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  auto first = std::async(std::launch::async, [&] { return Install(url, Sha(body)); });
  // The first install must have reached its download before the waiter starts, or the waiter might
  // do the download itself.
  ASSERT_TRUE(server_.WaitRequests(1));

  auto [ctx, cancel] = quillmar::core::WithCancel(Context::Background());
  // The context is copied into the lambda as c, so the waiter's thread has its own handle.
  auto waiter = std::async(std::launch::async,
                           [&, c = ctx] { return PrepareRegistryBinary(c, "agent", Binary(url, Sha(body))); });
  // Gives the waiter time to start waiting, so that the cancel interrupts a wait under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel();
  auto waited = waiter.get();
  // A timeout here means the first install is still running, so the waiter returned because of the
  // cancel and not because the other had finished. Starting it with launch::async matters, as a
  // deferred task would report another status.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "acpproxy: install agent server \"agent\": context canceled");
  EXPECT_TRUE(waited.error().Is(ErrAgentInstall()));
  // Canceling the waiter must not disturb the install it waited for, which still completes with
  // its single request.
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(server_.Requests(), 1u);
}

TEST(ExtractArchive, AnEntryOverTheBytesLeftFailsBeforeItIsWritten) {
  BinaryInstallLimits limits;
  // Entry a takes 5 of the 8 bytes and leaves 3. Entry b needs 4, so it must be refused before its
  // file is created.
  limits.extractBytes = 8;
  struct Case {
    const char* what;
    std::string archive;
    quillmar::core::Status (*extract)(int, const std::string&, const BinaryInstallLimits&);
  };
  Case cases[] = {
      {"tar.gz", TarGz({{.name = "a", .content = "12345"}, {.name = "b", .content = "6789"}}), extractTarGz},
      {"tar.bz2", MakeTar({{.name = "a", .content = "12345"}, {.name = "b", .content = "6789"}}, ARCHIVE_FILTER_BZIP2),
       extractTarBz2},
      {"zip", MakeZip({{.name = "a", .content = "12345"}, {.name = "b", .content = "6789"}}), extractZip},
  };
  for (const auto& c : cases) {
    fs::path dir = TempDir();
    // The temporary stream is flushed and closed at the end of this statement, so the open below
    // sees the whole archive.
    std::ofstream(dir / "archive", std::ios::binary) << c.archive;
    // The extractors read from a descriptor that the caller opens and closes.
    int fd = ::open((dir / "archive").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs::create_directory(dir / "out");
    auto st = c.extract(fd, (dir / "out").string(), limits);
    ::close(fd);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), "ACP binary archive expands beyond limit of 8 bytes") << c.what;
    // Called directly, an extractor leaves earlier entries in place when it fails; removing the
    // partial tree is up to its caller.
    EXPECT_EQ(testsupport::Slurp(dir / "out/a"), "12345") << c.what;
    EXPECT_FALSE(fs::exists(dir / "out/b")) << c.what;
    fs::remove_all(dir);
  }
}

TEST(ExtractArchive, EntryNamesOfManyPartsFailOrLandWithoutExhaustingTheProcess) {
  // Folders for a name of tens of thousands of parts cannot be made; the
  // entry fails at once. A deep name within the system's limit lands.
  auto parts = [](int n) {
    // A name of n parts is 2n + 1 characters long: 3001 for 1500 parts and 64001 for 32000. The
    // longer one still fits the 16-bit name length of a zip header, so the archive can be built
    // and only the unpacking fails.
    std::string name;
    for (int i = 0; i < n; ++i) name += "a/";
    return name + "f";
  };
  struct Case {
    const char* what;
    std::string name;
    bool lands;
  };
  Case names[] = {
      {"deep, within the limit", parts(1500), true},
      {"32000 parts", parts(32000), false},
  };
  struct Kind {
    const char* what;
    std::string (*make)(const std::string& name);
    quillmar::core::Status (*extract)(int, const std::string&, const BinaryInstallLimits&);
  };
  // The third kind makes the last part a folder too, so creating a folder entry is covered as well
  // as creating the parents of a file.
  Kind kinds[] = {
      {"zip", [](const std::string& n) { return MakeZip({{.name = n, .content = "x"}}); }, extractZip},
      {"tar.gz", [](const std::string& n) { return TarGz({{.name = n, .content = "x"}}); }, extractTarGz},
      {"tar.gz folder", [](const std::string& n) { return TarGz({{.name = n, .type = AE_IFDIR, .perm = 0755}}); },
       extractTarGz},
  };
  for (const auto& k : kinds) {
    for (const auto& c : names) {
      fs::path dir = TempDir();
      std::ofstream(dir / "archive", std::ios::binary) << k.make(c.name);
      int fd = ::open((dir / "archive").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      fs::create_directory(dir / "out");
      auto st = k.extract(fd, (dir / "out").string(), {});
      ::close(fd);
      if (c.lands) {
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // successful status.
        EXPECT_TRUE(st) << k.what << ", " << c.what << ": " << st.error().text();
        EXPECT_TRUE(fs::exists(dir / "out" / c.name)) << k.what << ", " << c.what;
      } else {
        ASSERT_FALSE(st) << k.what << ", " << c.what;
        // Only the ending is compared, because the text before it may differ between the
        // extractors.
        EXPECT_TRUE(st.error().text().ends_with(": file name too long")) << k.what << ", " << c.what;
      }
      fs::remove_all(dir);
    }
  }
}

}  // namespace
