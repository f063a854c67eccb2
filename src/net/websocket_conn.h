// One upgraded connection on the server's side, for either stream type.
// Included only by websocket_plain.cpp and websocket_tls.cpp, which
// instantiate it for their stream.
#pragma once

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <deque>

#include "core/gofmt.h"
#include "net/http_core.h"

namespace quillmar::net::internal {

namespace websocket = beast::websocket;

template <class Stream>
class WsConn : public Conn, public WsControl, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Core& core, Stream&& s, WebSocketOptions opts, std::string remote)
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
  }

  // On the strand: answers the handshake and starts serving.
  void Accept(const HandshakeRequest& req, Headers extra, UpgradeDone done) {
    auto self = this->shared_from_this();
    st_->ctl = std::static_pointer_cast<WsControl>(self);
    accepted_ = std::move(done);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    // Bounds the closing handshake (the opening one is already answered by then).
    t.handshake_timeout = opts_.closeTimeout.count() > 0 ? std::chrono::steady_clock::duration(opts_.closeTimeout)
                                                        : websocket::stream_base::none();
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
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongDeadline_ = Clock::now() + opts_.pongTimeout;
    });
    ws_.async_accept(req, beast::bind_front_handler(&WsConn::OnAccept, std::move(self)));
  }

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
    auto it = std::make_shared<Item>(std::move(item));
    return core_.Post(ex_, [self, it] { self->Enqueue(std::move(*it)); });
  }
  bool PostClose(uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    return core_.Post(ex_, [self, code, reason = std::move(reason)] { self->RequestClose(code, reason); });
  }
  bool PostResume() override {
    auto self = this->shared_from_this();
    return core_.Post(ex_, [self] { self->Resume(); });
  }
  bool InStrand() const override {
    auto* strand = ex_.template target<asio::strand<asio::io_context::executor_type>>();
    return strand && strand->running_in_this_thread();
  }

 private:
  void OnAccept(error_code ec) {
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

  void Started() {
    if (!ended_) {
      StartRead();
      if (opts_.pingInterval.count() > 0) ArmPing();
      if (opts_.pongTimeout.count() > 0) {
        pongDeadline_ = Clock::now() + opts_.pongTimeout;
        ArmPong();
      }
    }
  }

  void StartRead() {
    if (ended_ || reading_) return;
    reading_ = true;
    ws_.async_read(rbuf_, beast::bind_front_handler(&WsConn::OnRead, this->shared_from_this()));
  }

  void OnRead(error_code ec, size_t) {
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
      st_->inbox.push_back(std::move(m));
      more = st_->inbox.size() < st_->maxQueued;
      if (!more) st_->paused = true;
    }
    st_->cv.notify_all();
    if (more) StartRead();
  }

  void Resume() { StartRead(); }

  void Enqueue(Item item) {
    if (ended_ || (closing_ && item.kind != Item::Kind::Close)) {
      std::lock_guard lk(st_->mu);
      item.Finish(Fail(ended_ && st_->err ? st_->err : ErrWebSocketClosed()));
      return;
    }
    queue_.push_back(std::move(item));
    if (!writing_) WriteNext();
  }

  void RequestClose(uint16_t code, const std::string& reason) {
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

  void OnCloseTimer(error_code ec) {
    if (!ec) End(ErrWebSocketClosed());
  }

  void WriteNext() {
    if (ended_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    uint64_t gen = ++writeGen_;
    if (opts_.writeTimeout.count() > 0) {
      writeTimer_.expires_after(opts_.writeTimeout);
      writeTimer_.async_wait(beast::bind_front_handler(&WsConn::OnWriteTimer, this->shared_from_this(), gen));
    }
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
    }
  }

  void OnWriteTimer(uint64_t gen, error_code ec) {
    if (!ec && writing_ && writeGen_ == gen) End(Error::New("websocket: write timed out"));
  }

  void OnControlWritten(error_code ec) { OnWrite(ec, 0); }

  // One write at a time: the one finishing here is the front of the queue.
  void OnWrite(error_code ec, size_t) {
    writeTimer_.cancel();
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

  void ArmPing() {
    pingTimer_.expires_after(opts_.pingInterval);
    pingTimer_.async_wait(beast::bind_front_handler(&WsConn::OnPingTimer, this->shared_from_this()));
  }

  void OnPingTimer(error_code ec) {
    if (ec || ended_ || closing_) return;
    Item it;
    it.kind = Item::Kind::Ping;
    Enqueue(std::move(it));
    ArmPing();
  }

  void ArmPong() {
    pongTimer_.expires_at(pongDeadline_);
    pongTimer_.async_wait(beast::bind_front_handler(&WsConn::OnPongTimer, this->shared_from_this()));
  }

  void OnPongTimer(error_code ec) {
    if (ec || ended_) return;
    if (Clock::now() >= pongDeadline_) {
      return End(Error::New("websocket: no pong within " + core::FormatDuration(opts_.pongTimeout)));
    }
    ArmPong();
  }

  void End(Error err) {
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
      queue_.front().Finish(Fail(err));
      queue_.pop_front();
    }
    if (id_) core_.Remove(id_);
  }

  Core& core_;
  websocket::stream<Stream> ws_;
  asio::any_io_executor ex_;
  WebSocketOptions opts_;
  std::string remote_;
  beast::flat_buffer rbuf_;
  std::shared_ptr<WebSocket::State> st_;
  std::deque<Item> queue_;
  UpgradeDone accepted_;
  bool writing_ = false, reading_ = false, closing_ = false, closeDone_ = false, ended_ = false;
  uint64_t writeGen_ = 0;
  uint64_t id_ = 0;
  Clock::time_point pongDeadline_{};
  asio::steady_timer pingTimer_, pongTimer_, writeTimer_, closeTimer_;
};

// Registers the connection, answers the handshake and reports the handle;
// a connection taken over after shut-down began says goodbye at once.
template <class Stream>
void StartWebSocketOn(Core& core, Stream&& stream, const HandshakeRequest& req, Headers extra, WebSocketOptions opts,
                      std::string remote, UpgradeDone done) {
  auto ws = std::make_shared<WsConn<Stream>>(core, std::move(stream), std::move(opts), std::move(remote));
  bool late = false;
  ws->SetId(core.Add(ws, &late));
  ws->Accept(req, std::move(extra), [ws, late, done = std::move(done)](Result<std::shared_ptr<WebSocket>> r) {
    if (r && late) ws->PostShutdown();
    done(std::move(r));
  });
}

}  // namespace quillmar::net::internal
