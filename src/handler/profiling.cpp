#include "handler/profiling.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace quillmar::handler {

namespace {
class RawServer : public ProfilingServer {
 public:
  RawServer(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~RawServer() override { ::close(fd_); }
  std::string Address() const override { return addr_; }
  void Serve() override {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ::close(c);
    }
  }

 private:
  int fd_;
  std::string addr_;
};
}  // namespace

core::Result<std::unique_ptr<ProfilingServer>> StartProfilingServer(int basePort, QuillmarHandler&) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int last = basePort + 999;
  for (int port = basePort; port <= last; ++port) {
    if (std::chrono::steady_clock::now() >= deadline) {
      last = port - 1;
      break;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 16) == 0) {
      return std::unique_ptr<ProfilingServer>(new RawServer(fd, "127.0.0.1:" + std::to_string(port)));
    }
    ::close(fd);
  }
  return core::Fail("could not listen on any port between " + std::to_string(basePort) + "-" + std::to_string(last));
}

}  // namespace quillmar::handler
