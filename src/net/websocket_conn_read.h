// WsConn: reading messages into the inbox or to the asynchronous face's
// callback, paused while too many wait.
// Included only by websocket_plain_read.cpp and websocket_tls_read.cpp.
#pragma once

#include <boost/beast/core/buffers_to_string.hpp>

#include "net/websocket_conn.h"

namespace quillmar::net::internal {

template <class Stream>
void WsConn<Stream>::StartRead() {
  if (ended_ || reading_) return;
  reading_ = true;
  ws_.async_read(rbuf_, beast::bind_front_handler(&WsConn::OnRead, this->shared_from_this()));
}

template <class Stream>
void WsConn<Stream>::OnRead(error_code ec, size_t) {
  reading_ = false;
  if (ec) {
    if (ended_) return;
    if (closing_) {
      // Our close frame is out: the close operation takes the reading
      // over and the read ends aborted, before or after the close is done.
      if (ec == asio::error::operation_aborted && !closeDone_) return;
      return End(ErrWebSocketClosed());
    }
    if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      std::string text = "websocket: close " + std::to_string(r.code);
      if (!r.reason.empty()) text += " (" + std::string(r.reason.data(), r.reason.size()) + ")";
      return End(Error::New(text));
    }
    return End(Error::New("websocket: " + ErrText(ec)));
  }
  WebSocketMessage m;
  m.binary = ws_.got_binary();
  m.data = beast::buffers_to_string(rbuf_.data());
  rbuf_.consume(rbuf_.size());
  bool more;
  {
    std::lock_guard lk(st_->mu);
    if (onMessage_) ++st_->held;
    else st_->inbox.push_back(std::move(m));
    more = st_->inbox.size() + st_->held < st_->maxQueued;
    if (!more) st_->paused = true;
  }
  if (onMessage_) onMessage_(std::move(m));
  else st_->cv.notify_all();
  if (more) StartRead();
}

template <class Stream>
void WsConn<Stream>::Resume() {
  StartRead();
}

// Hands what waits for Read to the callbacks, which take every later
// message; an end already reached is reported at once.
template <class Stream>
void WsConn<Stream>::StartDelivery(MessageFn onMessage, EndFn onEnd) {
  std::deque<WebSocketMessage> waiting;
  Error err;
  {
    std::lock_guard lk(st_->mu);
    waiting.swap(st_->inbox);
    st_->held += waiting.size();
    err = st_->err;
  }
  for (auto& m : waiting) onMessage(std::move(m));
  if (ended_) return onEnd(err);
  onMessage_ = std::move(onMessage);
  onEnd_ = std::move(onEnd);
}

}  // namespace quillmar::net::internal

// The members above, for one stream type.
#define QUILLMAR_INSTANTIATE_WS_READ(Stream)                \
  template void WsConn<Stream>::StartRead();                \
  template void WsConn<Stream>::OnRead(error_code, size_t); \
  template void WsConn<Stream>::Resume();                   \
  template void WsConn<Stream>::StartDelivery(MessageFn, EndFn);
