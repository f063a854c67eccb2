// One upgraded connection on the server's side, for either stream type.
//
// Beast's composed operations over a TLS stream take over a minute to compile
// under the sanitizers when one unit holds them all, so the member
// functions are defined in three headers and each unit instantiates one of
// them for one stream:
//   websocket_conn_accept.h  construction and the opening handshake
//                            (websocket_plain.cpp, websocket_tls.cpp)
//   websocket_conn_read.h    reading messages, into the inbox or to the
//                            asynchronous face (websocket_*_read.cpp)
//   websocket_conn_write.h   the write queue, pings, closing and the end
//                            (websocket_*_write.cpp)
// A unit calls the members of the other groups without seeing their
// bodies; the linker finds them in the unit that instantiates them.
#pragma once

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>

#include "net/http_core.h"

namespace quillmar::net::internal {

namespace websocket = beast::websocket;

template <class Stream>
class WsConn : public Conn, public WsControl, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Core& core, Stream&& s, WebSocketOptions opts, std::string remote);

  // On the strand: answers the handshake and starts serving.
  void Accept(const HandshakeRequest& req, Headers extra, UpgradeDone done);

  void SetId(uint64_t id) { id_ = id; }

  // Conn
  void PostShutdown() override { PostClose(1001, ""); }
  void PostForceClose() override {
    auto self = this->shared_from_this();
    asio::post(ex_, [self] { self->End(Error::New("websocket: server closed")); });
  }

  // WsControl
  bool PostItem(Item item) override {
    auto self = this->shared_from_this();
    return core_.Post(ex_, [self, item = std::move(item)]() mutable { self->Enqueue(std::move(item)); });
  }
  bool PostClose(uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    return core_.Post(ex_, [self, code, reason = std::move(reason)] { self->RequestClose(code, reason); });
  }
  bool PostResume() override {
    auto self = this->shared_from_this();
    return core_.Post(ex_, [self] { self->Resume(); });
  }
  bool PostStart(MessageFn onMessage, EndFn onEnd) override {
    auto self = this->shared_from_this();
    return core_.Post(ex_, [self, onMessage = std::move(onMessage), onEnd = std::move(onEnd)]() mutable {
      self->StartDelivery(std::move(onMessage), std::move(onEnd));
    });
  }
  bool InStrand() const override {
    auto* strand = ex_.template target<asio::strand<asio::io_context::executor_type>>();
    return strand && strand->running_in_this_thread();
  }

 private:
  // websocket_conn_accept.h
  void OnAccept(error_code ec);
  void Started();

  // websocket_conn_read.h
  void StartRead();
  void OnRead(error_code ec, size_t);
  void Resume();
  void StartDelivery(MessageFn onMessage, EndFn onEnd);

  // websocket_conn_write.h
  void Enqueue(Item item);
  void RequestClose(uint16_t code, const std::string& reason);
  void OnCloseTimer(error_code ec);
  void WriteNext();
  void ArmWriteTimer(Clock::time_point at);
  void OnWriteTimer(error_code ec);
  void OnControlWritten(error_code ec);
  void OnWrite(error_code ec, size_t);
  void ArmPing();
  void OnPingTimer(error_code ec);
  void ArmPong();
  void OnPongTimer(error_code ec);
  void End(Error err);

  Core& core_;
  websocket::stream<Stream> ws_;
  asio::any_io_executor ex_;
  WebSocketOptions opts_;
  std::string remote_;
  beast::flat_buffer rbuf_;
  std::shared_ptr<WebSocket::State> st_;
  std::deque<Item> queue_;
  MessageFn onMessage_;  // set: the asynchronous face delivers
  EndFn onEnd_;
  UpgradeDone accepted_;
  bool writing_ = false, reading_ = false, closing_ = false, closeDone_ = false, ended_ = false;
  bool writeTimerArmed_ = false;
  Clock::time_point writeStart_{};  // of the write in progress
  uint64_t id_ = 0;
  Clock::time_point pongDeadline_{};
  asio::steady_timer pingTimer_, pongTimer_, writeTimer_, closeTimer_;
};

}  // namespace quillmar::net::internal
