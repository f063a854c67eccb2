// Listening, accepting and the server's life: binding, the accept loop with
// its back-off, serving on the I/O threads and the graceful shut-down. The
// sessions and WebSockets live in their own units (http_core.h).
#include <openssl/ssl.h>

#include <boost/asio/ip/v6_only.hpp>
#include <future>

#include "core/context.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "net/http_core.h"
#include "net/tls.h"

namespace quillmar::net {

using namespace core;
namespace asio = boost::asio;
using internal::error_code;
using internal::tcp;

namespace internal {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Only system errors carry an errno value. Other categories, such as resolver errors, number their
// codes differently and so keep their own message.
std::string ErrText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category()) {
    return ErrnoText(ec.value());
  }
  return ec.message();
}

namespace {

// ---- accepting ----

void AcceptNext(Core* core, std::weak_ptr<Core> weak);

// Runs on the acceptor's strand and queues the next accept itself, so at most one is pending. The
// chain ends on an abort, on shutdown, on a lasting error or when the session launch returns
// false.
void OnAccepted(Core* core, std::weak_ptr<Core> weak, error_code ec, tcp::socket socket) {
  if (ec) {
    if (ec == asio::error::operation_aborted || core->ShuttingDown()) return;
    // These errors concern a passing shortage or one lost connection, not the listening socket, so
    // accepting goes on after a delay. Any other error is final.
    int v = ec.value();
    bool temporary = v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EINTR ||
                     v == EAGAIN || v == EPROTO;
    if (temporary) {
      // Out of descriptors or memory for a moment: wait and try again.
      core->acceptBackoff = core->acceptBackoff.count() == 0
                                ? std::chrono::milliseconds(5)
                                : std::min(core->acceptBackoff * 2, std::chrono::milliseconds(1000));
      log::Warn("http: accept error; retrying",
                {{"error", ErrText(ec)}, {"delay", FormatDuration(core->acceptBackoff)}});
      // The timer shares the acceptor's strand, so its handler cannot overlap the close posted by
      // Shutdown. The delay runs 5, 10, 20 and so on up to 640 ms, then stays at 1000 ms until an
      // accept succeeds.
      core->acceptRetry.emplace(core->acceptor->get_executor());
      core->acceptRetry->expires_after(core->acceptBackoff);
      core->acceptRetry->async_wait([core, weak](error_code e) {
        if (!e) AcceptNext(core, weak);
      });
      return;
    }
    // Serve sleeps on cv and returns this error. It is set under mu so that the wake-up cannot
    // slip between Serve's check and its wait.
    std::lock_guard lk(core->mu);
    core->acceptErr = Error::New("accept tcp " + core->boundAddress + ": " + ErrText(ec));
    core->cv.notify_all();
    return;
  }
  core->acceptBackoff = std::chrono::milliseconds(0);
  error_code pe;
  // Requests and answers are small and each is written whole: nothing is
  // gained by holding one back until the last is acknowledged.
  socket.set_option(tcp::no_delay(true), pe);
  // Fails when the peer has already gone; the session is then still launched, with an empty remote
  // address.
  auto peer = socket.remote_endpoint(pe);
  std::string remote = pe ? "" : FormatEndpoint(peer);
  bool registered = core->tls ? LaunchTlsSession(*core, weak, std::move(socket), std::move(remote))
                              : LaunchPlainSession(*core, weak, std::move(socket), std::move(remote));
  if (registered) AcceptNext(core, weak);
}

void AcceptNext(Core* core, std::weak_ptr<Core> weak) {
  if (!core->acceptor || !core->acceptor->is_open()) return;
  // Each accepted socket gets a strand of its own: handlers of one connection run one after
  // another, while different connections spread over the I/O threads. The accept handler itself
  // runs on the acceptor's strand.
  core->acceptor->async_accept(asio::make_strand(core->ioc), [core, weak](error_code ec, tcp::socket socket) {
    OnAccepted(core, weak, ec, std::move(socket));
  });
}

}  // namespace
}  // namespace internal

// ---- Server ----

Server::Server(std::shared_ptr<Router> router, ServerOptions opts)
    : core_(std::make_shared<internal::Core>(std::move(router), opts)) {}

// With no grace, requests in progress get no time to finish, though closing connections may still
// hold this up for about two seconds. After an earlier Shutdown it only picks up that result.
Server::~Server() { (void)Shutdown(std::chrono::milliseconds(0)); }

// Returns the port really bound, so port 0 yields the one the system picked. mu is held
// throughout, so two callers cannot both pass the check for an existing acceptor.
Result<int> Server::Listen(const std::string& address) {
  auto& c = *core_;
  std::lock_guard lk(c.mu);
  const std::string prefix = "listen tcp " + address + ": ";
  if (c.acceptor) return Fail(prefix + "the server is already listening");
  if (c.shuttingDown) return Fail(prefix + "http: Server closed");
  // Splits at the last colon: "[::1]:8080" gives host "[::1]" and port "8080". An unbracketed
  // "::1:80" leaves colons in the host and is refused below.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(prefix + "address " + address + ": missing port in address");
  std::string host = address.substr(0, colon), portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(prefix + "address " + address + ": too many colons in address");
  }
  int port = -1;
  // The limit of five digits keeps stoi from overflowing; "70000" gets through here and falls to
  // the range check. Empty or non-numeric text leaves -1.
  if (!portText.empty() && portText.size() <= 5 &&
      std::all_of(portText.begin(), portText.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    port = std::stoi(portText);
  }
  if (port < 0 || port > 65535) return Fail(prefix + "address " + portText + ": invalid port");

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<uint16_t>(port));  // both families when the system allows
    candidates.emplace_back(tcp::v4(), static_cast<uint16_t>(port));
  } else {
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, static_cast<uint16_t>(port));
    } else {
      tcp::resolver resolver(c.ioc);
      auto results = resolver.resolve(host, portText, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) return Fail(prefix + "lookup " + host + ": no such host");
      // Takes the first IPv4 result and falls back to the first result of any kind, so a name
      // leads to a single candidate.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          candidates.push_back(r.endpoint());
          break;
        }
      }
      if (candidates.empty()) candidates.push_back(results.begin()->endpoint());
    }
  }
  Error lastErr;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    tcp::acceptor acc(asio::make_strand(c.ioc));
    error_code ec;
    // Only a failure to open moves on to the next candidate. A failed bind or listen ends the call
    // at once, so a port taken on the IPv6 wildcard is reported rather than retried on IPv4.
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastErr = Error::New(prefix + "socket: " + internal::ErrText(ec));
      continue;  // no IPv6 here: the IPv4 wildcard follows
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    // Lets the one IPv6 wildcard socket take IPv4 clients too. It must be set before bind, and a
    // refusal is not reported because bind overwrites ec.
    if (host.empty() && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) return Fail(prefix + "bind: " + internal::ErrText(ec));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(prefix + "listen: " + internal::ErrText(ec));
    auto local = acc.local_endpoint(ec);
    c.acceptor.emplace(std::move(acc));
    c.listenAddress = address;
    c.boundAddress = internal::FormatEndpoint(local);
    if (host.empty()) c.boundAddress = (ep.address().is_v6() ? "[::]:" : "0.0.0.0:") + std::to_string(local.port());
    return static_cast<int>(local.port());
  }
  return Fail(lastErr);
}

std::string Server::Address() const {
  std::lock_guard lk(core_->mu);
  return core_->boundAddress;
}

// The new context replaces the old one only after the key pair has loaded, so a failed call leaves
// the earlier setting in place and frees the new context through its owner.
Status Server::SetTls(const std::string& certPEM, const std::string& keyPEM) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail("tls: " + SslErrorText());
  auto owned = std::make_shared<asio::ssl::context>(ctx);  // takes the reference
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (auto s = LoadKeyPair(ctx, certPEM, keyPEM); !s) return s;
  std::lock_guard lk(core_->mu);
  // The accept handler reads tls without taking mu, so it must not change once serving has begun.
  if (core_->serving) return Fail("tls: the server is already serving");
  core_->tls = std::move(owned);
  return {};
}

Status Server::SetTlsContext(ssl_ctx_st* ctx) {
  if (!ctx) return Fail("tls: no context");
  // The asio context frees one reference when destroyed. The extra one taken here leaves the
  // caller's own reference untouched, also on the early return below.
  SSL_CTX_up_ref(ctx);
  auto owned = std::make_shared<asio::ssl::context>(ctx);
  std::lock_guard lk(core_->mu);
  if (core_->serving) return Fail("tls: the server is already serving");
  core_->tls = std::move(owned);
  return {};
}

// Blocks until shutdown begins or accepting fails for good. It returns success as soon as shutdown
// starts, not when it has finished.
Status Server::Serve() {
  auto& c = *core_;
  {
    std::unique_lock lk(c.mu);
    if (c.shuttingDown) return {};
    if (!c.acceptor) return Fail("http: Serve called before Listen");
    if (c.serving) return Fail("http: the server is already serving");
    c.serving = true;
    // Without this guard run() would return, and the threads end, whenever no handler is pending.
    c.work.emplace(c.ioc.get_executor());
    int n = std::max(1, c.opts.ioThreads);
    for (int i = 0; i < n; ++i) c.threads.emplace_back([io = &c.ioc] { io->run(); });
    // The first accept is started on the acceptor's strand, like the later ones, so it cannot
    // overlap a close.
    asio::post(c.acceptor->get_executor(),
               [core = &c, weak = std::weak_ptr<internal::Core>(core_)] { internal::AcceptNext(core, weak); });
  }
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.shuttingDown || static_cast<bool>(c.acceptErr); });
  if (c.acceptErr && !c.shuttingDown) return Fail(c.acceptErr);
  return {};
}

// The first caller does the work in stages: stop accepting, ask connections to finish, wait out
// the grace, force the rest closed, join the threads. Later callers wait for shutdownDone and get
// the same result.
Status Server::Shutdown(std::chrono::milliseconds grace) {
  auto& c = *core_;
  std::vector<std::shared_ptr<internal::Conn>> conns;
  {
    std::unique_lock lk(c.mu);
    if (c.shuttingDown) {
      c.cv.wait(lk, [&] { return c.shutdownDone; });
      if (c.shutdownErr) return Fail(c.shutdownErr);
      return {};
    }
    c.shuttingDown = true;
    c.cv.notify_all();
    for (auto& [id, e] : c.conns) conns.push_back(e.conn);
  }
  bool running = !c.threads.empty();
  if (c.acceptor) {
    // With no I/O threads a posted close would never run and the wait would hang, so the acceptor
    // is then closed directly. Otherwise the wait also keeps the promise alive, which the handler
    // uses by reference.
    if (running) {
      std::promise<void> closed;
      auto done = closed.get_future();
      asio::post(c.acceptor->get_executor(), [&c, &closed] {
        error_code ignored;
        c.acceptor->close(ignored);
        if (c.acceptRetry) c.acceptRetry->cancel();
        closed.set_value();
      });
      done.wait();
    } else {
      error_code ignored;
      c.acceptor->close(ignored);
    }
  }
  for (auto& conn : conns) conn->PostShutdown();
  conns.clear();

  Error result;
  {
    std::unique_lock lk(c.mu);
    auto deadline = Clock::now() + grace;
    // Requests in progress may finish; idle connections and WebSockets are closing.
    c.cv.wait_until(lk, deadline, [&] { return c.conns.empty(); });
    // Only requests still active at the deadline make the result an error; a leftover idle
    // connection does not.
    if (c.active > 0) result = ErrDeadlineExceeded();
    for (auto& [id, e] : c.conns) conns.push_back(e.conn);
  }
  for (auto& conn : conns) conn->PostForceClose();
  conns.clear();
  {
    std::unique_lock lk(c.mu);
    // Closed connections leave the table once their pending operations end.
    c.cv.wait_for(lk, std::chrono::seconds(2), [&] { return c.conns.empty(); });
    c.stopped = true;
  }
  // Must come before the joins: while the guard exists, run() does not return.
  c.work.reset();
  bool onIoThread = false;
  for (auto& t : c.threads) {
    if (t.get_id() == std::this_thread::get_id()) onIoThread = true;
  }
  // A thread cannot join itself, so a call made from an I/O thread skips the joins.
  if (!onIoThread) {
    for (auto& t : c.threads) {
      if (t.joinable()) t.join();
    }
    c.threads.clear();
  }
  std::lock_guard lk(c.mu);
  // Set after the joins, so callers waiting above do not return before the threads have been dealt
  // with.
  c.shutdownDone = true;
  c.shutdownErr = result;
  c.cv.notify_all();
  if (result) return Fail(result);
  return {};
}

}  // namespace quillmar::net
