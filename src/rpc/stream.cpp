/*
 * Moves bytes over plain descriptors, TLS sessions on a socket, and the pipe pair of a child
 * process. A blocked read, and a blocked TLS or pipe write, sits in poll() on its descriptor and
 * an eventfd; Close sets a closed flag first and signals the eventfd second, so a woken thread
 * goes round its loop and finds the flag set. The eventfd is not drained, so one signal ends
 * present and later waits alike. A TLS stream comes into being only once AcceptTls has finished
 * the handshake on a context built by FromPEM.
 */
#include "rpc/stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "net/tls.h"

namespace quillmar::rpc {

using core::Error;
using core::Fail;

QUILLMAR_SENTINEL(ErrPeerGone, "peer has gone")

namespace {

// Waits until fd is ready for events or wake is signalled. Returns the
// readiness of fd (0 when woken first), or -1 with errno.
int PollOrWake(int fd, short events, int wake, int timeoutMs = -1) {
  // A negative wake leaves the second entry out of the poll, so only readiness or the timeout ends
  // the wait. A timeout also returns 0, because revents is then still 0.
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, wake >= 0 ? 2 : 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // The wake descriptor is looked at first, so closing wins when data is ready at the same
    // moment.
    if (wake >= 0 && p[1].revents) return 0;
    return p[0].revents;
  }
}

// An eventfd takes writes of eight bytes, hence the uint64_t. The counter is not read back, so the
// descriptor stays readable and each later poll returns at once.
void Signal(int wake) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
}

bool IsSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Callers can test for ErrPeerGone while the text still reads as the plain errno message. Other
// errors stay unwrapped.
Error WriteFailure(int err) {
  Error e = Error::Errno("write", "", err);
  if (err == EPIPE || err == ECONNRESET) return Error::WrapWithText(ErrPeerGone(), e.text());
  return e;
}

// Reads wait in poll() on the descriptor and an eventfd that Close signals;
// descriptors are closed only by the destructor.
class FdStream : public Stream {
 public:
  // When eventfd fails, wake_ is -1 and reads wait on r_ alone. The socket test looks at w because
  // it chooses between send and write and decides whether Close shuts down.
  FdStream(int r, int w, bool own)
      : r_(r), w_(w), own_(own), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), socket_(IsSocket(w)) {}
  ~FdStream() override {
    if (own_) {
      ::close(r_);
      // A socket is passed as both r and w and must be closed once; a second close could hit a
      // number already reused by another thread.
      if (w_ != r_) ::close(w_);
    }
    if (wake_ >= 0) ::close(wake_);
  }

  core::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (closed_) return 0;
      int ready = PollOrWake(r_, POLLIN, wake_);
      if (ready < 0) return Fail(Error::Errno("poll", "", errno));
      if (ready == 0 || closed_) return 0;
      ssize_t got = ::read(r_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // Readiness can be gone by the time read runs, so EAGAIN goes back to poll rather than
      // failing.
      if (errno == EINTR || errno == EAGAIN) continue;
      // After Close an error is a consequence of the shutdown, so it reads as end of input.
      if (closed_) return 0;
      if (errno == ECONNRESET) return 0;  // the peer went away
      return Fail(Error::Errno("read", "", errno));
    }
  }

  core::Status Write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL: a socket whose peer has gone fails with EPIPE instead
      // of raising SIGPIPE.
      ssize_t n = socket_ ? ::send(w_, data.data(), data.size(), MSG_NOSIGNAL) : ::write(w_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(WriteFailure(errno));
      }
      // The kernel may take only part: of 10 bytes with 4 accepted, the next round sends the
      // remaining 6.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  core::Status Close() override {
    // The exchange lets one caller through, so repeated or concurrent calls do nothing more.
    if (closed_.exchange(true)) return {};
    if (wake_ >= 0) Signal(wake_);
    // A socket's peer learns at once that the connection is over.
    if (socket_) ::shutdown(w_, SHUT_RDWR);
    return {};
  }

 private:
  int r_, w_;
  bool own_;
  int wake_;
  bool socket_;
  std::atomic<bool> closed_{false};
};

// One SSL object, never used by two threads at once: a lock around every
// call, with the socket non-blocking and poll() between attempts so a
// waiting reader never holds the lock.
class TlsStream : public Stream {
 public:
  TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TlsStream() override {
    // SSL_set_fd does not hand the descriptor over to the SSL object, so it is closed separately,
    // after the session that uses it is freed.
    SSL_free(ssl_);
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  core::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      int want;
      {
        // The lock spans SSL_read and SSL_get_error, since the second inspects the state the first
        // left in the object. It is released before Wait, which lets a writer in.
        std::lock_guard lk(mu_);
        if (closed_) return 0;
        // SSL_read takes an int; the cap of 1 MiB keeps the conversion from a large size_t in
        // range.
        int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
        if (r > 0) return static_cast<size_t>(r);
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // peer went away
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Fail("tls: " + net::SslErrorText());
        // TLS may need to send in order to read, and the reverse, so the direction to wait for
        // comes from the error and not from the operation.
        want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      }
      if (auto s = Wait(want); !s) return Fail(s.error());
    }
  }

  core::Status Write(std::string_view data) override {
    // writeMu_ is held for the whole of data, waits included, while mu_ is taken per attempt. The
    // order is writeMu_ before mu_; Close takes mu_ alone and so can interrupt a waiting writer.
    std::lock_guard wl(writeMu_);  // one writer at a time keeps records whole
    while (!data.empty()) {
      int want;
      {
        std::lock_guard lk(mu_);
        if (closed_) return Fail("write: use of closed network connection");
        // After a WANT error OpenSSL expects the same bytes again, so data shrinks only on
        // success. A 3 MiB message goes out as three calls of 1 MiB.
        int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (r > 0) {
          data.remove_prefix(static_cast<size_t>(r));
          continue;
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_SYSCALL && (errno == EPIPE || errno == ECONNRESET)) return Fail(WriteFailure(errno));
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
    if (wake_ >= 0) Signal(wake_);
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  // Waits until the socket is ready or Close is called (the loop then sees
  // closed_).
  core::Status Wait(short events) {
    if (PollOrWake(fd_, events, wake_) < 0) return Fail(Error::Errno("poll", "", errno));
    return {};
  }

  std::mutex mu_, writeMu_;
  SSL* ssl_;
  int fd_;
  int wake_;
  // Guarded by mu_, unlike the atomic flags of the other streams.
  bool closed_ = false;
};

// Both ends wait in poll() with an eventfd that Close signals; the write
// end is non-blocking, and CloseWrite signals a second one before it closes
// the descriptor under the write lock.
class PipeStream : public Stream {
 public:
  PipeStream(core::UniqueFd r, core::UniqueFd w, core::Error closedError)
      : r_(std::move(r)),
        w_(std::move(w)),
        closedError_(std::move(closedError)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        writeWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // With a non-blocking write end a full pipe gives EAGAIN, so the writer waits in poll(), where
    // it can be woken. The existing flags are kept.
    if (w_.valid()) ::fcntl(w_.get(), F_SETFL, ::fcntl(w_.get(), F_GETFL) | O_NONBLOCK);
  }
  ~PipeStream() override {
    if (wake_ >= 0) ::close(wake_);
    if (writeWake_ >= 0) ::close(writeWake_);
  }

  core::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (closed_) return 0;
      int ready = PollOrWake(r_.get(), POLLIN, wake_);
      if (ready < 0) return Fail(Error::Errno("poll", "", errno));
      if (ready == 0 || closed_) return 0;
      ssize_t got = ::read(r_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::Errno("read", "|0", errno));
    }
  }

  core::Status Write(std::string_view data) override {
    std::lock_guard lk(writeMu_);
    while (!data.empty()) {
      // Checked before each attempt, so a stream closed midway fails with closedError_ even though
      // part of data may already be written.
      if (closed_ || writeShut_ || !w_.valid()) return Fail(closedError_);
      ssize_t n = core::WriteIgnoringSigpipe(w_.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The result of poll is not needed: the loop checks the flags again and retries the write.
        // poll() ignores an entry whose descriptor is negative.
        pollfd p[3] = {{w_.get(), POLLOUT, 0}, {wake_, POLLIN, 0}, {writeWake_, POLLIN, 0}};
        ::poll(p, 3, -1);
        continue;
      }
      return Fail(Error::Errno("write", "|1", errno));
    }
    return {};
  }

  core::Status CloseWrite() override {
    // Flag, signal, then lock: a writer stuck on a full pipe holds writeMu_, and taking the lock
    // first would wait for it indefinitely.
    writeShut_ = true;
    if (writeWake_ >= 0) Signal(writeWake_);
    std::lock_guard lk(writeMu_);
    if (!w_.valid()) return {};
    // Released before closing so that the UniqueFd does not close the number again; a later
    // CloseWrite finds it invalid and succeeds.
    int fd = w_.release();
    if (::close(fd) != 0) return Fail(Error::Errno("close", "|1", errno));
    return {};
  }

  core::Status Close() override {
    // Only wakes the waiters. The child sees the end of its input after CloseWrite or the
    // destructor, not here.
    if (closed_.exchange(true)) return {};
    if (wake_ >= 0) Signal(wake_);
    return {};
  }

 private:
  core::UniqueFd r_, w_;
  const core::Error closedError_;
  int wake_, writeWake_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false}, writeShut_{false};
};

}  // namespace

core::Status Stream::CloseWrite() { return Fail("jsonrpc2: this stream cannot end writing alone"); }

std::unique_ptr<Stream> NewPipeStream(core::UniqueFd readFd, core::UniqueFd writeFd, core::Error closedError) {
  return std::make_unique<PipeStream>(std::move(readFd), std::move(writeFd), std::move(closedError));
}

std::unique_ptr<Stream> NewFdStream(int readFd, int writeFd, bool own) {
  return std::make_unique<FdStream>(readFd, writeFd, own);
}

// Not owned, so descriptors 0 and 1 stay open when the stream is destroyed.
std::unique_ptr<Stream> NewStdio() { return std::make_unique<FdStream>(0, 1, false); }

TlsServerConfig::~TlsServerConfig() {
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

core::Result<std::shared_ptr<TlsServerConfig>> TlsServerConfig::FromPEM(const std::string& certPEM,
                                                                        const std::string& keyPEM) {
  auto cfg = std::shared_ptr<TlsServerConfig>(new TlsServerConfig());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail("tls: " + net::SslErrorText());
  // Handed to cfg before the steps that can fail, so an early return frees the context through the
  // destructor.
  cfg->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  if (auto s = net::LoadKeyPair(ctx, certPEM, keyPEM); !s) return Fail(s.error());
  return cfg;
}

core::Result<std::unique_ptr<Stream>> AcceptTls(const std::shared_ptr<TlsServerConfig>& cfg, int fd,
                                                std::chrono::milliseconds limit) {
  // fd belongs to this function from here on: each failure path closes it, and success passes it
  // to the stream.
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(cfg->ctx()));
  if (!ssl) {
    ::close(fd);
    return Fail("tls: " + net::SslErrorText());
  }
  auto fail = [&](std::string why) {
    SSL_free(ssl);
    ::close(fd);
    return Fail("tls: handshake: " + why);
  };
  // Non-blocking from the start, so that a client that stalls in the
  // handshake is dropped when the time limit passes.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  SSL_set_fd(ssl, fd);
  // One deadline covers the whole handshake, so a client sending a byte at a time does not extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // SSL_get_error consults the thread's error queue, where a stale entry from earlier work would
    // distort the verdict.
    ERR_clear_error();
    int r = SSL_accept(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      // Saved at once, before further calls can overwrite errno.
      int sysErr = errno;
      if (ERR_peek_error() != 0) return fail(net::SslErrorText());
      return fail(e == SSL_ERROR_SYSCALL && sysErr ? core::ErrnoText(sysErr) : "EOF");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timed out");
    // The cast rounds down, so one millisecond is added: with 2.7 ms left, count() is 2 and poll
    // waits 3, ending past the deadline instead of just short of it.
    int ready = PollOrWake(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1, static_cast<int>(left.count()) + 1);
    if (ready < 0) return fail(core::ErrnoText(errno));
  }
  return std::unique_ptr<Stream>(std::make_unique<TlsStream>(ssl, fd));
}

}  // namespace quillmar::rpc
