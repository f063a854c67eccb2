#include "rpc/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/tasks.h"

namespace quillmar::rpc {

using core::Error;
using core::Fail;

namespace {

// Per connection: what every message shares, built once, and the chain of
// serialized messages. Instead of a task that waits for its predecessor, a
// message that finds the chain busy is queued and run by the task that
// finishes the one before it: the same order, with no thread parked per
// waiting message.
class Serving : public std::enable_shared_from_this<Serving> {
 public:
  Serving(std::shared_ptr<Handler> handler, const std::shared_ptr<Connection>& conn)
      : handler_(std::move(handler)), name_("local:" + std::to_string(conn->Id())) {
    std::weak_ptr<Connection> w = conn;
    notify_ = [w](const core::Context&, const std::string& method, const Json& params) -> core::Status {
      auto c = w.lock();
      if (!c) return Fail(ErrClosed());
      return c->Notify(method, params);
    };
    call_ = [w](const core::Context& ctx, const std::string& method, const Json& params) -> core::Result<Json> {
      auto c = w.lock();
      if (!c) return Fail(ErrClosed());
      return c->Call(ctx, method, params);
    };
    // What the handler builds once for the connection; without it, every
    // message carries the two functions itself.
    if (auto c = handler_->ConnectionContext(notify_, call_)) {
      context_ = std::move(*c);
      hasContext_ = true;
    }
  }

  // Handles msg and replies to it.
  void Run(Connection& conn, Message msg) {
    Request req;
    req.method = std::move(msg.method);
    req.hasParams = msg.hasParams;
    req.params = std::move(msg.params);
    req.isNotification = msg.kind == Message::Kind::Notification;
    req.id = req.isNotification ? RequestID::Number(0) : std::move(msg.id);
    req.connection = name_;
    if (hasContext_) {
      req.context = context_;
    } else {
      req.notify = notify_;
      req.call = call_;
    }
    if (req.method == "exit") {
      (void)handler_->Handle(req);
      conn.Close();
      return;
    }
    Outcome out = handler_->Handle(req);
    Server::ReplyFor(conn, req, out);
  }

  // Queues a serialized message; a task drains the chain when it is idle.
  void Push(const std::shared_ptr<Connection>& conn, Message msg) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(msg));
      if (busy_) return;
      busy_ = true;
    }
    core::Go([self = shared_from_this(), conn] { self->Drain(*conn); });
  }

 private:
  void Drain(Connection& conn) {
    std::unique_lock lk(mu_);
    while (!queue_.empty()) {
      Message msg = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        Run(conn, std::move(msg));
      } catch (...) {
        // A fault never stalls the chain.
      }
      lk.lock();
    }
    busy_ = false;
  }

  std::shared_ptr<Handler> handler_;
  const std::string name_;
  NotifyFunc notify_;
  CallFunc call_;
  core::Context context_;
  bool hasContext_ = false;
  std::mutex mu_;
  bool busy_ = false;
  std::deque<Message> queue_;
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
  core::Status s = werr               ? conn.ReplyError(req.id, *werr)
                   : out.text.empty() ? conn.Reply(req.id, out.result)
                                      : conn.ReplyText(req.id, out.text);
  if (!s) core::log::PlainLine("jsonrpc2 handler: sending response " + req.id.Key() + ": " + s.error().text());
}

void Server::ServeStream(std::unique_ptr<Stream> stream, std::shared_ptr<const Framing> framing, bool readHere) {
  std::shared_ptr<Handler> handler = handler_;
  auto isConcurrent = options_.IsConcurrentMethod;
  // Made on the reader with the connection's first message; only the reader
  // touches this pointer.
  auto serving = std::make_shared<std::shared_ptr<Serving>>();

  // Every task holds the connection and its Serving (and so the handler),
  // so all outlive the last queued message whatever returns or ends first.
  auto onMessage = [handler, serving, isConcurrent](const std::shared_ptr<Connection>& conn, Message msg) {
    if (!*serving) *serving = std::make_shared<Serving>(handler, conn);
    auto& s = *serving;
    // Asked once per message, on the reader task, before the message moves.
    const bool cancel = msg.method == "$/cancelRequest";
    const bool now = cancel || isConcurrent(msg.method);
    if (cancel && msg.kind == Message::Kind::Notification) {
      // A cancellation notification only looks up the in-flight table and
      // ends a context: it runs on the reader, with no task of its own.
      try {
        s->Run(*conn, std::move(msg));
      } catch (...) {
        // The handler answers faults itself; the reader goes on regardless.
      }
    } else if (now) {
      core::Go([s, conn, msg = std::move(msg)]() mutable { s->Run(*conn, std::move(msg)); });
    } else {
      s->Push(conn, std::move(msg));
    }
  };

  auto conn = Connection::New(std::move(stream), onMessage, std::move(framing));
  for (const auto& m : options_.replaceQueued) conn->ReplaceQueued(m);
  if (readHere) return conn->Run();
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
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return Fail("listen tcp " + address + ": no such host");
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
  // Each connection is served on a thread of its own, its reader, rather
  // than on the task executor, so that idle connections never use up the
  // executor's threads; at most kMaxTcpConnections are served at once and
  // the rest wait in the listen queue until one ends.
  struct Slots {
    std::mutex mu;
    std::condition_variable cv;
    size_t live = 0;
    void Release() {
      std::lock_guard lk(mu);
      --live;
      cv.notify_one();
    }
  };
  auto slots = std::make_shared<Slots>();
  // Out of descriptors, memory or threads: wait a little (longer each time,
  // at most a second) and accept again, logging once per run of failures.
  auto backoff = std::chrono::milliseconds(0);
  auto pause = [&](const std::string& what) {
    if (backoff.count() == 0) {
      core::log::Warn("tcp accept failing, retrying", {{"error", what}});
      backoff = std::chrono::milliseconds(5);
    } else {
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
    }
    std::this_thread::sleep_for(backoff);
  };
  for (;;) {
    {
      std::unique_lock lk(slots->mu);
      slots->cv.wait(lk, [&] { return slots->live < kMaxTcpConnections; });
      ++slots->live;
    }
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int e = errno;
      slots->Release();
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        pause(Error::Errno("accept tcp " + address, "", e).text());
        continue;
      }
      ::close(fd);
      return Fail(Error::Errno("accept tcp " + address, "", e));
    }
    // Small replies leave at once instead of waiting for the peer's
    // delayed acknowledgement.
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread([this, c, tls, slots] {
        std::unique_ptr<Stream> s;
        if (tls) {
          auto t = AcceptTls(tls, c);
          if (t) s = std::move(*t);
          else core::log::PlainLine("http: TLS handshake error: " + t.error().text());
        } else {
          s = NewFdStream(c, c, true);
        }
        // This thread reads: an idle client costs it alone.
        if (s) ServeStream(std::move(s), HeaderFraming(), true);
        slots->Release();
      }).detach();
      backoff = std::chrono::milliseconds(0);
    } catch (const std::system_error& e) {
      ::close(c);
      slots->Release();
      pause(std::string("accept tcp ") + address + ": starting a thread: " + e.what());
    }
  }
}

}  // namespace quillmar::rpc
