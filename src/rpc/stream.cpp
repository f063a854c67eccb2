#include "rpc/stream.h"


#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>

#include "net/tls.h"

namespace quillmar::rpc {

using core::Error;
using core::Fail;

namespace {

class FdStream : public Stream {
 public:
  FdStream(int r, int w, bool own) : r_(r), w_(w), own_(own) {}
  ~FdStream() override {
    if (own_) {
      ::close(r_);
      if (w_ != r_) ::close(w_);
    }
  }

  core::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(r_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (closed_) return 0;
      return Fail(Error::Errno("read", "", errno));
    }
  }

  core::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(w_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Errno("write", "", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  core::Status Close() override {
    if (closed_.exchange(true)) return {};
    // Wake a blocked reader: sockets shut down; plain descriptors close.
    if (::shutdown(r_, SHUT_RDWR) != 0) {
      Error e1, e2;
      if (own_) {
        if (::close(r_) != 0) e1 = Error::Errno("close", "", errno);
        if (w_ != r_ && ::close(w_) != 0) e2 = Error::Errno("close", "", errno);
        own_ = false;
      } else {
        ::close(r_);
        if (w_ != r_) ::close(w_);
      }
      if (e1 || e2) return Fail(Error::Join({e1, e2}));
    }
    return {};
  }

 private:
  int r_, w_;
  bool own_;
  std::atomic<bool> closed_{false};
};


// One SSL object, never used by two threads at once: a lock around every
// call, with the socket non-blocking and poll() between attempts so a
// waiting reader never holds the lock.
class TlsStream : public Stream {
 public:
  TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~TlsStream() override {
    SSL_free(ssl_);
    ::close(fd_);
  }

  core::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      int want;
      {
        std::lock_guard lk(mu_);
        if (closed_) return 0;
        int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
        if (r > 0) return static_cast<size_t>(r);
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // peer went away
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Fail("tls: " + net::SslErrorText());
        want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      }
      if (auto s = Wait(want); !s) return Fail(s.error());
    }
  }

  core::Status Write(std::string_view data) override {
    std::lock_guard wl(writeMu_);  // one writer at a time keeps records whole
    while (!data.empty()) {
      int want;
      {
        std::lock_guard lk(mu_);
        if (closed_) return Fail("write: use of closed network connection");
        int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (r > 0) {
          data.remove_prefix(static_cast<size_t>(r));
          continue;
        }
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Fail("tls: " + net::SslErrorText());
        want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      }
      if (auto s = Wait(want); !s) return s;
    }
    return {};
  }

  core::Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  core::Status Wait(short events) {
    pollfd p{fd_, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, 200);
      if (r >= 0) return {};
      if (errno != EINTR) return Fail(Error::Errno("poll", "", errno));
    }
  }

  std::mutex mu_, writeMu_;
  SSL* ssl_;
  int fd_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Stream> NewFdStream(int readFd, int writeFd, bool own) {
  return std::make_unique<FdStream>(readFd, writeFd, own);
}

std::unique_ptr<Stream> NewStdio() { return std::make_unique<FdStream>(0, 1, false); }

TlsServerConfig::~TlsServerConfig() {
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

core::Result<std::shared_ptr<TlsServerConfig>> TlsServerConfig::FromPEM(const std::string& certPEM,
                                                                        const std::string& keyPEM) {
  auto cfg = std::shared_ptr<TlsServerConfig>(new TlsServerConfig());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail("tls: " + net::SslErrorText());
  cfg->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  if (auto s = net::LoadKeyPair(ctx, certPEM, keyPEM); !s) return Fail(s.error());
  return cfg;
}

core::Result<std::unique_ptr<Stream>> AcceptTls(const std::shared_ptr<TlsServerConfig>& cfg, int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(cfg->ctx()));
  if (!ssl) {
    ::close(fd);
    return Fail("tls: " + net::SslErrorText());
  }
  SSL_set_fd(ssl, fd);
  // Handshake in blocking mode, then switch to non-blocking for the stream.
  int r = SSL_accept(ssl);
  if (r != 1) {
    std::string why = net::SslErrorText();
    SSL_free(ssl);
    ::close(fd);
    return Fail("tls: handshake: " + why);
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<Stream>(std::make_unique<TlsStream>(ssl, fd));
}

}  // namespace quillmar::rpc
