// Byte streams a JSON-RPC connection runs over: a pair of file descriptors
// (standard input and output, a socket) or a TLS session on a socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/subprocess.h"

namespace quillmar::rpc {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most n bytes; 0 at end of input.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of data.
  virtual core::Status Write(std::string_view data) = 0;
  // Ends both directions; a blocked Read returns. Descriptors stay open
  // until the stream is destroyed, so a reader never meets a descriptor
  // number that was closed and reused under it.
  virtual core::Status Close() = 0;
  // Ends writing alone: the peer reads the end of its input, reading goes
  // on. Not every stream can.
  virtual core::Status CloseWrite();
};

// Wrapped by a Write failure that means the peer has gone (a broken pipe, a
// reset connection): the connection is over.
const core::Error& ErrPeerGone();

// Reads from one descriptor and writes to another (the same one for a
// socket). Owns the descriptors when own is true.
std::unique_ptr<Stream> NewFdStream(int readFd, int writeFd, bool own);

// Standard input and output.
std::unique_ptr<Stream> NewStdio();

// A child's standard output (read) and standard input (written), both
// owned. Writes wait in poll() too, so Close wakes a blocked writer as well
// as a blocked reader, and CloseWrite closes standard input at once. Writes
// after Close or CloseWrite fail with closedError; other failures read as
// "read |0: ..." and "write |1: ...".
std::unique_ptr<Stream> NewPipeStream(core::UniqueFd readFd, core::UniqueFd writeFd, core::Error closedError);

// A certificate chain and its private key for serving TLS.
class TlsServerConfig {
 public:
  // From PEM texts; fails as Go's tls.X509KeyPair does.
  static core::Result<std::shared_ptr<TlsServerConfig>> FromPEM(const std::string& certPEM, const std::string& keyPEM);
  ~TlsServerConfig();
  void* ctx() const { return ctx_; }

 private:
  void* ctx_ = nullptr;  // SSL_CTX
};

// Runs the server side of a TLS handshake on a connected socket (owned),
// failing when it takes longer than limit.
core::Result<std::unique_ptr<Stream>> AcceptTls(const std::shared_ptr<TlsServerConfig>& cfg, int fd,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quillmar::rpc
