// The network half of the HTTP server layer, shared by its units: the
// server's Core, the stream types and the entry points of the units that
// serve plain and TLS sessions and WebSockets. Each of those units holds one
// stream type's instantiations, so no unit compiles Beast's HTTP and
// WebSocket operations for both.
//
// Ownership: the server's Core owns the io_context, the listening socket and
// a table of live connections. Asio handlers hold their connection; tasks
// (handlers, WebSocket handles) hold only weak references and post their
// work to the connection's strand through Core::Post, which refuses once the
// I/O threads are winding down, so nothing waits on work that never runs.
//
// Completion handlers are member functions bound with bind_front_handler, so
// each asynchronous operation is instantiated once per signature rather than
// once per lambda.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/http_internal.h"
#include "net/http_server.h"

namespace quillmar::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;
// The layer's private units use core's names (errors, logging, tasks) unqualified.
using namespace core;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using HandshakeRequest = bhttp::request<bhttp::string_body>;
using UpgradeDone = std::function<void(Result<std::shared_ptr<WebSocket>>)>;

template <class T>
void SetTimeout(T& lowest, std::chrono::milliseconds d) {
  if (d.count() > 0) lowest.expires_after(d);
  else lowest.expires_never();
}

// "ip:port", "[v6]:port"; an IPv4-mapped address as IPv4.
std::string FormatEndpoint(const tcp::endpoint& ep);
// The text of a network error, system errors in Go's words.
std::string ErrText(const error_code& ec);

struct Core {
  Core(std::shared_ptr<Router> r, ServerOptions o) : router(std::move(r)), opts(o) {}
  ~Core() {
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else if (t.joinable()) t.join();
    }
  }

  std::shared_ptr<asio::ssl::context> tls;  // before ioc: outlives every stream
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<Router> router;
  ServerOptions opts;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  std::string listenAddress, boundAddress;
  std::vector<std::thread> threads;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false, servingDone = false;
  bool shuttingDown = false, shutdownDone = false;
  bool stopped = false;  // posts refused: the I/O threads are winding down
  Error shutdownErr;
  Error acceptErr;
  struct Entry {
    std::shared_ptr<Conn> conn;
    bool active = false;
  };
  std::map<uint64_t, Entry> conns;
  size_t active = 0;
  uint64_t nextId = 1;

  template <class Ex, class F>
  bool Post(const Ex& ex, F&& f) {
    std::lock_guard lk(mu);
    if (stopped) return false;
    asio::post(ex, std::forward<F>(f));
    return true;
  }
  // Adds a connection; sets *late when shut-down has already begun.
  uint64_t Add(std::shared_ptr<Conn> c, bool* late) {
    std::lock_guard lk(mu);
    *late = shuttingDown;
    uint64_t id = nextId++;
    conns[id] = Entry{std::move(c), false};
    return id;
  }
  void SetActive(uint64_t id, bool a) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end() || it->second.active == a) return;
    it->second.active = a;
    if (a) ++active;
    else --active;
    cv.notify_all();
  }
  void Remove(uint64_t id) {
    std::shared_ptr<Conn> keep;  // released outside the lock
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.active) --active;
    keep = std::move(it->second.conn);
    conns.erase(it);
    cv.notify_all();
  }
  bool ShuttingDown() {
    std::lock_guard lk(mu);
    return shuttingDown;
  }
};

// Serve an accepted connection (http_session_plain.cpp, http_session_tls.cpp):
// register it with core and start it, or close it at once when shut-down has
// already begun. Return whether it was registered before shut-down.
bool LaunchPlainSession(Core& core, std::weak_ptr<Core> weak, tcp::socket socket, std::string remote);
bool LaunchTlsSession(Core& core, std::weak_ptr<Core> weak, tcp::socket socket, std::string remote);

// Take a session's stream over as a WebSocket (websocket_plain.cpp,
// websocket_tls.cpp): answer the handshake req on the strand, register the
// connection and report the handle (or the failure) to done.
void StartWebSocket(Core& core, PlainStream&& stream, const HandshakeRequest& req, Headers extra, WebSocketOptions opts,
                    std::string remote, UpgradeDone done);
void StartWebSocket(Core& core, TlsStream&& stream, const HandshakeRequest& req, Headers extra, WebSocketOptions opts,
                    std::string remote, UpgradeDone done);

}  // namespace quillmar::net::internal
