// A JSON-RPC client end for in-process tests: writes frames on one end of a
// socket pair and collects what the server sends back.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rpc/framing.h"
#include "rpc/message.h"
#include "rpc/server.h"

namespace testing_support {

using namespace quillmar;
using namespace quillmar::rpc;
using namespace std::chrono_literals;

// A client end over a socket pair: writes frames, collects answers.
class Client {
 public:
  explicit Client(int fd) : fd_(fd), stream_(NewFdStream(fd, fd, true)) {
    reader_ = std::thread([this] {
      FrameReader r(*stream_);
      for (;;) {
        auto body = r.Next();
        if (!body) break;
        auto msg = DecodeMessage(*body);
        if (!msg) break;
        std::lock_guard lk(mu_);
        got_.push_back(*msg);
        cv_.notify_all();
      }
    });
  }
  ~Client() {
    (void)stream_->Close();
    reader_.join();
  }
  void Send(const Json& m) { (void)stream_->Write(EncodeFrame(m.dump())); }
  void Request(int id, const std::string& method) {
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", Json::object()}});
  }
  // Waits for the next message matching pred.
  Message WaitFor(std::function<bool(const Message&)> pred) {
    std::unique_lock lk(mu_);
    Message found;
    bool ok = cv_.wait_for(lk, 10s, [&] {
      for (auto it = got_.begin(); it != got_.end(); ++it) {
        if (pred(*it)) {
          found = *it;
          got_.erase(it);
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "timed out";
    return found;
  }
  Message Answer(int id) {
    return WaitFor([id](const Message& m) {
      return m.kind == Message::Kind::Response && !m.id.isString && m.id.num == static_cast<uint64_t>(id);
    });
  }

 private:
  int fd_;
  std::unique_ptr<Stream> stream_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
};

// A server over a handler on one end of a socket pair and a Client on the other.
struct Served {
  Server server;
  std::unique_ptr<Client> client;
  std::thread serving;

  Served(Handler* h, std::function<bool(const std::string&)> isConcurrent) : server(h, "test") {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server.options().IsConcurrentMethod = std::move(isConcurrent);
    serving = std::thread([this, fd = sv[0]] { server.ServeStream(NewFdStream(fd, fd, true)); });
    client = std::make_unique<Client>(sv[1]);
  }
  ~Served() {
    client.reset();
    if (serving.joinable()) serving.join();
  }
};

}  // namespace testing_support
