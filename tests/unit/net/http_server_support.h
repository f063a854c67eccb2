// What the HTTP server tests share: Beast's synchronous client side as a
// small HTTP client and a running server on a loopback port.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/http_internal.h"
#include "net/http_server.h"
#include "support/self_signed.h"

namespace httptest {

using namespace quillmar::core;
using namespace quillmar::net;
using namespace std::chrono_literals;
using namespace testsupport;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// ---- clients ----

struct Reply {
  // Stays 0 when the exchange fails: Exchange then returns with error set and the rest left empty.
  int status = 0;
  Headers headers;
  std::string body;
  std::string error;  // a transport failure
  // Returns the first match, ignoring case, and "" when there is none, so an absent header and an
  // empty one look the same.
  std::string Header(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (internal::EqualFold(k, name)) return v;
    }
    return "";
  }
};

// Sets both the receive and the send limit. timeval wants seconds and microseconds apart: 1500 ms
// becomes 1 s and 500000 us.
inline void SetRecvTimeout(int fd, std::chrono::milliseconds d) {
  timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct Call {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;
  std::string body;
  bool chunked = false;
};

// Works on any synchronous stream, plain or TLS, and leaves it open, so a caller can run several
// exchanges over one connection.
template <class Stream>
Reply Exchange(Stream& s, const Call& c, int port) {
  Reply out;
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(c.method), c.target, 11};
  if (req.method() == bhttp::verb::unknown) req.method_string(c.method);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // insert, unlike set, keeps repeated names, so a call can send two Cookie lines.
  for (auto& [k, v] : c.headers) req.insert(k, v);
  req.body() = c.body;
  if (c.chunked) req.chunked(true);
  else if (!c.body.empty() || c.method == "POST" || c.method == "PUT") req.prepare_payload();
  beast::error_code ec;
  bhttp::write(s, req, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  beast::flat_buffer buf;
  std::optional<bhttp::response_parser<bhttp::string_body>> p;
  do {  // interim answers (100 Continue) come first
    // A parser takes just one message, so each turn needs a new one. buf stays outside the loop
    // because it may already hold bytes of the next answer.
    p.emplace();
    // Lifts Beast's own body limit to 64 MiB.
    p->body_limit(64u << 20);
    // An answer to HEAD may announce a length but carries no body; without this the read would
    // wait for bytes that do not come.
    p->skip(c.method == "HEAD");
    bhttp::read(s, buf, *p, ec);
    if (ec) {
      out.error = ec.message();
      return out;
    }
  } while (p->get().result_int() == 100);
  auto& res = p->get();
  out.status = res.result_int();
  for (auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

// One kept-alive connection.
class Client {
 public:
  explicit Client(int port) : port_(port), sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    SetRecvTimeout(sock_.native_handle(), 10s);
  }
  Reply Do(const Call& c) { return Exchange(sock_, c, port_); }
  tcp::socket& socket() { return sock_; }

 private:
  int port_;
  // Must stay above sock_: members are built in this order and destroyed in reverse, so the
  // context outlives its socket.
  asio::io_context io_;
  tcp::socket sock_;
};

// The temporary Client closes its connection at the end of the statement, so each Fetch uses a new
// one.
inline Reply Fetch(int port, const Call& c) { return Client(port).Do(c); }
inline Reply Get(int port, std::string target, Headers headers = {}) {
  Call c;
  c.target = std::move(target);
  c.headers = std::move(headers);
  return Fetch(port, c);
}

// ---- server fixture ----

struct Running {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::unique_ptr<Server> server;
  int port = 0;
  std::thread serving;
  // Written by the serving thread, so read it only after that thread is joined.
  Status served;

  // Register routes on router first. A failed ASSERT leaves just this function, not the calling
  // test, with port still 0 if Listen did not succeed.
  void Start(ServerOptions opts = {}, const std::string& certPEM = "", const std::string& keyPEM = "") {
    server = std::make_unique<Server>(router, opts);
    if (!certPEM.empty()) {
      ASSERT_TRUE(server->SetTls(certPEM, keyPEM));
    }
    auto p = server->Listen("127.0.0.1:0");
    ASSERT_TRUE(p) << p.error().text();
    port = *p;
    serving = std::thread([this] { served = server->Serve(); });
  }
  ~Running() {
    // Shutdown has to come before join, since it is what makes Serve return. Without the join,
    // destroying a running std::thread would terminate the program.
    if (server) (void)server->Shutdown(2s);
    if (serving.joinable()) serving.join();
  }
};

}  // namespace httptest
