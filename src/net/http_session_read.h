// Session: reading a request (its head, the body) and starting its
// handler on a task. Included only by http_session_plain_read.cpp and
// http_session_tls_read.cpp.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "net/http_session.h"

namespace quillmar::net::internal {

// Waits for the next request head, at the start and again after a kept-alive answer. buf_ is not
// cleared, so bytes of a following request that came in early are parsed first. The session counts
// as inactive until OnHeader has a complete head.
template <class Stream>
void Session<Stream>::ReadNext() {
  if (closed_) return;
  core_.SetActive(id_, false);
  if (core_.ShuttingDown()) return Close();
  idle_ = true;
  // A parser serves a single message, so each request gets a fresh one, with its limits set before
  // reading starts.
  parser_.emplace();
  parser_->body_limit(core_.opts.maxBodyBytes);
  parser_->header_limit(static_cast<std::uint32_t>(core_.opts.maxHeaderBytes));
  SetTimeout(beast::get_lowest_layer(stream_), first_ ? core_.opts.readHeaderTimeout : core_.opts.idleTimeout);
  bhttp::async_read_header(stream_, buf_, *parser_,
                           beast::bind_front_handler(&Session::OnHeader, this->shared_from_this()));
}

// Turns a read error into an answer or a plain close; true tells the caller to stop. Both limit
// errors share a category with the malformed-message errors, so they are tested first: otherwise
// an oversized body would get 400 instead of 413.
template <class Stream>
bool Session<Stream>::Answered(error_code ec) {
  if (!ec) return false;
  if (ec == bhttp::error::body_limit) {
    WriteErrorAndClose(413, "Request Entity Too Large");
  } else if (ec == bhttp::error::header_limit) {
    WriteErrorAndClose(431, "Request Header Fields Too Large");
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    WriteErrorAndClose(400, "Bad Request");
  } else {
    // The peer ended the stream, a timer ran out or the transport failed, so no answer is tried.
    Close();
  }
  return true;
}

template <class Stream>
void Session<Stream>::OnHeader(error_code ec, size_t) {
  idle_ = false;
  if (closed_) return;
  if (Answered(ec)) return;
  first_ = false;
  core_.SetActive(id_, true);
  auto& m = parser_->get();
  // Kept for the answer, which is written after the parser is gone; Beast codes HTTP/1.1 as 11.
  version_ = m.version();
  if (parser_->is_done()) return OnRequest();
  // Such a client may hold its body back until the interim answer arrives, so ReadBody waits for
  // OnContinueWritten.
  if (version_ == 11 && HasToken(std::string(m[bhttp::field::expect]), "100-continue")) return WriteContinue();
  ReadBody();
}

template <class Stream>
void Session<Stream>::ReadBody() {
  SetTimeout(beast::get_lowest_layer(stream_), core_.opts.readBodyTimeout);
  bhttp::async_read(stream_, buf_, *parser_, beast::bind_front_handler(&Session::OnBody, this->shared_from_this()));
}

template <class Stream>
void Session<Stream>::OnBody(error_code ec, size_t) {
  if (closed_ || Answered(ec)) return;
  OnRequest();
}

// Copies the message into a Request and starts the handler. No read is pending while it runs; the
// next one starts from AfterResponse.
template <class Stream>
void Session<Stream>::OnRequest() {
  beast::get_lowest_layer(stream_).expires_never();  // the handler may take its time
  // req_ stays in the session because DoUpgrade needs the request head again.
  req_ = parser_->release();
  parser_.reset();
  Request r;
  r.method = std::string(req_.method_string());
  r.target = std::string(req_.target());
  std::string rawPath;
  std::optional<std::string> path;
  if (!SplitTarget(r.target, &rawPath, &r.query) || !(path = UnescapePath(rawPath))) {
    return WriteErrorAndClose(400, "Bad Request");
  }
  r.path = std::move(*path);
  for (const auto& f : req_) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(req_.body());
  r.remoteAddress = remote_;
  r.tls = tls_;
  bool keepAlive = req_.keep_alive();
  auto ex = std::make_shared<ExchangeImpl<Stream>>(weakCore_, this->weak_from_this(), core_.router);
  Exchange::Attach(r, ex);
  Go([ex, r = std::move(r), keepAlive]() mutable { ex->Run(std::move(r), keepAlive); });
}

}  // namespace quillmar::net::internal

// The members above, for one stream type.
#define QUILLMAR_INSTANTIATE_SESSION_READ(Stream)              \
  template void Session<Stream>::ReadNext();                   \
  template bool Session<Stream>::Answered(error_code);         \
  template void Session<Stream>::OnHeader(error_code, size_t); \
  template void Session<Stream>::ReadBody();                   \
  template void Session<Stream>::OnBody(error_code, size_t);   \
  template void Session<Stream>::OnRequest();                  \
  template class ExchangeImpl<Stream>;
