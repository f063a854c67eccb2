// Session: construction, the TLS handshake, closing (gracefully or at
// once) and the hand-over to a WebSocket. Included only by
// http_session_plain.cpp and http_session_tls.cpp.
#pragma once

#include <boost/asio/ssl/stream_base.hpp>

#include "net/http_session.h"

namespace quillmar::net::internal {

// ex_ is taken from stream_ because s has already been moved from; this relies on stream_ being
// declared before ex_.
template <class Stream>
Session<Stream>::Session(Core& core, std::weak_ptr<Core> weakCore, Stream&& s, std::string remote, bool tls)
    : core_(core),
      weakCore_(std::move(weakCore)),
      stream_(std::move(s)),
      ex_(stream_.get_executor()),
      remote_(std::move(remote)),
      tls_(tls) {}

// A TLS session spends one readHeaderTimeout on the handshake, and ReadNext then sets a new limit
// for the first head. The compile-time branch keeps the handshake call out of the plain
// instantiation.
template <class Stream>
void Session<Stream>::Start() {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    SetTimeout(beast::get_lowest_layer(stream_), core_.opts.readHeaderTimeout);
    stream_.async_handshake(asio::ssl::stream_base::server,
                            beast::bind_front_handler(&Session::OnHandshake, this->shared_from_this()));
  } else {
    ReadNext();
  }
}

template <class Stream>
void Session<Stream>::OnHandshake(error_code ec) {
  if (ec) return Close();
  ReadNext();
}

// Ends the session at once; repeated calls do nothing. closed_ is set first, so the handlers of
// operations cancelled here find it set and stop. After DoUpgrade it is set too, which keeps a
// later call away from the moved stream.
template <class Stream>
void Session<Stream>::Close() {
  if (closed_) return;
  closed_ = true;
  if (!hijacked_) {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }
  core_.Remove(id_);
}

// The serializer refers to the message, so it is destroyed first. Shutdown is checked again
// because it may have begun after WriteHead promised to keep the connection.
template <class Stream>
void Session<Stream>::AfterResponse(bool keepAlive) {
  sr_.reset();
  res_.reset();
  if (closed_) return;
  if (keepAlive && !core_.ShuttingDown()) return ReadNext();
  GracefulClose();
}

// Gives the stream away for good. Both flags are set before the move, so later calls on this
// session no longer touch stream_. req_ still holds the request's head, but OnRequest has moved
// its body out.
template <class Stream>
void Session<Stream>::DoUpgrade(Headers extra, WebSocketOptions opts, UpgradeDone done) {
  if (closed_ || hijacked_) return done(Fail(ErrWebSocketClosed()));
  hijacked_ = true;
  closed_ = true;
  core_.Remove(id_);
  StartWebSocket(core_, std::move(stream_), req_, std::move(extra), std::move(opts), remote_, std::move(done));
}

template <class Stream>
void Session<Stream>::GracefulClose() {
  if (closed_) return;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // Limits the wait for the peer's part of the TLS closing exchange; OnTlsShutdown closes the
    // socket whatever the outcome.
    SetTimeout(beast::get_lowest_layer(stream_), std::chrono::milliseconds(2000));
    stream_.async_shutdown(beast::bind_front_handler(&Session::OnTlsShutdown, this->shared_from_this()));
  } else {
    // Our side is done; read and drop what the peer still sends for a
    // moment, so that closing does not reset the connection before the
    // peer has read the answer.
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once and not renewed by Drain, so the 500 ms cover the whole draining, not each read.
    SetTimeout(stream_, std::chrono::milliseconds(500));
    Drain();
  }
}

template <class Stream>
void Session<Stream>::OnTlsShutdown(error_code) {
  Close();
}

template <class Stream>
void Session<Stream>::Drain() {
  stream_.async_read_some(asio::buffer(drainBuf_),
                          beast::bind_front_handler(&Session::OnDrain, this->shared_from_this()));
}

// Drops what was read and goes on until the peer closes, the timer runs out or more than 1 MiB (1u
// << 20 = 1048576 bytes) has come in, so a fast sender cannot keep the session busy.
template <class Stream>
void Session<Stream>::OnDrain(error_code ec, size_t n) {
  drained_ += n;
  if (ec || drained_ > (1u << 20)) return Close();
  Drain();
}

// Registers a new session and starts it, or closes it when shut-down came
// first; true when it was registered in time.
template <class Stream>
bool LaunchSessionOn(Core& core, std::weak_ptr<Core> weak, Stream&& stream, std::string remote, bool tls) {
  auto s = std::make_shared<Session<Stream>>(core, std::move(weak), std::move(stream), std::move(remote), tls);
  bool late = false;
  // The id must be set before Start or Close is posted, since both lead to core_ calls that use
  // it.
  s->SetId(core.Add(s, &late));
  if (late) {
    // The posted function holds a shared_ptr until it runs; from then on the handlers of pending
    // operations keep the session alive through shared_from_this.
    asio::post(s->Executor(), [s] { s->Close(); });
  } else {
    asio::post(s->Executor(), [s] { s->Start(); });
  }
  return !late;
}

}  // namespace quillmar::net::internal

// The members above, for one stream type.
#define QUILLMAR_INSTANTIATE_SESSION_START(Stream)                                            \
  template Session<Stream>::Session(Core&, std::weak_ptr<Core>, Stream&&, std::string, bool); \
  template void Session<Stream>::Start();                                                     \
  template void Session<Stream>::OnHandshake(error_code);                                     \
  template void Session<Stream>::Close();                                                     \
  template void Session<Stream>::AfterResponse(bool);                                         \
  template void Session<Stream>::DoUpgrade(Headers, WebSocketOptions, UpgradeDone);           \
  template void Session<Stream>::GracefulClose();                                             \
  template void Session<Stream>::OnTlsShutdown(error_code);                                   \
  template void Session<Stream>::Drain();                                                     \
  template void Session<Stream>::OnDrain(error_code, size_t);
