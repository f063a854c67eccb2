// An HTTP session for either stream type: reading requests, running their
// handlers on tasks and writing the answers. Included only by
// http_session_plain.cpp and http_session_tls.cpp, which instantiate it for
// their stream.
#pragma once

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <array>
#include <future>

#include "core/log.h"
#include "core/tasks.h"
#include "net/http_core.h"

namespace quillmar::net::internal {

constexpr size_t kChunk = 64 << 10;

template <class Stream>
class Session;

// One request in flight: runs the handler on a task and writes its answer
// through the session's strand.
// One request in flight: runs the handler on a task and writes its answer
// through the session's strand.
template <class Stream>
class ExchangeImpl : public Exchange {
 public:
  ExchangeImpl(std::weak_ptr<Core> core, std::weak_ptr<Session<Stream>> s, std::shared_ptr<Router> router)
      : core_(std::move(core)), session_(std::move(s)), router_(std::move(router)) {}

  void Run(Request req, bool keepAlive) {
    Response resp;
    bool failed = false;
    try {
      router_->ServeHTTP(req, resp);
    } catch (...) {
      failed = true;
      log::Error("http: panic serving " + req.remoteAddress,
                 {{"error", ErrFromPanicValue(std::current_exception())}, {"path", req.path}});
    }
    if (hijacked_) {
      if (ws_) ws_->Close();
      return;
    }
    if (failed) {
      resp = Response{};
      resp.HttpError(500, "Internal Server Error");
      keepAlive = false;
    }
    Outgoing out;
    try {
      out = Exchange::Prepare(req, resp);
    } catch (...) {
      log::Error("http: preparing the response failed", {{"error", ErrFromPanicValue(std::current_exception())}});
      Response r;
      r.HttpError(500, "Internal Server Error");
      out = Exchange::Prepare(req, r);
      keepAlive = false;
    }
    for (const auto& [k, v] : out.headers) {
      if (EqualFold(k, "Connection") && HasToken(v, "close")) keepAlive = false;
    }
    Write(std::move(out), keepAlive);
  }

  Result<std::shared_ptr<WebSocket>> Upgrade(const Response& resp, const WebSocketOptions& opts) override {
    if (hijacked_) return Fail("websocket: the connection was already taken over");
    auto core = core_.lock();
    auto s = session_.lock();
    if (!core || !s) return Fail(ErrWebSocketClosed());
    auto p = std::make_shared<std::promise<Result<std::shared_ptr<WebSocket>>>>();
    auto fut = p->get_future();
    Headers extra = resp.headers;
    bool posted = core->Post(s->Executor(), [s, p, extra = std::move(extra), opts]() mutable {
      s->DoUpgrade(std::move(extra), opts, [p](Result<std::shared_ptr<WebSocket>> r) { p->set_value(std::move(r)); });
    });
    if (!posted) return Fail(ErrWebSocketClosed());
    hijacked_ = true;
    s.reset();
    core.reset();
    try {
      auto r = fut.get();
      if (r) ws_ = *r;
      return r;
    } catch (const std::future_error&) {
      return Fail(ErrWebSocketClosed());
    }
  }

 private:
  // Runs op on the session's strand and waits for the completion it reports.
  template <class Op>
  error_code OnStrand(Op op) {
    auto core = core_.lock();
    auto s = session_.lock();
    if (!core || !s) return asio::error::operation_aborted;
    auto p = std::make_shared<std::promise<error_code>>();
    auto fut = p->get_future();
    if (!core->Post(s->Executor(), [s, p, op = std::move(op)]() mutable {
          op(*s, [p](error_code ec) { p->set_value(ec); });
        })) {
      return asio::error::operation_aborted;
    }
    s.reset();
    core.reset();
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return asio::error::operation_aborted;
    }
  }

  void Write(Outgoing out, bool keepAlive) {
    auto fail = [&] {
      auto core = core_.lock();
      auto s = session_.lock();
      if (core && s) core->Post(s->Executor(), [s] { s->Close(); });
    };
    std::vector<char> chunk;
    const char* data = nullptr;
    size_t size = 0;
    bool more = false;
    if (!out.noBody) {
      if (out.reader) {
        chunk.resize(kChunk);
        auto n = out.reader(chunk.data(), chunk.size());
        if (!n) {
          log::Warn("http: response body failed", {{"error", n.error()}});
          Response r;
          r.HttpError(500, "Internal Server Error");
          out.status = 500;
          out.headers = r.headers;
          out.body = r.body;
          out.reader = nullptr;
          out.length = static_cast<int64_t>(out.body.size());
          keepAlive = false;
        } else {
          data = chunk.data();
          size = *n;
          more = *n > 0;
        }
      }
      if (!out.reader) {
        data = out.body.data();
        size = out.body.size();
      }
    }
    bool streaming = static_cast<bool>(out.reader) && more;
    auto ec = OnStrand([&out, keepAlive, data, size, streaming](Session<Stream>& s, auto done) {
      s.WriteHead(out, keepAlive, data, size, streaming, std::move(done));
    });
    if (ec) return fail();
    while (streaming) {
      auto n = out.reader(chunk.data(), chunk.size());
      if (!n) {
        // The promised length can no longer be kept: end the connection.
        log::Warn("http: response body failed", {{"error", n.error()}});
        return fail();
      }
      streaming = *n > 0;
      ec = OnStrand([&chunk, n = *n, streaming](Session<Stream>& s, auto done) {
        s.WriteChunk(chunk.data(), n, streaming, std::move(done));
      });
      if (ec) return fail();
    }
    auto core = core_.lock();
    auto s = session_.lock();
    // When the post is refused the server is shutting down and has closed the connection.
    if (core && s) core->Post(s->Executor(), [s, keepAlive] { s->AfterResponse(keepAlive); });
  }

  std::weak_ptr<Core> core_;
  std::weak_ptr<Session<Stream>> session_;
  std::shared_ptr<Router> router_;
  bool hijacked_ = false;
  std::shared_ptr<WebSocket> ws_;
};

template <class Stream>
class Session : public Conn, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Core& core, std::weak_ptr<Core> weakCore, Stream&& s, std::string remote, bool tls)
      : core_(core),
        weakCore_(std::move(weakCore)),
        stream_(std::move(s)),
        ex_(stream_.get_executor()),
        remote_(std::move(remote)),
        tls_(tls) {}

  // The connection's strand (kept apart from the stream, which an upgrade takes).
  const asio::any_io_executor& Executor() const { return ex_; }
  void SetId(uint64_t id) { id_ = id; }

  // On the strand.
  void Start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      SetTimeout(beast::get_lowest_layer(stream_), core_.opts.readHeaderTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              beast::bind_front_handler(&Session::OnHandshake, this->shared_from_this()));
    } else {
      ReadNext();
    }
  }

  void OnHandshake(error_code ec) {
    if (ec) return Close();
    ReadNext();
  }

  void PostShutdown() override {
    auto self = this->shared_from_this();
    asio::post(Executor(), [self] {
      if (self->idle_) self->Close();
    });
  }
  void PostForceClose() override {
    auto self = this->shared_from_this();
    asio::post(Executor(), [self] { self->Close(); });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (!hijacked_) {
      error_code ignored;
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream_).close();
    }
    core_.Remove(id_);
  }

  // Writes the status line, headers and the first piece of the body.
  void WriteHead(const Outgoing& out, bool keepAlive, const char* data, size_t size, bool more,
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
      if (EqualFold(k, "Connection")) continue;
      res_->insert(k, v);
    }
    res_->keep_alive(keepAlive);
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

  void WriteChunk(const char* data, size_t size, bool more, std::function<void(error_code)> done) {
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
  void OnPieceWritten(error_code ec, size_t) {
    if (ec == bhttp::error::need_buffer) ec = {};
    auto done = std::move(written_);
    written_ = nullptr;
    done(ec);
  }

  void AfterResponse(bool keepAlive) {
    sr_.reset();
    res_.reset();
    if (closed_) return;
    if (keepAlive && !core_.ShuttingDown()) return ReadNext();
    GracefulClose();
  }

  void DoUpgrade(Headers extra, WebSocketOptions opts, UpgradeDone done) {
    if (closed_ || hijacked_) return done(Fail(ErrWebSocketClosed()));
    hijacked_ = true;
    closed_ = true;
    core_.Remove(id_);
    StartWebSocket(core_, std::move(stream_), req_, std::move(extra), std::move(opts), remote_, std::move(done));
  }

 private:
  void ReadNext() {
    if (closed_) return;
    core_.SetActive(id_, false);
    if (core_.ShuttingDown()) return Close();
    idle_ = true;
    parser_.emplace();
    parser_->body_limit(core_.opts.maxBodyBytes);
    parser_->header_limit(static_cast<std::uint32_t>(core_.opts.maxHeaderBytes));
    SetTimeout(beast::get_lowest_layer(stream_), first_ ? core_.opts.readHeaderTimeout : core_.opts.idleTimeout);
    bhttp::async_read_header(stream_, buf_, *parser_,
                             beast::bind_front_handler(&Session::OnHeader, this->shared_from_this()));
  }

  bool Answered(error_code ec) {
    if (!ec) return false;
    if (ec == bhttp::error::body_limit) {
      WriteErrorAndClose(413, "Request Entity Too Large");
    } else if (ec == bhttp::error::header_limit) {
      WriteErrorAndClose(431, "Request Header Fields Too Large");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      WriteErrorAndClose(400, "Bad Request");
    } else {
      Close();
    }
    return true;
  }

  void OnHeader(error_code ec, size_t) {
    idle_ = false;
    if (closed_) return;
    if (Answered(ec)) return;
    first_ = false;
    core_.SetActive(id_, true);
    auto& m = parser_->get();
    version_ = m.version();
    if (parser_->is_done()) return OnRequest();
    if (version_ == 11 && HasToken(std::string(m[bhttp::field::expect]), "100-continue")) {
      // Through the same serializer type as every other answer.
      res_.emplace(bhttp::status::continue_, 11);
      res_->body().data = nullptr;
      res_->body().more = false;
      sr_.emplace(*res_);
      SetTimeout(beast::get_lowest_layer(stream_), core_.opts.writeTimeout);
      bhttp::async_write(stream_, *sr_, beast::bind_front_handler(&Session::OnContinueWritten, this->shared_from_this()));
      return;
    }
    ReadBody();
  }

  void OnContinueWritten(error_code ec, size_t) {
    sr_.reset();
    res_.reset();
    if (ec) return Close();
    ReadBody();
  }

  void ReadBody() {
    SetTimeout(beast::get_lowest_layer(stream_), core_.opts.readBodyTimeout);
    bhttp::async_read(stream_, buf_, *parser_, beast::bind_front_handler(&Session::OnBody, this->shared_from_this()));
  }

  void OnBody(error_code ec, size_t) {
    if (closed_ || Answered(ec)) return;
    OnRequest();
  }

  void OnRequest() {
    beast::get_lowest_layer(stream_).expires_never();  // the handler may take its time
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

  // Answers a request that cannot be served, then closes. Only between
  // requests, so the response members are free.
  void WriteErrorAndClose(int status, const std::string& text) {
    errorBody_ = std::to_string(status) + " " + text;
    res_.emplace();
    res_->result(static_cast<unsigned>(status));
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

  void OnErrorWritten(error_code, size_t) { GracefulClose(); }

  void GracefulClose() {
    if (closed_) return;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      SetTimeout(beast::get_lowest_layer(stream_), std::chrono::milliseconds(2000));
      stream_.async_shutdown(beast::bind_front_handler(&Session::OnTlsShutdown, this->shared_from_this()));
    } else {
      // Our side is done; read and drop what the peer still sends for a
      // moment, so that closing does not reset the connection before the
      // peer has read the answer.
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      SetTimeout(stream_, std::chrono::milliseconds(500));
      Drain();
    }
  }

  void OnTlsShutdown(error_code) { Close(); }

  void Drain() {
    stream_.async_read_some(asio::buffer(drainBuf_), beast::bind_front_handler(&Session::OnDrain, this->shared_from_this()));
  }

  void OnDrain(error_code ec, size_t n) {
    drained_ += n;
    if (ec || drained_ > (1u << 20)) return Close();
    Drain();
  }

  Core& core_;
  std::weak_ptr<Core> weakCore_;
  Stream stream_;
  asio::any_io_executor ex_;
  std::string remote_;
  bool tls_;
  uint64_t id_ = 0;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::request<bhttp::string_body> req_;  // kept for a WebSocket handshake
  std::optional<bhttp::response<bhttp::buffer_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr_;
  std::function<void(error_code)> written_;  // what a handler's response write reports to
  std::string errorBody_;
  std::array<char, 8192> drainBuf_{};
  size_t drained_ = 0;
  unsigned version_ = 11;
  bool first_ = true, idle_ = false, closed_ = false, hijacked_ = false;
};

// Registers a new session and starts it, or closes it when shut-down came
// first; true when it was registered in time.
template <class Stream>
bool LaunchSessionOn(Core& core, std::weak_ptr<Core> weak, Stream&& stream, std::string remote, bool tls) {
  auto s = std::make_shared<Session<Stream>>(core, std::move(weak), std::move(stream), std::move(remote), tls);
  bool late = false;
  s->SetId(core.Add(s, &late));
  if (late) {
    asio::post(s->Executor(), [s] { s->Close(); });
  } else {
    asio::post(s->Executor(), [s] { s->Start(); });
  }
  return !late;
}

}  // namespace quillmar::net::internal
