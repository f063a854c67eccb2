#include "rpc/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/tasks.h"

namespace quillmar::rpc {

using core::Error;
using core::Fail;

namespace {

// Per connection: the chain of serialized messages. Instead of a task that
// waits for its predecessor, a message that finds the chain busy is queued
// and run by the task that finishes the one before it: the same order, with
// no thread parked per waiting message.
class Chain {
 public:
  void Push(std::function<void()> run) {
    {
      std::lock_guard lk(mu_);
      if (busy_) {
        queue_.push_back(std::move(run));
        return;
      }
      busy_ = true;
    }
    core::Go([this, run = std::move(run), keep = self_.lock()]() mutable { Drain(std::move(run)); });
  }
  std::weak_ptr<Chain> self_;

 private:
  void Drain(std::function<void()> run) {
    for (;;) {
      try {
        run();
      } catch (...) {
        // A fault never stalls the chain.
      }
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        busy_ = false;
        return;
      }
      run = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  std::mutex mu_;
  bool busy_ = false;
  std::deque<std::function<void()>> queue_;
};

TlsEnv gTls;

}  // namespace

void TakeTlsFromEnvironment() {
  const char* c = std::getenv("TLS_CERT");
  const char* k = std::getenv("TLS_KEY");
  gTls.cert = c ? c : "";
  gTls.key = k ? k : "";
  ::unsetenv("TLS_CERT");
  ::unsetenv("TLS_KEY");
}

const TlsEnv& TlsFromEnvironment() { return gTls; }

void Server::ReplyFor(Connection& conn, const Request& req, const Outcome& out) {
  std::optional<core::WireError> werr;
  if (!out.found) {
    werr = core::WireError{-32601, "method not supported: " + req.method, std::nullopt};
  } else if (!out.accepted) {
    werr = core::WireError{-32602, out.err.text(), std::nullopt};
  } else if (out.err) {
    if (auto w = out.err.AsWire()) werr = *w;
    else werr = core::WireError{-32600, out.err.text(), std::nullopt};
  }
  if (req.isNotification) {
    if (werr) {
      core::log::PlainLine("jsonrpc2 handler: notification " + core::GoQuote(req.method) +
                           " handling error: " + WireErrorText(*werr));
    }
    return;
  }
  core::Status s = werr ? conn.ReplyError(req.id, *werr) : conn.Reply(req.id, out.result);
  if (!s) core::log::PlainLine("jsonrpc2 handler: sending response " + req.id.Key() + ": " + s.error().text());
}

void Server::ServeStream(std::unique_ptr<Stream> stream) {
  auto chain = std::make_shared<Chain>();
  chain->self_ = chain;
  Handler* handler = handler_;
  auto isConcurrent = options_.IsConcurrentMethod;

  auto onMessage = [handler, chain, isConcurrent](const std::shared_ptr<Connection>& conn, Message msg) {
    // Asked once per message, on the reader task, before the message moves.
    bool now = msg.method == "$/cancelRequest" || isConcurrent(msg.method);
    auto run = [handler, conn, msg = std::move(msg)]() mutable {
      Request req;
      req.method = std::move(msg.method);
      req.hasParams = msg.hasParams;
      req.params = std::move(msg.params);
      req.isNotification = msg.kind == Message::Kind::Notification;
      req.id = req.isNotification ? RequestID::Number(0) : msg.id;
      std::weak_ptr<Connection> w = conn;
      req.notify = [w](const core::Context&, const std::string& method, const Json& params) -> core::Status {
        auto c = w.lock();
        if (!c) return Fail(ErrClosed());
        return c->Notify(method, params);
      };
      req.call = [w](const core::Context& ctx, const std::string& method, const Json& params) -> core::Result<Json> {
        auto c = w.lock();
        if (!c) return Fail(ErrClosed());
        return c->Call(ctx, method, params);
      };
      if (req.method == "exit") {
        (void)handler->Handle(req);
        conn->Close();
        return;
      }
      Outcome out = handler->Handle(req);
      ReplyFor(*conn, req, out);
    };
    if (now) {
      core::Go(std::move(run));
    } else {
      chain->Push(std::move(run));
    }
  };

  auto conn = Connection::New(std::move(stream), onMessage);
  conn->Start();
  conn->WaitClosed();
}

core::Status Server::RunStdio() {
  ServeStream(NewStdio());
  return {};
}

core::Status Server::RunTCP(const std::string& address, std::shared_ptr<TlsServerConfig> tls,
                            std::function<void(int)> onListening) {
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string portText = colon == std::string::npos ? "0" : address.substr(colon + 1);
  if (host.empty()) host = "0.0.0.0";
  int port = 0;
  try {
    port = std::stoi(portText);
  } catch (...) {
    return Fail("listen tcp " + address + ": address " + address + ": invalid port");
  }
  if (port < 0 || port > 65535) return Fail("listen tcp: address " + portText + ": invalid port");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
    return Fail("listen tcp " + address + ": no such host");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Errno("listen tcp " + address + ": socket", "", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Errno("listen tcp " + address + ": bind", "", e));
  }
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Errno("listen tcp " + address + ": listen", "", e));
  }
  if (onListening) {
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    onListening(ntohs(sa.sin_port));
  }
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::Errno("accept tcp " + address, "", e));
    }
    core::Go([this, c, tls] {
      std::unique_ptr<Stream> s;
      if (tls) {
        auto t = AcceptTls(tls, c);
        if (!t) {
          core::log::PlainLine("http: TLS handshake error: " + t.error().text());
          return;
        }
        s = std::move(*t);
      } else {
        s = NewFdStream(c, c, true);
      }
      ServeStream(std::move(s));
    });
  }
}

}  // namespace quillmar::rpc
