// WebSockets of the HTTP server, driven by Beast's WebSocket client.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "net/http_server_support.h"
#include "support/wait.h"

using namespace httptest;

namespace websocket = beast::websocket;

namespace {

using WsClient = websocket::stream<tcp::socket>;

// Connects to the loopback address and runs the handshake, leaving the server's answer in res when
// given. A caller that passes failed gets the error code there and must check it; without it, a
// failed handshake counts as a test failure. The client is returned in both cases, so a non-null
// result does not mean an open connection. An empty origin sends no Origin header.
std::unique_ptr<WsClient> DialWs(asio::io_context& io, int port, const std::string& target, const std::string& origin,
                                 bhttp::response<bhttp::string_body>* res = nullptr,
                                 beast::error_code* failed = nullptr) {
  auto ws = std::make_unique<WsClient>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  SetRecvTimeout(ws->next_layer().native_handle(), 10s);
  // Beast calls the decorator on the upgrade request before sending it. It stays stored in the
  // stream after DialWs returns, so it holds its own copy of origin.
  ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
    if (!origin.empty()) r.set(bhttp::field::origin, origin);
  }));
  // The handshake needs a response to write into, even when the caller does not want it.
  websocket::response_type local;
  beast::error_code ec;
  ws->handshake(res ? *res : local, "127.0.0.1:" + std::to_string(port), target, ec);
  if (failed) *failed = ec;
  else if (ec) ADD_FAILURE() << "handshake: " << ec.message();
  return ws;
}

}  // namespace

TEST(HttpWebSocket, EchoWithPingsAndServerSideEnd) {
  Running s;
  std::promise<std::string> ended;
  WebSocketOptions opts;
  // The client loop below runs for 1000ms, two and a half times the pong time-out, so a server
  // that missed the pongs would cut the connection within it.
  opts.pingInterval = 50ms;
  opts.pongTimeout = 400ms;
  // ReadEach returns only when the connection has ended, and gives the reason. Both clients of
  // this test use this handler, but a promise can be set only once, so just the one asking for
  // report=1 delivers its reason.
  s.router->HandleWebSocket("/ws", opts, [&](const std::shared_ptr<WebSocket>& ws, const Request& r) {
    Error why = ws->ReadEach([&](WebSocketMessage m) { (void)ws->Send((m.binary ? "bin:" : "txt:") + m.data); });
    if (r.QueryParam("report") == "1") ended.set_value(why.text());
  });
  s.Start();
  asio::io_context io;

  // A reading client answers pings and stays connected well past the pong time-out.
  auto ws = DialWs(io, s.port, "/ws", "http://127.0.0.1:" + std::to_string(s.port));
  std::atomic<int> pings{0};
  // Beast handles control frames, and answers pings, only inside a read call, so it is the read in
  // the loop below that keeps this client alive.
  ws->control_callback([&](websocket::frame_type k, beast::string_view) {
    if (k == websocket::frame_type::ping) ++pings;
  });
  auto start = std::chrono::steady_clock::now();
  int n = 0;
  while (std::chrono::steady_clock::now() - start < 1000ms) {
    // Even numbers go out as text and odd ones as binary, and the server's prefix shows which kind
    // it saw: 0 comes back as "txt:m0", 1 as "bin:m1".
    ws->text(n % 2 == 0);
    ws->write(asio::buffer("m" + std::to_string(n)));
    beast::flat_buffer buf;
    ws->read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), (n % 2 == 0 ? "txt:m" : "bin:m") + std::to_string(n));
    ++n;
    std::this_thread::sleep_for(30ms);
  }
  // One second at a 50ms interval has room for about twenty pings; asking for five leaves slack
  // for a slow machine.
  EXPECT_GE(pings.load(), 5);
  ws->close(websocket::close_code::normal);

  // A client that never reads never answers a ping: the server ends it.
  auto mute = DialWs(io, s.port, "/ws?report=1", "");
  // The future may be taken after the handler has set the value, since the promise keeps it.
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "websocket: no pong within 400ms");
}

// Follows each way an upgrade can be turned down: by origin (403), by missing or wrong handshake
// headers (400), and by a handler that answers before upgrading (401). The last dial shows the
// same handler accepting.
TEST(HttpWebSocket, OriginRefusedAndPlainRequestsAreNotUpgraded) {
  Running s;
  std::atomic<int> served{0};
  WebSocketOptions opts;
  opts.checkOrigin = [](const Request& r) {
    std::string o = r.Header("Origin");
    return o.empty() || o == "http://" + r.Header("Host") || o == "https://" + r.Header("Host");
  };
  s.router->HandleWebSocket("/ws", opts, [&](const std::shared_ptr<WebSocket>&, const Request&) { ++served; });
  // Upgrading by hand lets a handler answer before upgrading.
  s.router->Handle("GET", "/auth-ws", [](const Request& r, Response& w) {
    // Returning before the upgrade leaves w an ordinary response, which the client sees as a
    // failed handshake with this status and body.
    if (r.QueryParam("ticket") != "t") {
      w.status = 401;
      w.SetHeader("Content-Type", "application/json");
      w.body = "{\"error\":\"authentication required\"}\n";
      return;
    }
    Cookie seen;
    seen.name = "seen";
    seen.value = "1";
    // The cookie has to be set before the upgrade, because it travels in the headers of the 101
    // response, where the client looks for it below.
    w.SetCookie(seen);
    // The result is tested before use, and without a connection the handler just returns. With
    // one, Wait holds the handler until the connection ends.
    auto ws = UpgradeWebSocket(r, w, {});
    if (!ws) return;
    (void)(*ws)->Send("welcome");
    (*ws)->Wait();
  });
  s.Start();
  asio::io_context io;

  bhttp::response<bhttp::string_body> res;
  beast::error_code ec;
  // Only the response and the error matter here, so the returned client is dropped at once.
  DialWs(io, s.port, "/ws", "http://evil.example", &res, &ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result_int(), 403);

  Reply plain = Get(s.port, "/ws");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Bad Request\n");
  Reply wrongVersion = Get(s.port, "/ws",
                           {{"Connection", "Upgrade"},
                            {"Upgrade", "websocket"},
                            {"Sec-WebSocket-Version", "8"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(wrongVersion.status, 400);
  // The refusal of version 8 also tells the client which version the server speaks.
  EXPECT_EQ(wrongVersion.Header("Sec-WebSocket-Version"), "13");
  // None of the three refused requests may have reached the WebSocket handler.
  EXPECT_EQ(served.load(), 0);

  DialWs(io, s.port, "/auth-ws", "", &res, &ec);
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_EQ(res.body(), "{\"error\":\"authentication required\"}\n");

  auto ws = DialWs(io, s.port, "/auth-ws?ticket=t", "http://127.0.0.1:" + std::to_string(s.port), &res, &ec);
  // The read below needs an open connection, so the test stops here if the handshake failed.
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 101);
  EXPECT_EQ(std::string(res[bhttp::field::set_cookie]), "seen=1");
  beast::flat_buffer buf;
  ws->read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "welcome");
  ws->close(websocket::close_code::normal);
}

// Four threads send fifty messages each over one connection. The client checks that none is torn
// or out of its sender's order, then that close codes and reasons cross in both directions.
TEST(HttpWebSocket, SendsFromManyThreadsArriveWholeAndClosesCarryTheirReason) {
  Running s;
  std::promise<std::string> peerClose;
  s.router->HandleWebSocket("/burst", {}, [](const std::shared_ptr<WebSocket>& ws, const Request&) {
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      // Each thread holds its own reference to the connection and its own copy of t, which the
      // loop goes on changing. A failed ASSERT_TRUE inside ends that sender only.
      senders.emplace_back([ws, t] {
        for (int i = 0; i < 50; ++i) {
          ASSERT_TRUE(ws->Send("t" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::string(1000, 'x')));
        }
      });
    }
    // Joining first puts all 200 sends before the close.
    for (auto& th : senders) th.join();
    ws->Close(4001, "bye");
    // After Wait the connection is over, so Err is final and a further Send must fail. A close
    // begun by this side reads as "connection closed", without the code.
    ws->Wait();
    EXPECT_EQ(ws->Err().text(), "websocket: connection closed");
    EXPECT_FALSE(ws->Send("late"));
  });
  s.router->HandleWebSocket("/listen", {}, [&](const std::shared_ptr<WebSocket>& ws, const Request&) {
    peerClose.set_value(ws->ReadEach([](WebSocketMessage) {}).text());
  });
  s.Start();
  asio::io_context io;

  auto ws = DialWs(io, s.port, "/burst", "");
  // The number expected next from each sender; a sender not seen yet starts at 0.
  std::map<int, int> next;
  int got = 0;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buf;
    ws->read(buf, ec);
    if (ec) break;
    std::string m = beast::buffers_to_string(buf.data());
    // A message looks like "t2-17-xxx...": the sender is the single digit at index 1, and the
    // number starts at index 3, where stoi stops at the dash.
    int t = m[1] - '0';
    int i = std::stoi(m.substr(3));
    EXPECT_EQ(i, next[t]++);  // each sender's messages in its order
    // For "t2-17-" the second dash is at index 5, so the whole length is 5 + 1 + 1000 = 1006; a
    // cut or mixed message would differ.
    EXPECT_EQ(m.size(), m.find('-', 3) + 1001);
    ++got;
  }
  // This error means that a close frame arrived, not that the connection merely broke off.
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(got, 200);
  EXPECT_EQ(ws->reason().code, 4001);
  EXPECT_EQ(std::string(ws->reason().reason.c_str()), "bye");

  auto ws2 = DialWs(io, s.port, "/listen", "");
  // Beast's enum has no name for 4000, hence the cast.
  ws2->close(websocket::close_reason(static_cast<websocket::close_code>(4000), "done"));
  auto f = peerClose.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: close 4000 (done)");
}

TEST(HttpServer, ShutdownSaysGoodbyeToWebSockets) {
  Running s;
  std::promise<std::string> why;
  std::atomic<bool> serving{false};
  s.router->HandleWebSocket("/ws", {}, [&](const std::shared_ptr<WebSocket>& ws, const Request&) {
    // Set before the blocking read, so the test can wait until the handler runs and Shutdown meets
    // an open WebSocket.
    serving = true;
    why.set_value(ws->ReadEach([](WebSocketMessage) {}).text());
  });
  s.Start();
  asio::io_context io;
  auto ws = DialWs(io, s.port, "/ws", "");
  // Beast answers a close frame only within a read, so the client must already be reading on
  // another thread while Shutdown runs.
  auto reader = std::async(std::launch::async, [&] {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws->read(buf, ec);
    return std::make_pair(ec, ws->reason().code);
  });
  EXPECT_TRUE(testsupport::Eventually([&] { return serving.load(); }));
  EXPECT_TRUE(s.server->Shutdown(2s));
  auto [ec, code] = reader.get();
  EXPECT_EQ(ec, websocket::error::closed);
  // 1001 is the protocol's "going away" code.
  EXPECT_EQ(code, 1001);
  EXPECT_EQ(why.get_future().get(), "websocket: connection closed");
}

// The asynchronous face: the handler starts it and returns, messages reach
// the callback in order, a handler that stops taking them stops the reading,
// Post refuses past its bound and the end reaches the end callback.
TEST(HttpWebSocket, TheAsynchronousFaceDeliversInOrderPausesAndOutlivesItsHandler) {
  Running s;
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::string> postResults;
  std::shared_ptr<WebSocket> server;
  std::promise<std::string> ended;
  std::promise<std::string> afterEnd;
  WebSocketOptions opts;
  opts.maxQueuedMessages = 4;
  opts.maxQueuedSends = 3;
  s.router->HandleWebSocket("/ws", opts, [&](const std::shared_ptr<WebSocket>& ws, const Request&) {
    // Kept outside the handler so that the test can use the connection after the handler has
    // returned. It is set before Start, so an echo received by the client shows that it is there.
    server = ws;
    ws->Start(
        [&, ws](WebSocketMessage m) {
          {
            // The callback runs on a server thread while the test reads the same vectors.
            std::lock_guard lk(mu);
            got.push_back(m.data);
          }
          if (m.data == "burst") {
            // On the strand nothing leaves before the callback returns.
            for (int i = 0; i < 4; ++i) {
              auto st = ws->Post("b" + std::to_string(i));
              std::lock_guard lk(mu);
              postResults.push_back(st ? "ok" : st.error().text());
            }
          } else if (m.data.rfind("hold", 0) != 0) {
            (void)ws->Post("echo:" + m.data);
          }
          // Messages starting with "hold" stay untaken and count against the bound of four until
          // the test calls Taken for them.
          if (m.data.rfind("hold", 0) != 0) ws->Taken();
        },
        [&](const Error& why) {
          ended.set_value(why.text());
          server->AfterWritten([&](const Status& st) { afterEnd.set_value(st ? "ok" : st.error().text()); });
        });
  });
  s.Start();
  asio::io_context io;
  auto ws = DialWs(io, s.port, "/ws", "");
  auto readText = [&] {
    beast::flat_buffer buf;
    ws->read(buf);
    return beast::buffers_to_string(buf.data());
  };
  auto count = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };

  for (std::string m : {"a", "b"}) ws->write(asio::buffer(m));
  for (std::string want : {"echo:a", "echo:b"}) EXPECT_EQ(readText(), want);
  // Once what was posted has been written, a burst finds the queue empty.
  std::promise<std::string> flushed;
  // An echo still queued would use one of the three send places, and b2 would then be refused
  // instead of b3.
  server->AfterWritten([&](const Status& st) { flushed.set_value(st ? "ok" : st.error().text()); });
  EXPECT_EQ(flushed.get_future().get(), "ok");
  ws->write(asio::buffer(std::string("burst")));
  for (std::string want : {"b0", "b1", "b2"}) EXPECT_EQ(readText(), want);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(postResults, (std::vector<std::string>{"ok", "ok", "ok", ErrWebSocketBacklog().text()}));
  }

  // Held messages: reading stops at the bound, and goes on once half are taken.
  for (int i = 0; i < 10; ++i) ws->write(asio::buffer("hold" + std::to_string(i)));
  // Three messages came before (a, b and burst), and four held ones fill the bound.
  ASSERT_TRUE(testsupport::Eventually([&] { return count() == 3 + 4; }));
  // Gives a fifth held message time to show up if reading had not stopped.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(), 3u + 4) << "not read while four wait";
  server->Taken();
  server->Taken();
  // Two taken leaves two waiting, half the bound, so reading resumes and two more arrive: six held
  // messages in all.
  ASSERT_TRUE(testsupport::Eventually([&] { return count() == 3 + 6; }));
  for (int i = 0; i < 6; ++i) server->Taken();
  ASSERT_TRUE(testsupport::Eventually([&] { return count() == 3 + 10; }));
  {
    std::lock_guard lk(mu);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[3 + i], "hold" + std::to_string(i));
  }
  for (int i = 0; i < 4; ++i) server->Taken();  // reading again: the close is read

  ws->close(websocket::close_reason(static_cast<websocket::close_code>(4000), "done"));
  EXPECT_EQ(ended.get_future().get(), "websocket: close 4000 (done)");
  // Waiting for writes on an ended connection reports why it ended.
  EXPECT_EQ(afterEnd.get_future().get(), "websocket: close 4000 (done)");
  EXPECT_FALSE(server->Post("late"));
}

// One timer watches every write: a peer that keeps reading a steady flow of
// large messages, for many times the write time-out, stays connected; a peer
// that stops reading is dropped once a write has waited the time-out.
TEST(HttpWebSocket, OnlyAWriteThatWaitsTheTimeOutEndsTheConnection) {
  Running s;
  std::promise<std::string> steadyEnd, stalledEnd;
  WebSocketOptions opts;
  opts.writeTimeout = 400ms;
  // 256 KiB a message. The steady client gets 150 of them at least 10ms apart, so its flow lasts
  // over 1.5s, several times the time-out. The stalled one is offered up to 4000, about 1 GB, far
  // more than socket buffers normally hold, so a Send must end up waiting.
  const std::string big(256 << 10, 'x');
  s.router->HandleWebSocket("/ws", opts, [&](const std::shared_ptr<WebSocket>& ws, const Request& r) {
    const bool steady = r.QueryParam("steady") == "1";
    Status st;
    // The first failed Send ends the loop and its error is what the promise reports.
    for (int i = 0; st && i < (steady ? 150 : 4000); ++i) {
      st = ws->Send(big);
      if (steady) std::this_thread::sleep_for(10ms);
    }
    (steady ? steadyEnd : stalledEnd).set_value(st ? "sent" : st.error().text());
    if (steady) ws->Close(1000, "done");
  });
  s.Start();
  asio::io_context io;

  auto reader = DialWs(io, s.port, "/ws?steady=1", "");
  // Zero switches off Beast's limit on message size.
  reader->read_message_max(0);
  int got = 0;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buf;
    reader->read(buf, ec);
    if (ec) break;
    EXPECT_EQ(buf.size(), big.size());
    ++got;
  }
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(got, 150);
  EXPECT_EQ(steadyEnd.get_future().get(), "sent");

  // The client stays in a variable because destroying it would close the socket, and the server
  // would then see a broken connection instead of a stalled one.
  auto mute = DialWs(io, s.port, "/ws", "");
  auto f = stalledEnd.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: write timed out");
}
