// Session: writing answers (a handler's response piece by piece, the
// interim 100 Continue and the error answers that close the connection).
// Included only by http_session_plain_write.cpp and
// http_session_tls_write.cpp.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "net/http_session.h"

namespace quillmar::net::internal {

// Starts a response and sends its first piece. The body only points at data, so the caller must
// keep those bytes until done runs. A closed session calls done at once with operation_aborted.
template <class Stream>
void Session<Stream>::WriteHead(const Outgoing& out, bool keepAlive, const char* data, size_t size, bool more,
                                std::function<void(error_code)> done) {
  if (closed_) return done(asio::error::operation_aborted);
  keepAlive = keepAlive && !core_.ShuttingDown();
  res_.emplace();
  res_->result(static_cast<unsigned>(out.status));
  std::string reason = StatusText(out.status);
  if (reason.empty()) reason = "status code " + std::to_string(out.status);
  res_->reason(reason);
  res_->version(version_);
  for (const auto& [k, v] : out.headers) {
    // The session decides this field itself: keep_alive below writes it to suit the version, which
    // must therefore be set before.
    if (EqualFold(k, "Connection")) continue;
    // insert, unlike set, keeps repeated fields such as several Set-Cookie lines.
    res_->insert(k, v);
  }
  res_->keep_alive(keepAlive);
  // These statuses carry no body and so get no framing field. Otherwise a known length gives
  // Content-Length, and a negative one gives chunked coding: status 200 with length -1 is chunked
  // unless noBody is set. With noBody and length 5, Content-Length: 5 is sent but no body follows.
  bool bodiless = out.status < 200 || out.status == 204 || out.status == 304;
  if (!bodiless) {
    if (out.length >= 0) res_->content_length(static_cast<uint64_t>(out.length));
    else if (!out.noBody) res_->chunked(true);
  }
  sr_.emplace(*res_);
  SetTimeout(beast::get_lowest_layer(stream_), core_.opts.writeTimeout);
  written_ = std::move(done);
  auto self = this->shared_from_this();
  if (out.noBody) {
    bhttp::async_write_header(stream_, *sr_, beast::bind_front_handler(&Session::OnPieceWritten, std::move(self)));
    return;
  }
  res_->body().data = size ? const_cast<char*>(data) : nullptr;
  res_->body().size = size;
  res_->body().more = more;
  bhttp::async_write(stream_, *sr_, beast::bind_front_handler(&Session::OnPieceWritten, std::move(self)));
}

// Continues the response begun by WriteHead, whose res_ and sr_ must still exist. Wait for done
// before the next call, because written_ holds one callback. In a chunked response, 5 bytes with
// more set go out as one chunk; a call with size 0 and more false then ends the body.
template <class Stream>
void Session<Stream>::WriteChunk(const char* data, size_t size, bool more, std::function<void(error_code)> done) {
  if (closed_) return done(asio::error::operation_aborted);
  res_->body().data = size ? const_cast<char*>(data) : nullptr;
  res_->body().size = size;
  res_->body().more = more;
  SetTimeout(beast::get_lowest_layer(stream_), core_.opts.writeTimeout);
  written_ = std::move(done);
  bhttp::async_write(stream_, *sr_, beast::bind_front_handler(&Session::OnPieceWritten, this->shared_from_this()));
}

// A piece of a handler's response is out (a buffer body asks for the next
// piece with need_buffer).
template <class Stream>
void Session<Stream>::OnPieceWritten(error_code ec, size_t) {
  // Here need_buffer means the piece was sent and the serializer wants another, which is success
  // for the caller.
  if (ec == bhttp::error::need_buffer) ec = {};
  auto done = std::move(written_);
  // Cleared before the call because done may start the next write, which stores its own callback
  // in written_.
  written_ = nullptr;
  done(ec);
}

// Through the same serializer type as every other answer.
template <class Stream>
void Session<Stream>::WriteContinue() {
  res_.emplace(bhttp::status::continue_, 11);
  res_->body().data = nullptr;
  res_->body().more = false;
  sr_.emplace(*res_);
  SetTimeout(beast::get_lowest_layer(stream_), core_.opts.writeTimeout);
  bhttp::async_write(stream_, *sr_, beast::bind_front_handler(&Session::OnContinueWritten, this->shared_from_this()));
}

template <class Stream>
void Session<Stream>::OnContinueWritten(error_code ec, size_t) {
  // Frees both members for the real answer; the body is read only after the interim answer is out.
  sr_.reset();
  res_.reset();
  if (ec) return Close();
  ReadBody();
}

// Answers a request that cannot be served, then closes. Only between
// requests, so the response members are free.
template <class Stream>
void Session<Stream>::WriteErrorAndClose(int status, const std::string& text) {
  // A member, not a local, because the body points into it until the write has finished. Status
  // 400 with "Bad Request" gives "400 Bad Request", 15 bytes, which is also the Content-Length.
  errorBody_ = std::to_string(status) + " " + text;
  res_.emplace();
  res_->result(static_cast<unsigned>(status));
  // The request may have failed before any version was read; zero then falls back to HTTP/1.1.
  res_->version(version_ ? version_ : 11);
  res_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res_->keep_alive(false);
  res_->content_length(errorBody_.size());
  res_->body().data = errorBody_.data();
  res_->body().size = errorBody_.size();
  res_->body().more = false;
  sr_.emplace(*res_);
  SetTimeout(beast::get_lowest_layer(stream_), std::chrono::milliseconds(5000));
  bhttp::async_write(stream_, *sr_, beast::bind_front_handler(&Session::OnErrorWritten, this->shared_from_this()));
}

// The write's result does not matter, as the connection is closed either way.
template <class Stream>
void Session<Stream>::OnErrorWritten(error_code, size_t) {
  GracefulClose();
}

}  // namespace quillmar::net::internal

// The members above, for one stream type.
#define QUILLMAR_INSTANTIATE_SESSION_WRITE(Stream)                                                       \
  template void Session<Stream>::WriteHead(const Outgoing&, bool, const char*, size_t, bool,             \
                                           std::function<void(error_code)>);                             \
  template void Session<Stream>::WriteChunk(const char*, size_t, bool, std::function<void(error_code)>); \
  template void Session<Stream>::OnPieceWritten(error_code, size_t);                                     \
  template void Session<Stream>::WriteContinue();                                                        \
  template void Session<Stream>::OnContinueWritten(error_code, size_t);                                  \
  template void Session<Stream>::WriteErrorAndClose(int, const std::string&);                            \
  template void Session<Stream>::OnErrorWritten(error_code, size_t);
