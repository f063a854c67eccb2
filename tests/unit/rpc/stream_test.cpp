#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "rpc/stream.h"

using namespace quillmar;
using namespace quillmar::rpc;
using namespace std::chrono_literals;

namespace {
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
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
    if (c.socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    }
    int readFd = fds[0];
    int writeFd = c.socket ? fds[0] : fds[1];
    auto stream = NewFdStream(readFd, writeFd, c.own);
    std::promise<core::Result<size_t>> got;
    auto result = got.get_future();
    std::thread reader([&] {
      char buf[16];
      got.set_value(stream->Read(buf, sizeof buf));
    });
    std::this_thread::sleep_for(50ms);  // the reader is blocked in the stream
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
    if (c.socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    }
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
