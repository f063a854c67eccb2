// WsConn: construction, the opening handshake and the start of serving.
// Included only by websocket_plain.cpp and websocket_tls.cpp.
#pragma once

#include <algorithm>

#include "net/websocket_conn.h"

namespace quillmar::net::internal {

// Takes over a stream whose upgrade request has already been read, answers the handshake and hands
// a WebSocket handle to the caller's callback. StartWebSocketOn creates the connection, registers
// it with the core and calls Accept; OnAccept then either ends it or starts reading and the timers
// before reporting the handle. The handle and the connection share one State, created in the
// constructor.
template <class Stream>
WsConn<Stream>::WsConn(Core& core, Stream&& s, WebSocketOptions opts, std::string remote)
    : core_(core),
      ws_(std::move(s)),
      ex_(ws_.get_executor()),
      opts_(std::move(opts)),
      remote_(std::move(remote)),
      pingTimer_(ws_.get_executor()),
      pongTimer_(ws_.get_executor()),
      writeTimer_(ws_.get_executor()),
      closeTimer_(ws_.get_executor()) {
  st_ = std::make_shared<WebSocket::State>();
  st_->maxQueued = std::max<size_t>(1, opts_.maxQueuedMessages);
  // A limit of 0 would make Post refuse every message, since 0 >= 0.
  st_->maxUnsent = std::max<size_t>(1, opts_.maxQueuedSends);
}

template <class Stream>
void WsConn<Stream>::Accept(const HandshakeRequest& req, Headers extra, UpgradeDone done) {
  auto self = this->shared_from_this();
  st_->ctl = std::static_pointer_cast<WsControl>(self);
  accepted_ = std::move(done);
  // A deadline left on the lower layer would otherwise cut off a healthy long-lived connection.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t{};
  // Bounds the closing handshake (the opening one is already answered by then).
  t.handshake_timeout = opts_.closeTimeout.count() > 0 ? std::chrono::steady_clock::duration(opts_.closeTimeout)
                                                       : websocket::stream_base::none();
  // Beast's own idle check and pings stay off because this class runs its own ping and pong
  // timers.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& r) {
    for (const auto& [k, v] : extra) {
      if (EqualFold(k, "Content-Type") || EqualFold(k, "Content-Length")) continue;
      r.insert(k, v);
    }
    r.set(bhttp::field::server, "quillmar-helper");
  }));
  ws_.read_message_max(opts_.maxMessageBytes);
  // Captures a plain this: the callback is stored in ws_, a member, so a shared pointer would keep
  // the connection alive forever. Only the deadline moves here. If the timer is set for second 60
  // and a pong at 30 moves the deadline to 90, OnPongTimer wakes at 60 and waits again.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pongDeadline_ = Clock::now() + opts_.pongTimeout;
  });
  ws_.async_accept(req, beast::bind_front_handler(&WsConn::OnAccept, std::move(self)));
}

template <class Stream>
void WsConn<Stream>::OnAccept(error_code ec) {
  // The callback from StartWebSocketOn holds a shared pointer to this connection, so leaving it in
  // the member would form a cycle.
  UpgradeDone done = std::move(accepted_);
  accepted_ = nullptr;
  if (ec) {
    End(Error::New("websocket: handshake: " + ErrText(ec)));
    done(Fail(Error::New("websocket: handshake: " + ErrText(ec))));
    return;
  }
  Started();
  done(NewHandle(st_, remote_));
}

template <class Stream>
void WsConn<Stream>::Started() {
  // A forced close may have ended the connection while the handshake was running.
  if (!ended_) {
    StartRead();
    if (opts_.pingInterval.count() > 0) ArmPing();
    if (opts_.pongTimeout.count() > 0) {
      pongDeadline_ = Clock::now() + opts_.pongTimeout;
      ArmPong();
    }
  }
}

// Registers the connection, answers the handshake and reports the handle;
// a connection taken over after shut-down began says goodbye at once.
template <class Stream>
void StartWebSocketOn(Core& core, Stream&& stream, const HandshakeRequest& req, Headers extra, WebSocketOptions opts,
                      std::string remote, UpgradeDone done) {
  auto ws = std::make_shared<WsConn<Stream>>(core, std::move(stream), std::move(opts), std::move(remote));
  bool late = false;
  // The id must be set before Accept, because End uses it to remove the connection from the core.
  ws->SetId(core.Add(ws, &late));
  ws->Accept(req, std::move(extra), [ws, late, done = std::move(done)](Result<std::shared_ptr<WebSocket>> r) {
    if (r && late) ws->PostShutdown();
    done(std::move(r));
  });
}

}  // namespace quillmar::net::internal

// The members above, for one stream type.
#define QUILLMAR_INSTANTIATE_WS_ACCEPT(Stream)                                         \
  template WsConn<Stream>::WsConn(Core&, Stream&&, WebSocketOptions, std::string);     \
  template void WsConn<Stream>::Accept(const HandshakeRequest&, Headers, UpgradeDone); \
  template void WsConn<Stream>::OnAccept(error_code);                                  \
  template void WsConn<Stream>::Started();
