// An HTTP session for either stream type: reading requests, running their
// handlers on tasks and writing the answers.
//
// Beast's composed operations over a TLS stream take over a minute to compile
// under the sanitizers when one unit holds them all, so Session's member
// functions are defined in three headers and each unit instantiates one of
// them for one stream:
//   http_session_start.h  construction, the TLS handshake, closing and
//                         hand-over to a WebSocket (http_session_plain.cpp,
//                         http_session_tls.cpp)
//   http_session_read.h   reading requests and starting their handlers
//                         (http_session_*_read.cpp)
//   http_session_write.h  writing answers (http_session_*_write.cpp)
// A unit calls the members of the other groups without seeing their
// bodies; the linker finds them in the unit that instantiates them.
#pragma once

#include <array>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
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
      if (ws_ && !ws_->Started()) ws_->Close();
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
    if (!core->Post(s->Executor(),
                    [s, p, op = std::move(op)]() mutable { op(*s, [p](error_code ec) { p->set_value(ec); }); })) {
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
  Session(Core& core, std::weak_ptr<Core> weakCore, Stream&& s, std::string remote, bool tls);

  // The connection's strand (kept apart from the stream, which an upgrade takes).
  const asio::any_io_executor& Executor() const { return ex_; }
  void SetId(uint64_t id) { id_ = id; }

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

  // The rest runs on the strand.

  // http_session_start.h
  void Start();
  void Close();
  void AfterResponse(bool keepAlive);
  void DoUpgrade(Headers extra, WebSocketOptions opts, UpgradeDone done);

  // http_session_write.h
  // Writes the status line, headers and the first piece of the body.
  void WriteHead(const Outgoing& out, bool keepAlive, const char* data, size_t size, bool more,
                 std::function<void(error_code)> done);
  void WriteChunk(const char* data, size_t size, bool more, std::function<void(error_code)> done);

 private:
  // http_session_start.h
  void OnHandshake(error_code ec);
  void GracefulClose();
  void OnTlsShutdown(error_code);
  void Drain();
  void OnDrain(error_code ec, size_t n);

  // http_session_read.h
  void ReadNext();
  bool Answered(error_code ec);
  void OnHeader(error_code ec, size_t);
  void ReadBody();
  void OnBody(error_code ec, size_t);
  void OnRequest();

  // http_session_write.h
  void OnPieceWritten(error_code ec, size_t);
  void WriteContinue();
  void OnContinueWritten(error_code ec, size_t);
  void WriteErrorAndClose(int status, const std::string& text);
  void OnErrorWritten(error_code, size_t);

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

}  // namespace quillmar::net::internal
