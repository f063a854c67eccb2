#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/files.h"
#include "core/subprocess.h"
#include "rpc/stream.h"
#include "support/wait.h"

using namespace quillmar;
using namespace quillmar::rpc;
using namespace std::chrono_literals;

namespace {
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A connected socket pair, or a pipe (read end first).
bool OpenPair(bool socket, int fds[2]) {
  return socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0 : pipe2(fds, O_CLOEXEC) == 0;
}
}  // namespace

// Close wakes a reader blocked on its descriptor, and leaves the descriptor
// open until the stream is destroyed: a number closed under a blocked reader
// could be handed to the next open() and read by the wrong party.
TEST(FdStream, CloseWakesABlockedReaderWithoutClosingItsDescriptor) {
  struct {
    const char* name;
    bool socket;
    bool own;
  } cases[] = {
      {"owned pipe", false, true},
      {"borrowed pipe (standard input)", false, false},
      {"owned socket", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_TRUE(OpenPair(c.socket, fds));
    int readFd = fds[0];
    int writeFd = c.socket ? fds[0] : fds[1];
    auto stream = NewFdStream(readFd, writeFd, c.own);
    std::promise<core::Result<size_t>> got;
    auto result = got.get_future();
    std::atomic<pid_t> readerId{0};
    std::thread reader([&] {
      readerId = testsupport::ThreadId();
      char buf[16];
      got.set_value(stream->Read(buf, sizeof buf));
    });
    EXPECT_TRUE(testsupport::EventuallyAsleep(readerId));  // the reader is blocked in the stream
    ASSERT_EQ(result.wait_for(0ms), std::future_status::timeout);
    ASSERT_TRUE(stream->Close());
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    reader.join();
    auto r = result.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_TRUE(IsOpen(readFd)) << "closed under the reader";
    if (c.socket) {
      // The peer learns at once that the connection is over.
      char b;
      EXPECT_EQ(::read(fds[1], &b, 1), 0);
    }
    stream.reset();
    EXPECT_EQ(IsOpen(readFd), !c.own);
    if (!c.own) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    if (c.socket) ::close(fds[1]);
  }
}

TEST(FdStream, AWriteToAPeerThatHasGoneIsPeerGone) {
  struct {
    const char* name;
    bool socket;
  } cases[] = {{"socket", true}, {"pipe", false}};
  // Pipes raise SIGPIPE; the helper ignores it process-wide.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_TRUE(OpenPair(c.socket, fds));
    int writeFd = c.socket ? fds[0] : fds[1];
    int peer = c.socket ? fds[1] : fds[0];
    auto stream = NewFdStream(fds[0], writeFd, true);
    ::close(peer);
    auto s = stream->Write("Content-Length: 2\r\n\r\n{}");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrPeerGone())) << s.error().text();
    EXPECT_EQ(s.error().text(), "write: broken pipe");
  }
  ::signal(SIGPIPE, old);
}

namespace {

// A self-signed key pair made by the openssl tool, kept in memory.
std::shared_ptr<TlsServerConfig> TestTlsConfig() {
  char dir[] = "/tmp/quillmar-tls-XXXXXX";
  if (!mkdtemp(dir)) return nullptr;
  std::string d = dir;
  core::Command cmd{.path = "openssl",
                    .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-days", "1", "-subj", "/CN=localhost", "-keyout", d + "/k", "-out", d + "/c"}};
  auto r = core::Run(core::Context(), cmd);
  std::string cert, key;
  if (!r.err) {
    cert = core::ReadWholeFile(d + "/c").value_or("");
    key = core::ReadWholeFile(d + "/k").value_or("");
  }
  std::filesystem::remove_all(d);
  auto cfg = TlsServerConfig::FromPEM(cert, key);
  return cfg ? *cfg : nullptr;
}

}  // namespace

TEST(TlsStream, HandshakeTimeLimitAndAWokenReader) {
  // OpenSSL writes with write(): like the helper, the test ignores SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  auto cfg = TestTlsConfig();
  ASSERT_TRUE(cfg) << "could not make a key pair";
  struct {
    const char* name;
    std::string clientSends;  // raw bytes, then the client stays silent
    std::string want;
  } cases[] = {
      {"a client that never speaks", "", "tls: handshake: timed out"},
      {"a client that stops half way", std::string("\x16\x03\x01\x00\x80", 5), "tls: handshake: timed out"},
      {"a client that speaks something else", "GET / HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    if (!c.clientSends.empty()) {
      ASSERT_EQ(::write(sv[1], c.clientSends.data(), c.clientSends.size()), static_cast<ssize_t>(c.clientSends.size()));
    }
    auto start = std::chrono::steady_clock::now();
    auto s = AcceptTls(cfg, sv[0], 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s);
    EXPECT_LT(took, 5s);
    if (!c.want.empty()) {
      EXPECT_EQ(s.error().text(), c.want);
      EXPECT_GE(took, 250ms);
    } else {
      EXPECT_EQ(s.error().text().rfind("tls: handshake: ", 0), 0u) << s.error().text();
    }
    ::close(sv[1]);
  }

  // A completed handshake; the server's reader, blocked, is woken by Close.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread client([fd = sv[1]] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      char b;
      (void)SSL_read(ssl, &b, 1);  // until the server ends the connection
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
  auto s = AcceptTls(cfg, sv[0], 5s);
  ASSERT_TRUE(s) << s.error().text();
  auto stream = std::move(*s);
  auto read = std::async(std::launch::async, [&] {
    char buf[16];
    return stream->Read(buf, sizeof buf);
  });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(stream->Close());
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto r = read.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  client.join();
  stream.reset();
  ::close(sv[1]);
}
