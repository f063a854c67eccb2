// WsConn: the write queue (messages, pings and the close frame, one write
// at a time), the ping, pong and close timers, and the end of the
// connection. Included only by websocket_plain_write.cpp and
// websocket_tls_write.cpp.
#pragma once

#include "core/gofmt.h"
#include "net/websocket_conn.h"

namespace quillmar::net::internal {

template <class Stream>
void WsConn<Stream>::Enqueue(Item item) {
  if (ended_ || (closing_ && item.kind != Item::Kind::Close)) {
    Error err = ErrWebSocketClosed();
    if (ended_) {
      std::lock_guard lk(st_->mu);
      if (st_->err) err = st_->err;
    }
    item.Finish(Fail(err));  // outside the lock: a callback may take it
    return;
  }
  queue_.push_back(std::move(item));
  if (!writing_) WriteNext();
}

template <class Stream>
void WsConn<Stream>::RequestClose(uint16_t code, const std::string& reason) {
  if (ended_ || closing_) return;
  closing_ = true;
  Item it;
  it.kind = Item::Kind::Close;
  it.code = code;
  it.data = reason.substr(0, 123);
  queue_.push_back(std::move(it));
  // Queued messages not yet written go out first; after them the close
  // handshake must finish within the close time-out.
  if (opts_.closeTimeout.count() > 0) {
    closeTimer_.expires_after(opts_.closeTimeout + (writing_ ? opts_.writeTimeout : std::chrono::milliseconds(0)));
    closeTimer_.async_wait(beast::bind_front_handler(&WsConn::OnCloseTimer, this->shared_from_this()));
  }
  if (!writing_) WriteNext();
}

template <class Stream>
void WsConn<Stream>::OnCloseTimer(error_code ec) {
  if (!ec) End(ErrWebSocketClosed());
}

template <class Stream>
void WsConn<Stream>::WriteNext() {
  // A marker at the front: everything before it is written.
  while (!ended_ && !queue_.empty() && queue_.front().kind == Item::Kind::Marker) {
    Item it = std::move(queue_.front());
    queue_.pop_front();
    it.Finish({});
  }
  if (ended_ || queue_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // One timer watches every write: armed for the first, it re-arms itself
  // for the write in progress when it fires, so a steady flow of messages
  // sets no timer per message.
  writeStart_ = Clock::now();
  if (opts_.writeTimeout.count() > 0 && !writeTimerArmed_) ArmWriteTimer(writeStart_ + opts_.writeTimeout);
  Item& it = queue_.front();
  auto self = this->shared_from_this();
  switch (it.kind) {
    case Item::Kind::Text:
    case Item::Kind::Binary:
      ws_.text(it.kind == Item::Kind::Text);
      ws_.async_write(asio::buffer(it.data), beast::bind_front_handler(&WsConn::OnWrite, std::move(self)));
      break;
    case Item::Kind::Ping:
      ws_.async_ping({}, beast::bind_front_handler(&WsConn::OnControlWritten, std::move(self)));
      break;
    case Item::Kind::Close:
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(it.code), it.data),
                      beast::bind_front_handler(&WsConn::OnControlWritten, std::move(self)));
      break;
    case Item::Kind::Marker:  // taken off above
      break;
  }
}

template <class Stream>
void WsConn<Stream>::ArmWriteTimer(Clock::time_point at) {
  writeTimerArmed_ = true;
  writeTimer_.expires_at(at);
  writeTimer_.async_wait(beast::bind_front_handler(&WsConn::OnWriteTimer, this->shared_from_this()));
}

// Ends the connection when the write in progress began writeTimeout ago or
// more; otherwise watches it (or the next write) again.
template <class Stream>
void WsConn<Stream>::OnWriteTimer(error_code ec) {
  writeTimerArmed_ = false;
  if (ec || ended_ || !writing_) return;
  auto due = writeStart_ + opts_.writeTimeout;
  if (Clock::now() >= due) return End(Error::New("websocket: write timed out"));
  ArmWriteTimer(due);
}

template <class Stream>
void WsConn<Stream>::OnControlWritten(error_code ec) {
  OnWrite(ec, 0);
}

// One write at a time: the one finishing here is the front of the queue.
template <class Stream>
void WsConn<Stream>::OnWrite(error_code ec, size_t) {
  if (ended_ || queue_.empty()) return;
  Item it = std::move(queue_.front());
  queue_.pop_front();
  if (ec) {
    Error err = Error::New("websocket: write: " + ErrText(ec));
    it.Finish(Fail(err));
    return End(err);
  }
  bool wasClose = it.kind == Item::Kind::Close;
  it.Finish({});
  if (wasClose) {
    // The handshake is done (our frame out, the peer's back); a read
    // still pending ends next, aborted.
    closeDone_ = true;
    if (!reading_) End(ErrWebSocketClosed());
    writing_ = false;
    return;
  }
  WriteNext();
}

template <class Stream>
void WsConn<Stream>::ArmPing() {
  pingTimer_.expires_after(opts_.pingInterval);
  pingTimer_.async_wait(beast::bind_front_handler(&WsConn::OnPingTimer, this->shared_from_this()));
}

template <class Stream>
void WsConn<Stream>::OnPingTimer(error_code ec) {
  if (ec || ended_ || closing_) return;
  Item it;
  it.kind = Item::Kind::Ping;
  Enqueue(std::move(it));
  ArmPing();
}

template <class Stream>
void WsConn<Stream>::ArmPong() {
  pongTimer_.expires_at(pongDeadline_);
  pongTimer_.async_wait(beast::bind_front_handler(&WsConn::OnPongTimer, this->shared_from_this()));
}

template <class Stream>
void WsConn<Stream>::OnPongTimer(error_code ec) {
  if (ec || ended_) return;
  if (Clock::now() >= pongDeadline_) {
    return End(Error::New("websocket: no pong within " + core::FormatDuration(opts_.pongTimeout)));
  }
  ArmPong();
}

template <class Stream>
void WsConn<Stream>::End(Error err) {
  if (ended_) return;
  ended_ = true;
  pingTimer_.cancel();
  pongTimer_.cancel();
  writeTimer_.cancel();
  closeTimer_.cancel();
  beast::get_lowest_layer(ws_).close();
  {
    std::lock_guard lk(st_->mu);
    st_->ended = true;
    st_->err = err;
  }
  st_->cv.notify_all();
  while (!queue_.empty()) {
    Item it = std::move(queue_.front());
    queue_.pop_front();
    it.Finish(Fail(err));
  }
  onMessage_ = nullptr;
  if (onEnd_) std::exchange(onEnd_, nullptr)(err);
  if (id_) core_.Remove(id_);
}

}  // namespace quillmar::net::internal

// The members above, for one stream type.
#define QUILLMAR_INSTANTIATE_WS_WRITE(Stream)                               \
  template void WsConn<Stream>::Enqueue(Item);                              \
  template void WsConn<Stream>::RequestClose(uint16_t, const std::string&); \
  template void WsConn<Stream>::OnCloseTimer(error_code);                   \
  template void WsConn<Stream>::WriteNext();                                \
  template void WsConn<Stream>::ArmWriteTimer(Clock::time_point);           \
  template void WsConn<Stream>::OnWriteTimer(error_code);                   \
  template void WsConn<Stream>::OnControlWritten(error_code);               \
  template void WsConn<Stream>::OnWrite(error_code, size_t);                \
  template void WsConn<Stream>::ArmPing();                                  \
  template void WsConn<Stream>::OnPingTimer(error_code);                    \
  template void WsConn<Stream>::ArmPong();                                  \
  template void WsConn<Stream>::OnPongTimer(error_code);                    \
  template void WsConn<Stream>::End(Error);
