// The HTTP server over TLS: requests and WebSockets through Beast's TLS
// client with a self-signed certificate, and key pairs that are refused.
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "net/http_server_support.h"

using namespace httptest;

namespace websocket = beast::websocket;

TEST(HttpServer, ServesTlsWithASelfSignedCertificate) {
  std::string dir = TempDir();
  Pem pem = MakeSelfSigned(dir);
  ASSERT_FALSE(pem.cert.empty()) << "openssl could not make a certificate";

  Running s;
  s.router->Handle("GET", "/who", [](const Request& r, Response& w) { w.body = r.tls ? "tls" : "plain"; });
  WebSocketOptions wsOpts;
  wsOpts.pingInterval = 5ms;  // pings interleave with everything below
  s.router->HandleWebSocket("/ws", wsOpts, [](const std::shared_ptr<WebSocket>& ws, const Request&) {
    std::vector<std::thread> senders;
    // Runs until Read yields no message, as when the client closes. Echoes are sent from this one
    // thread, so they keep the order in which the messages came.
    while (auto m = ws->Read()) {
      if (m->data != "burst") {
        (void)ws->Send("echo:" + m->data);
        continue;
      }
      // Writers on several threads while the connection keeps reading.
      for (int t = 0; t < 4; ++t) {
        // ws and t are captured by value: the thread gets its own number and shares ownership of
        // the connection. Four threads with 25 messages each make the 100 bursts counted below,
        // each 2 + 3000 = 3002 bytes long.
        senders.emplace_back([ws, t] {
          for (int i = 0; i < 25; ++i) (void)ws->Send("b" + std::to_string(t) + std::string(3000, 'x'));
        });
      }
    }
    // Needed before the vector goes away, as destroying a thread that was not joined ends the
    // program.
    for (auto& th : senders) th.join();
  });
  s.Start({}, pem.cert, pem.key);

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The certificate signed itself, so it is loaded as its own root; otherwise verify_peer would
  // make the handshake fail.
  ctx.load_verify_file(dir + "/cert.pem");
  ctx.set_verify_mode(asio::ssl::verify_peer);
  {
    beast::ssl_stream<tcp::socket> stream(io, ctx);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(s.port)));
    SetRecvTimeout(stream.next_layer().native_handle(), 10s);
    // Must come before the handshake. Besides the chain, the certificate then has to be issued for
    // this very address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
    stream.handshake(asio::ssl::stream_base::client);
    Reply r = Exchange(stream, Call{"GET", "/who", {}, "", false}, s.port);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "tls");
    Reply again = Exchange(stream, Call{"GET", "/who", {}, "", false}, s.port);  // kept alive over TLS
    EXPECT_EQ(again.body, "tls");
  }
  {
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, ctx);
    beast::get_lowest_layer(ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(s.port)));
    SetRecvTimeout(beast::get_lowest_layer(ws).native_handle(), 10s);
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    // The layers open from the bottom up: TCP, then TLS, then the WebSocket upgrade sent through
    // it.
    ws.handshake("127.0.0.1:" + std::to_string(s.port), "/ws");
    ws.write(asio::buffer(std::string("over tls")));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:over tls");
    ws.write(asio::buffer(std::string("burst")));
    int bursts = 0, echoes = 0;
    // Written while the bursts are coming in, so the server has to read, echo and send from
    // several threads at the same time.
    for (int i = 0; i < 30; ++i) ws.write(asio::buffer("m" + std::to_string(i)));
    // The 130 messages may arrive in any mixture, so the loop counts the two kinds apart and does
    // not expect a fixed sequence.
    while (bursts < 100 || echoes < 30) {
      beast::flat_buffer b;
      ws.read(b);
      std::string m = beast::buffers_to_string(b.data());
      if (m.rfind("echo:m", 0) == 0) {
        // Echoes must keep their order among themselves, so the count so far is also the number of
        // the next one.
        EXPECT_EQ(m, "echo:m" + std::to_string(echoes));
        ++echoes;
      } else {
        // A full size shows that no message was cut short or mixed with another thread's.
        EXPECT_EQ(m.size(), 3002u);
        ++bursts;
      }
    }
    ws.close(websocket::close_code::normal);
  }

  // A plain-text client gets nowhere.
  Reply plain = Get(s.port, "/who");
  // Its request is not a TLS handshake, so it ends in a transport error, not in an HTTP answer.
  EXPECT_NE(plain.error, "");

  // Does not listen: SetTls checks the pair by itself, at the time of the call.
  Server other(std::make_shared<Router>());
  std::string otherDir = TempDir();
  std::string otherKey = MakeSelfSigned(otherDir).key;
  struct Bad {
    std::string cert, key, want;
  };
  // The last row pairs two valid halves from different certificates; each can be read, so just the
  // comparison of the keys can refuse them.
  const Bad bad[] = {
      {"junk", pem.key, "tls: failed to find any PEM data in certificate input"},
      {pem.cert, "junk", "tls: failed to find any PEM data in key input"},
      {pem.cert, otherKey, "tls: private key does not match public key"},
  };
  for (const auto& b : bad) {
    auto st = other.SetTls(b.cert, b.key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), b.want);
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(otherDir);
}
