// The network half of the HTTP server layer: listening, TLS, connections on
// strands, handler tasks, response writing and WebSockets.
//
// Ownership: the server's Core owns the io_context, the listening socket and
// a table of live connections. Asio handlers hold their connection; tasks
// (handlers, WebSocket handles) hold only weak references and post their
// work to the connection's strand through Core::Post, which refuses once the
// I/O threads are winding down, so nothing waits on work that never runs.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/context.h"
#include "core/gofmt.h"
#include "net/http_internal.h"
#include "net/http_server.h"
#include "core/log.h"
#include "core/tasks.h"
#include "net/tls.h"

namespace quillmar::net {

using namespace core;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

// Accepts TCP or TLS connections, parses HTTP requests, runs the router on tasks and streams the
// answers back, with an optional switch to WebSocket. Listen must come before Serve, and TLS must
// be set before Serve starts the I/O threads and the accept loop. An accepted socket becomes a
// Session that cycles through ReadNext, OnHeader, OnRequest and AfterResponse on its own strand,
// while ExchangeImpl blocks on a task and hands it one write at a time. An upgrade moves the
// stream into a WsConn, which shares a locked State with the WebSocket handle given to the
// handler. Shutdown closes the acceptor, lets active requests finish within the grace period, then
// forces the rest closed and stops the threads.
const Error& ErrWebSocketClosed() {
  static const Error e = Error::Sentinel("websocket: connection closed");
  return e;
}

// Meeting point between a WebSocket handle and its WsConn. The mutex guards inbox, paused, ended
// and err; the strand side fills them and signals cv, while callers of Read and Wait sleep on it.
// ctl is weak, so holding a handle does not keep the connection object alive, and buffered
// messages stay readable after it is gone.
struct WebSocket::State {
  std::weak_ptr<internal::Core> core;
  std::weak_ptr<internal::WsControl> ctl;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<WebSocketMessage> inbox;
  size_t maxQueued = 256;
  // Set by OnRead when the inbox reaches maxQueued and no further read is started; cleared by
  // WebSocket::Read once enough has been drained. It ensures that one drain posts one resume.
  bool paused = false;
  bool ended = false;
  // Written together with ended, under mu, so a waiter that sees ended also sees the reason.
  Error err;
};

namespace internal {

namespace {

// Sets the deadline for the stream operations started after it. A zero or negative duration means
// no limit, and it also removes a deadline left by the previous step, which would otherwise cut
// the next one short.
template <class T>
void SetTimeout(T& lowest, std::chrono::milliseconds d) {
  if (d.count() > 0) lowest.expires_after(d);
  else lowest.expires_never();
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// System errors carry an errno value and go through ErrnoText; errors of other categories, such as
// those from TLS or the HTTP parser, use their own message.
std::string ErrText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category()) {
    return ErrnoText(ec.value());
  }
  return ec.message();
}

}  // namespace

// A live connection in the server's table: an HTTP session or a WebSocket.
class Conn {
 public:
  virtual ~Conn() = default;
  // Server shut-down began: an idle session closes, a WebSocket says goodbye.
  virtual void PostShutdown() = 0;
  // Grace is over: close now.
  virtual void PostForceClose() = 0;
};

struct Core {
  Core(std::shared_ptr<Router> r, ServerOptions o) : router(std::move(r)), opts(o) {}
  // Runs before the members are destroyed, so joined threads have left io_context::run by the time
  // ioc goes. A thread cannot join itself, hence the detach when the destructor runs on one of the
  // I/O threads.
  ~Core() {
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else if (t.joinable()) t.join();
    }
  }

  std::shared_ptr<asio::ssl::context> tls;  // before ioc: outlives every stream
  asio::io_context ioc;
  // Keeps io_context::run from returning while no operation is pending; Shutdown resets it so that
  // the threads can run out of work and exit.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<Router> router;
  ServerOptions opts;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  // Zero means that the last accept succeeded; otherwise it is the delay used for the latest
  // retry.
  std::chrono::milliseconds acceptBackoff{0};
  std::string listenAddress, boundAddress;
  std::vector<std::thread> threads;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false, servingDone = false;
  bool shuttingDown = false, shutdownDone = false;
  bool stopped = false;  // posts refused: the I/O threads are winding down
  Error shutdownErr;
  Error acceptErr;
  struct Entry {
    std::shared_ptr<Conn> conn;
    bool active = false;
  };
  // The strong reference here is what keeps a Session alive while its handler runs, because no
  // socket operation is pending then and the exchange holds only a weak pointer.
  std::map<uint64_t, Entry> conns;
  // Equals the number of table entries whose active flag is set. Shutdown reads it after the grace
  // period to tell unfinished requests from idle connections.
  size_t active = 0;
  // Starts at 1, so an id of 0 can mean "not in the table" in WsConn::End.
  uint64_t nextId = 1;

  // Tests stopped and posts under one lock, so a post cannot slip in after Shutdown has set the
  // flag. A false return means that f will not run, and the caller must not wait for a result from
  // it.
  template <class Ex, class F>
  bool Post(const Ex& ex, F&& f) {
    std::lock_guard lk(mu);
    if (stopped) return false;
    asio::post(ex, std::forward<F>(f));
    return true;
  }
  // Adds a connection; sets *late when shut-down has already begun.
  uint64_t Add(std::shared_ptr<Conn> c, bool* late) {
    // Reading shuttingDown and inserting happen under the same lock as Shutdown's snapshot of the
    // table. A connection is therefore either in that snapshot and gets PostShutdown, or is
    // reported late and must be closed by its creator.
    std::lock_guard lk(mu);
    *late = shuttingDown;
    uint64_t id = nextId++;
    conns[id] = Entry{std::move(c), false};
    return id;
  }
  // Does nothing for an unknown id or an unchanged flag, so a repeated call cannot skew the active
  // count.
  void SetActive(uint64_t id, bool a) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end() || it->second.active == a) return;
    it->second.active = a;
    if (a) ++active;
    else --active;
    cv.notify_all();
  }
  // May be called twice for the same id; the second call finds nothing. An entry that is still
  // active is taken off the count here, so callers need not clear the flag first.
  void Remove(uint64_t id) {
    // Declared before the lock guard and so destroyed after it. If this is the last reference, the
    // connection's destructor runs with the mutex already free.
    std::shared_ptr<Conn> keep;  // released outside the lock
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.active) --active;
    keep = std::move(it->second.conn);
    conns.erase(it);
    cv.notify_all();
  }
  bool ShuttingDown() {
    std::lock_guard lk(mu);
    return shuttingDown;
  }
};

// ---- WebSockets ----

class WsControl {
 public:
  virtual ~WsControl() = default;
  // One queued outgoing frame. code is used by Close items only, and done is set only when a
  // sender is waiting for the outcome.
  struct Item {
    enum class Kind { Text, Binary, Ping, Close } kind = Kind::Text;
    std::string data;
    uint16_t code = 1000;
    std::shared_ptr<std::promise<Status>> done;
    // Reports the outcome at most once: done is dropped afterwards, since setting a promise twice
    // would throw. Items without a waiter pass through unharmed.
    void Finish(Status s) {
      if (done) done->set_value(std::move(s));
      done.reset();
    }
  };
  // All three post to the connection's strand.
  virtual bool PostItem(Item item) = 0;
  virtual bool PostClose(uint16_t code, std::string reason) = 0;
  virtual bool PostResume() = 0;
  // Tells a caller whether it is running on the connection's strand, where waiting for a queued
  // write would block the very thread that has to perform it.
  virtual bool InStrand() const = 0;

 protected:
  static std::shared_ptr<WebSocket> NewHandle(std::shared_ptr<WebSocket::State> st, std::string remote) {
    auto ws = std::shared_ptr<WebSocket>(new WebSocket());
    ws->st_ = std::move(st);
    ws->remote_ = std::move(remote);
    return ws;
  }
};

namespace {

template <class Stream>
class WsConn : public Conn, public WsControl, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  // The timers share the stream's executor, which is the connection's strand, so their handlers
  // never overlap with reads, writes or End. ws_ is declared before ex_ and the timers, which
  // makes it valid to ask it for the executor here.
  WsConn(Core& core, std::weak_ptr<Core> weakCore, Stream&& s, WebSocketOptions opts, std::string remote)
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
    st_->core = std::move(weakCore);
    // At least one message must fit; with a limit of 0 the first message would pause reading for a
    // queue that is meant to hold none.
    st_->maxQueued = std::max<size_t>(1, opts_.maxQueuedMessages);
  }

  // On the strand: answers the handshake and starts serving.
  template <class Req>
  void Accept(const Req& req, Headers extra, std::function<void(Result<std::shared_ptr<WebSocket>>)> done) {
    auto self = this->shared_from_this();
    // Published before the handshake completes, so the handle passed to done can already reach the
    // connection.
    st_->ctl = std::static_pointer_cast<WsControl>(self);
    // The WebSocket stream keeps its own time-outs. A deadline left on the TCP layer by the HTTP
    // session would otherwise fire in the middle of the WebSocket's life.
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
        // The 101 answer has no body, so headers that describe one are left out of what the
        // handler had set.
        if (EqualFold(k, "Content-Type") || EqualFold(k, "Content-Length")) continue;
        r.insert(k, v);
      }
      // Uses set after the loop, so it replaces a Server header that came in through extra.
      r.set(bhttp::field::server, "quillmar-helper");
    }));
    ws_.read_message_max(opts_.maxMessageBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // A pong only moves the deadline; the running timer is left alone and ArmPong compares
      // against the new value when it fires. Capturing this without a reference count works
      // because the callback is owned by ws_, a member of this object.
      if (kind == websocket::frame_type::pong) pongDeadline_ = Clock::now() + opts_.pongTimeout;
    });
    ws_.async_accept(req, [self, done = std::move(done)](error_code ec) {
      if (ec) {
        self->End(Error::New("websocket: handshake: " + ErrText(ec)));
        done(Fail(Error::New("websocket: handshake: " + ErrText(ec))));
        return;
      }
      // Reading starts before the handle is delivered. Early messages are not lost, as they wait
      // in the shared inbox.
      self->Started();
      done(NewHandle(self->st_, self->remote_));
    });
  }

  void SetId(uint64_t id) { id_ = id; }

  // Conn
  void PostShutdown() override { PostClose(1001, ""); }
  // Bypasses Core::Post, so it is not subject to the stopped flag; Shutdown calls it before that
  // flag is set.
  void PostForceClose() override {
    auto self = this->shared_from_this();
    asio::post(ex_, [self] { self->End(Error::New("websocket: server closed")); });
  }

  // WsControl
  bool PostItem(Item item) override {
    auto self = this->shared_from_this();
    // The handler holds the item through a shared pointer and moves it out when it runs on the
    // strand.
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
    // target returns null when the executor is not this exact strand type, and the answer is then
    // false.
    auto* strand = ex_.template target<asio::strand<asio::io_context::executor_type>>();
    return strand && strand->running_in_this_thread();
  }

 private:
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

  // Keeps at most one read outstanding, which the stream requires. Thanks to the guard, a resume
  // that arrives while a read is pending or after the end is harmless.
  void StartRead() {
    if (ended_ || reading_) return;
    reading_ = true;
    ws_.async_read(rbuf_, [self = this->shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    reading_ = false;
    if (ec) {
      // End has already recorded the reason; this is only the aborted read coming back after the
      // socket was closed.
      if (ended_) return;
      if (closing_) {
        // Our close frame is out: the close operation takes the reading
        // over and the read ends aborted, before or after the close is done.
        if (ec == asio::error::operation_aborted && !closeDone_) return;
        // Reached when the close operation completed first and left the final step to this read,
        // or when the read failed for some other reason during closing.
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
    // The message type must be asked for before the next read starts, because it describes the
    // message just received.
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    bool more;
    {
      std::lock_guard lk(st_->mu);
      st_->inbox.push_back(std::move(m));
      // Back-pressure: at the limit no new read is started, so unread data stays in the socket and
      // slows the peer. With 256, the 256th stored message pauses reading, and Read resumes it
      // when 128 are left.
      more = st_->inbox.size() < st_->maxQueued;
      if (!more) st_->paused = true;
    }
    st_->cv.notify_all();
    if (more) StartRead();
  }

  void Resume() { StartRead(); }

  void Enqueue(Item item) {
    // After RequestClose no further messages or pings are accepted, since nothing may follow the
    // close frame. The sender gets the recorded error if the connection has ended, otherwise the
    // general closed error.
    if (ended_ || (closing_ && item.kind != Item::Kind::Close)) {
      std::lock_guard lk(st_->mu);
      item.Finish(Fail(ended_ && st_->err ? st_->err : ErrWebSocketClosed()));
      return;
    }
    queue_.push_back(std::move(item));
    // If a write is running, OnWrite picks the new item up through WriteNext, which keeps the
    // frames in queue order.
    if (!writing_) WriteNext();
  }

  // The first close request wins; a later one with another code or reason is ignored.
  void RequestClose(uint16_t code, const std::string& reason) {
    if (ended_ || closing_) return;
    closing_ = true;
    Item it;
    it.kind = Item::Kind::Close;
    it.code = code;
    // A control frame carries at most 125 bytes and the code takes 2 of them, which leaves 123 for
    // the reason. The cut is by bytes.
    it.data = reason.substr(0, 123);
    queue_.push_back(std::move(it));
    // Queued messages not yet written go out first; after them the close
    // handshake must finish within the close time-out.
    if (opts_.closeTimeout.count() > 0) {
      // A write in progress gets its own allowance on top. With a close time-out of 5 s and a
      // write time-out of 10 s, the limit is 15 s while writing and 5 s otherwise.
      closeTimer_.expires_after(opts_.closeTimeout + (writing_ ? opts_.writeTimeout : std::chrono::milliseconds(0)));
      closeTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (!ec) self->End(ErrWebSocketClosed());
      });
    }
    if (!writing_) WriteNext();
  }

  // Starts the write for the front item and leaves the item in the queue; OnWrite removes it and
  // calls back here. writing_ stays true across that chain, so there is one write at a time.
  void WriteNext() {
    if (ended_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // Numbers this write. A time-out handler may already be queued when its timer is cancelled or
    // re-armed, and the number stops it from ending the connection over a later write.
    uint64_t gen = ++writeGen_;
    if (opts_.writeTimeout.count() > 0) {
      writeTimer_.expires_after(opts_.writeTimeout);
      writeTimer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
        if (!ec && self->writing_ && self->writeGen_ == gen) self->End(Error::New("websocket: write timed out"));
      });
    }
    // A reference, not a copy: the write reads straight from the queued string. Appending to a
    // deque does not move its existing elements, so Enqueue may add items meanwhile.
    Item& it = queue_.front();
    auto self = this->shared_from_this();
    auto onWrite = [self, gen](error_code ec, auto&&...) { self->OnWrite(ec, gen); };
    switch (it.kind) {
      case Item::Kind::Text:
      case Item::Kind::Binary:
        // Sets the type for the next message, so it has to come directly before the write.
        ws_.text(it.kind == Item::Kind::Text);
        ws_.async_write(asio::buffer(it.data), [self, gen](error_code ec, size_t) { self->OnWrite(ec, gen); });
        break;
      case Item::Kind::Ping:
        ws_.async_ping({}, onWrite);
        break;
      case Item::Kind::Close:
        // Completes only when the closing handshake is over, not when our frame has been sent.
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(it.code), it.data), onWrite);
        break;
    }
  }

  void OnWrite(error_code ec, uint64_t gen) {
    if (gen == writeGen_) writeTimer_.cancel();
    // End empties the queue and fails the waiting senders itself, so a completion arriving
    // afterwards has nothing left to report.
    if (ended_ || queue_.empty()) return;
    // Taken out before the checks below, so that End does not see this item again when it fails
    // the remaining ones.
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
      // Either this completion or the aborted read finishes the connection, whichever comes last.
      // If the read has already returned, nobody else would call End.
      if (!reading_) End(ErrWebSocketClosed());
      writing_ = false;
      return;
    }
    WriteNext();
  }

  // Queues a ping like any other item, so it never overlaps a message write, then re-arms itself.
  // The chain stops once closing or ended.
  void ArmPing() {
    pingTimer_.expires_after(opts_.pingInterval);
    pingTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->ended_ || self->closing_) return;
      Item it;
      it.kind = Item::Kind::Ping;
      self->Enqueue(std::move(it));
      self->ArmPing();
    });
  }

  // Sleeps until the deadline known now and checks again on waking. With a 60 s time-out, a pong
  // at 25 s moves the deadline to 85 s; the timer still fires at 60 s, sees that it is early and
  // sleeps until 85 s.
  void ArmPong() {
    pongTimer_.expires_at(pongDeadline_);
    pongTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->ended_) return;
      if (Clock::now() >= self->pongDeadline_) {
        return self->End(Error::New("websocket: no pong within " + FormatDuration(self->opts_.pongTimeout)));
      }
      self->ArmPong();
    });
  }

  // The single way out of a WebSocket; the first reason is kept and later calls do nothing. It
  // must run on the strand, as it touches the queue and timers without a lock.
  void End(Error err) {
    if (ended_) return;
    ended_ = true;
    pingTimer_.cancel();
    pongTimer_.cancel();
    writeTimer_.cancel();
    closeTimer_.cancel();
    // Closing the socket cancels the pending reads and writes. Their handlers still run later and
    // return early on ended_.
    beast::get_lowest_layer(ws_).close();
    {
      std::lock_guard lk(st_->mu);
      st_->ended = true;
      st_->err = err;
    }
    // Wakes readers and waiters after the lock is released, so they do not wake only to block on
    // the mutex.
    st_->cv.notify_all();
    while (!queue_.empty()) {
      queue_.front().Finish(Fail(err));
      queue_.pop_front();
    }
    // Drops the table's reference, which is what Shutdown waits for. The handler that called End
    // still holds its own, so the object outlives this call.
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
  bool writing_ = false, reading_ = false, closing_ = false, closeDone_ = false, ended_ = false;
  uint64_t writeGen_ = 0;
  uint64_t id_ = 0;
  Clock::time_point pongDeadline_{};
  asio::steady_timer pingTimer_, pongTimer_, writeTimer_, closeTimer_;
};

// ---- HTTP sessions ----

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// 65536 bytes, the buffer size for reading a response body from its reader.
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

  // Runs on a task, not on the strand, so the handler may block. An exception from the handler
  // becomes a 500, unless the connection has been taken over by an upgrade, where an HTTP answer
  // is no longer possible.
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
      // The WebSocket lives only as long as its handler: when the handler returns or throws, a
      // close is requested.
      if (ws_) ws_->Close();
      return;
    }
    if (failed) {
      // Starts from an empty response, so nothing the handler set before it threw reaches the
      // client.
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
      // A handler can ask for the connection to end with "Connection: close". The header itself is
      // not copied by WriteHead, so the wish must be picked up here.
      if (EqualFold(k, "Connection") && HasToken(v, "close")) keepAlive = false;
    }
    Write(std::move(out), keepAlive);
  }

  // Called by the handler's task and blocks it until the handshake has finished on the strand.
  // Must not be called on the strand, which would then wait for itself.
  Result<std::shared_ptr<WebSocket>> Upgrade(const Response& resp, const WebSocketOptions& opts) override {
    if (hijacked_) return Fail("websocket: the connection was already taken over");
    auto core = core_.lock();
    auto s = session_.lock();
    if (!core || !s) return Fail(ErrWebSocketClosed());
    // Shared because the callback is kept in a std::function, which needs a copyable target, and a
    // promise can only be moved.
    auto p = std::make_shared<std::promise<Result<std::shared_ptr<WebSocket>>>>();
    auto fut = p->get_future();
    Headers extra = resp.headers;
    bool posted = core->Post(s->Executor(), [s, p, extra = std::move(extra), opts]() mutable {
      s->DoUpgrade(std::move(extra), opts, [p](Result<std::shared_ptr<WebSocket>> r) { p->set_value(std::move(r)); });
    });
    if (!posted) return Fail(ErrWebSocketClosed());
    // Set once the strand has the job and whatever its outcome, so Run does not write an HTTP
    // answer to a connection that may already have switched protocol.
    hijacked_ = true;
    // The strong references are released before waiting, so a blocked task does not keep the
    // connection or the Core alive. If the job is then destroyed unrun, the promise breaks and the
    // catch below turns that into a closed error.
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

  // Sends the head with the first piece of the body, then further pieces until the reader returns
  // 0. For pieces of 65536 and 10000 bytes there are three writes: head with 65536, then 10000,
  // then an empty one that ends the body.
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
        // The first piece is read before the head is sent, because a reader that fails at this
        // point can still be answered with a 500. Once the head is out, only dropping the
        // connection is left.
        auto n = out.reader(chunk.data(), chunk.size());
        if (!n) {
          log::Warn("http: response body failed", {{"error", n.error()}});
          Response r;
          r.HttpError(500, "Internal Server Error");
          out.status = 500;
          out.headers = r.headers;
          out.body = r.body;
          // Clearing the reader sends the control flow into the branch below, which takes the
          // error text from out.body.
          out.reader = nullptr;
          out.length = static_cast<int64_t>(out.body.size());
          keepAlive = false;
        } else {
          data = chunk.data();
          size = *n;
          // Zero bytes means the end, so an empty stream is sent as a complete answer with the
          // head and no second write follows.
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
      // Each piece is fully written before the next read overwrites the shared chunk buffer; this
      // wait is also what slows the reader down to the client's pace.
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
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The TLS handshake gets the header time-out as its limit; ReadNext sets a fresh one for the
      // request itself.
      SetTimeout(beast::get_lowest_layer(stream_), core_.opts.readHeaderTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
        if (ec) return self->Close();
        self->ReadNext();
      });
    } else {
      ReadNext();
    }
  }

  void PostShutdown() override {
    auto self = this->shared_from_this();
    asio::post(Executor(), [self] {
      // Only a session waiting for a request is cut off. One that is still in its handshake or
      // busy with a request finds ShuttingDown set when it reaches ReadNext or AfterResponse and
      // closes then.
      if (self->idle_) self->Close();
    });
  }
  void PostForceClose() override {
    auto self = this->shared_from_this();
    asio::post(Executor(), [self] { self->Close(); });
  }

  // Safe to repeat, as closed_ lets only the first call through. After an upgrade closed_ is
  // already set, so a late force-close aimed at the session cannot touch the stream it gave away.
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
    // done must be called on this path too, because a task is blocked on its result.
    if (closed_) return done(asio::error::operation_aborted);
    // Shutdown may have begun while the handler ran; checking again here lets the client see in
    // the headers that the connection will close.
    keepAlive = keepAlive && !core_.ShuttingDown();
    // The head and serializer are members because WriteChunk continues the same message through
    // them after this call has completed.
    res_.emplace();
    res_->result(static_cast<unsigned>(out.status));
    std::string reason = StatusText(out.status);
    if (reason.empty()) reason = "status code " + std::to_string(out.status);
    res_->reason(reason);
    res_->version(version_);
    for (const auto& [k, v] : out.headers) {
      // The header must match what the session will really do, so keep_alive below is the only
      // source for it.
      if (EqualFold(k, "Connection")) continue;
      res_->insert(k, v);
    }
    res_->keep_alive(keepAlive);
    // These statuses have no body by definition, so neither a length nor chunked coding is
    // announced for them.
    bool bodiless = out.status < 200 || out.status == 204 || out.status == 304;
    if (!bodiless) {
      // A known length, 0 included, is sent as Content-Length. A negative one means unknown and
      // selects chunked coding, except when no body is sent.
      if (out.length >= 0) res_->content_length(static_cast<uint64_t>(out.length));
      else if (!out.noBody) res_->chunked(true);
    }
    sr_.emplace(*res_);
    SetTimeout(beast::get_lowest_layer(stream_), core_.opts.writeTimeout);
    auto self = this->shared_from_this();
    if (out.noBody) {
      bhttp::async_write_header(stream_, *sr_, [self, done = std::move(done)](error_code ec, size_t) { done(ec); });
      return;
    }
    // The body type wants a non-const pointer, but while sending it is only read from.
    res_->body().data = size ? const_cast<char*>(data) : nullptr;
    res_->body().size = size;
    res_->body().more = more;
    bhttp::async_write(stream_, *sr_, [self, done = std::move(done)](error_code ec, size_t) {
      // Not a failure: with more set, the serializer reports need_buffer when it has used up this
      // piece and waits for the next.
      if (ec == bhttp::error::need_buffer) ec = {};
      done(ec);
    });
  }

  void WriteChunk(const char* data, size_t size, bool more, std::function<void(error_code)> done) {
    // The session may have been closed between two pieces, for example by a force-close, while the
    // task was busy in the reader.
    if (closed_) return done(asio::error::operation_aborted);
    res_->body().data = size ? const_cast<char*>(data) : nullptr;
    res_->body().size = size;
    res_->body().more = more;
    SetTimeout(beast::get_lowest_layer(stream_), core_.opts.writeTimeout);
    auto self = this->shared_from_this();
    bhttp::async_write(stream_, *sr_, [self, done = std::move(done)](error_code ec, size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      done(ec);
    });
  }

  void AfterResponse(bool keepAlive) {
    // The serializer refers to the message, so it has to go first.
    sr_.reset();
    res_.reset();
    if (closed_) return;
    if (keepAlive && !core_.ShuttingDown()) return ReadNext();
    GracefulClose();
  }

  // Hands the stream to a new WsConn on the same strand. Setting closed_ as well as hijacked_
  // turns the remaining Session methods into no-ops, since stream_ is moved from below.
  void DoUpgrade(Headers extra, WebSocketOptions opts, std::function<void(Result<std::shared_ptr<WebSocket>>)> done) {
    if (closed_ || hijacked_) return done(Fail(ErrWebSocketClosed()));
    hijacked_ = true;
    closed_ = true;
    auto ws = std::make_shared<WsConn<Stream>>(core_, weakCore_, std::move(stream_), std::move(opts), remote_);
    // The session's entry was active because its request was running; the WebSocket is added as
    // inactive. Open WebSockets therefore do not make Shutdown report an exceeded deadline.
    core_.Remove(id_);
    bool late = false;
    ws->SetId(core_.Add(ws, &late));
    ws->Accept(req_, std::move(extra), [ws, late, done = std::move(done)](Result<std::shared_ptr<WebSocket>> r) {
      // Shutdown took its snapshot before this WebSocket was added, so the goodbye must be sent
      // from here, and only after the handshake has made a close frame possible.
      if (r && late) ws->PostShutdown();
      done(std::move(r));
    });
  }

 private:
  // Returns the session to the idle state and waits for the next request. buf_ is kept between
  // rounds because it may already hold the start of a request that the client sent early.
  void ReadNext() {
    if (closed_) return;
    core_.SetActive(id_, false);
    // Together with idle_ this leaves no gap. If shut-down begins after this check, the handler
    // posted by PostShutdown runs later on this strand and finds idle_ set.
    if (core_.ShuttingDown()) return Close();
    idle_ = true;
    // A parser serves one message, so each request gets a new one, with the limits set before any
    // input reaches it.
    parser_.emplace();
    parser_->body_limit(core_.opts.maxBodyBytes);
    parser_->header_limit(static_cast<std::uint32_t>(core_.opts.maxHeaderBytes));
    // The first request must arrive within the header time-out; later ones may use the idle
    // time-out, which then covers both the pause and the header.
    SetTimeout(beast::get_lowest_layer(stream_), first_ ? core_.opts.readHeaderTimeout : core_.opts.idleTimeout);
    auto self = this->shared_from_this();
    bhttp::async_read_header(stream_, buf_, *parser_, [self](error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Returns true when ec was an error and has been dealt with, so the caller must stop. Limits
  // give 413 or 431 and other parser errors 400; a peer that left, a cut-off message or a time-out
  // gets no answer, just a close.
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

  void OnHeader(error_code ec) {
    idle_ = false;
    if (closed_) return;
    if (Answered(ec)) return;
    first_ = false;
    core_.SetActive(id_, true);
    auto& m = parser_->get();
    version_ = m.version();
    // A request without a body is complete after its header, and there is nothing more to read.
    if (parser_->is_done()) return OnRequest();
    auto self = this->shared_from_this();
    // Such a client holds its body back until it is told to go on, so the interim answer has to be
    // written before ReadBody.
    if (version_ == 11 && HasToken(std::string(m[bhttp::field::expect]), "100-continue")) {
      // A member rather than a local, because it must stay alive until the asynchronous write has
      // completed.
      cont_.emplace(bhttp::status::continue_, 11);
      SetTimeout(beast::get_lowest_layer(stream_), core_.opts.writeTimeout);
      bhttp::async_write(stream_, *cont_, [self](error_code ec, size_t) {
        self->cont_.reset();
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    SetTimeout(beast::get_lowest_layer(stream_), core_.opts.readBodyTimeout);
    auto self = this->shared_from_this();
    bhttp::async_read(stream_, buf_, *parser_, [self](error_code ec, size_t) {
      if (self->closed_ || self->Answered(ec)) return;
      self->OnRequest();
    });
  }

  // Turns the parsed message into a Request and starts the handler task. No socket operation is
  // pending from here until the exchange posts its first write or upgrade.
  void OnRequest() {
    beast::get_lowest_layer(stream_).expires_never();  // the handler may take its time
    req_ = parser_->release();
    parser_.reset();
    Request r;
    r.method = std::string(req_.method_string());
    r.target = std::string(req_.target());
    std::string rawPath;
    std::optional<std::string> path;
    // The path is unescaped only if the target could be split; a failure in either step is
    // answered with 400 and the router is never called.
    if (!SplitTarget(r.target, &rawPath, &r.query) || !(path = UnescapePath(rawPath))) {
      return WriteErrorAndClose(400, "Bad Request");
    }
    r.path = std::move(*path);
    for (const auto& f : req_) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Only the body is moved out. The method and header fields stay in req_, which a WebSocket
    // handshake still needs.
    r.body = std::move(req_.body());
    r.remoteAddress = remote_;
    r.tls = tls_;
    bool keepAlive = req_.keep_alive();
    auto ex = std::make_shared<ExchangeImpl<Stream>>(weakCore_, this->weak_from_this(), core_.router);
    Exchange::Attach(r, ex);
    Go([ex, r = std::move(r), keepAlive]() mutable { ex->Run(std::move(r), keepAlive); });
  }

  void WriteErrorAndClose(int status, const std::string& text) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->result(static_cast<unsigned>(status));
    res->version(version_ ? version_ : 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = std::to_string(status) + " " + text;
    res->prepare_payload();
    SetTimeout(beast::get_lowest_layer(stream_), std::chrono::milliseconds(5000));
    auto self = this->shared_from_this();
    // Capturing res keeps the message alive while it is being written. The outcome does not
    // matter, as the connection ends either way.
    bhttp::async_write(stream_, *res, [self, res](error_code, size_t) { self->GracefulClose(); });
  }

  void GracefulClose() {
    if (closed_) return;
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Limits the wait for the peer's closing TLS message to 2 s; the result is ignored and the
      // socket is closed.
      SetTimeout(beast::get_lowest_layer(stream_), std::chrono::milliseconds(2000));
      stream_.async_shutdown([self](error_code) { self->Close(); });
    } else {
      // Our side is done; read and drop what the peer still sends for a
      // moment, so that closing does not reset the connection before the
      // peer has read the answer.
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // Set once and not renewed by Drain, so a peer that keeps sending is cut off after half a
      // second in all.
      SetTimeout(stream_, std::chrono::milliseconds(500));
      Drain();
    }
  }

  void Drain() {
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(drainBuf_), [self](error_code ec, size_t n) {
      self->drained_ += n;
      // Besides the time limit there is a volume limit of 1 MiB (1 << 20 bytes).
      if (ec || self->drained_ > (1u << 20)) return self->Close();
      self->Drain();
    });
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
  std::optional<bhttp::response<bhttp::empty_body>> cont_;
  std::optional<bhttp::response<bhttp::buffer_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr_;
  std::array<char, 8192> drainBuf_{};
  size_t drained_ = 0;
  unsigned version_ = 11;
  bool first_ = true, idle_ = false, closed_ = false, hijacked_ = false;
};

// ---- accepting ----

void AcceptNext(Core* core, std::weak_ptr<Core> weak);

// Runs on the acceptor's strand, so the backoff and retry timer need no lock. Each path must
// either call AcceptNext, arm the retry timer or end accepting for good.
void OnAccepted(Core* core, std::weak_ptr<Core> weak, error_code ec, tcp::socket socket) {
  if (ec) {
    // The acceptor was closed by Shutdown; this is the normal end of the loop.
    if (ec == asio::error::operation_aborted || core->ShuttingDown()) return;
    int v = ec.value();
    // These errors concern one connection or pass by themselves. Retries wait 5, 10, 20 ms and so
    // on, doubling up to 640 and then staying at 1000 ms, instead of spinning on the same failure.
    bool temporary = v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
                     v == EINTR || v == EAGAIN || v == EPROTO;
    if (temporary) {
      // Out of descriptors or memory for a moment: wait and try again.
      core->acceptBackoff = core->acceptBackoff.count() == 0 ? std::chrono::milliseconds(5)
                                                              : std::min(core->acceptBackoff * 2, std::chrono::milliseconds(1000));
      log::Warn("http: accept error; retrying", {{"error", ErrText(ec)}, {"delay", FormatDuration(core->acceptBackoff)}});
      core->acceptRetry.emplace(core->acceptor->get_executor());
      core->acceptRetry->expires_after(core->acceptBackoff);
      core->acceptRetry->async_wait([core, weak](error_code e) {
        if (!e) AcceptNext(core, weak);
      });
      return;
    }
    // Any other error ends accepting; setting acceptErr wakes Serve, which returns it. Connections
    // already open go on.
    std::lock_guard lk(core->mu);
    core->acceptErr = Error::New("accept tcp " + core->boundAddress + ": " + ErrText(ec));
    core->cv.notify_all();
    return;
  }
  core->acceptBackoff = std::chrono::milliseconds(0);
  error_code pe;
  auto peer = socket.remote_endpoint(pe);
  // The peer may be gone already, in which case the address stays empty and the first read reports
  // the problem.
  std::string remote = pe ? "" : FormatEndpoint(peer);
  bool late = false;
  // Registers the session and starts it, or closes it when shutdown came first.
  auto launch = [&](auto s) {
    std::shared_ptr<Conn> conn = s;
    // The id must be set before Start or Close is posted, because both use it to reach the table
    // entry.
    s->SetId(core->Add(conn, &late));
    if (late) {
      asio::post(s->Executor(), [s] { s->Close(); });
    } else {
      asio::post(s->Executor(), [s] { s->Start(); });
    }
  };
  if (core->tls) {
    launch(std::make_shared<Session<TlsStream>>(
        *core, weak, TlsStream(beast::tcp_stream(std::move(socket)), *core->tls), remote, true));
  } else {
    launch(std::make_shared<Session<PlainStream>>(*core, weak, PlainStream(std::move(socket)), remote, false));
  }
  // The next accept is started only after this socket is registered, and not at all once shut-down
  // has begun.
  if (!late) AcceptNext(core, weak);
}

// Gives the new socket a strand of its own, so connections run in parallel while the handlers of
// one stay in sequence. The completion itself runs on the acceptor's executor.
void AcceptNext(Core* core, std::weak_ptr<Core> weak) {
  if (!core->acceptor || !core->acceptor->is_open()) return;
  core->acceptor->async_accept(asio::make_strand(core->ioc), [core, weak](error_code ec, tcp::socket socket) {
    OnAccepted(core, weak, ec, std::move(socket));
  });
}

}  // namespace
}  // namespace internal

// ---- WebSocket handle ----

WebSocket::~WebSocket() = default;

// Blocks until there is a message or the connection has ended. Messages received before the end
// are still handed out first; the error comes only when the inbox is empty.
Result<WebSocketMessage> WebSocket::Read() {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return !st_->inbox.empty() || st_->ended; });
  if (st_->inbox.empty()) return Fail(st_->err);
  WebSocketMessage m = std::move(st_->inbox.front());
  st_->inbox.pop_front();
  // Waiting for half the limit avoids a pause and resume for every single message. With a limit of
  // 1, half is 0, so reading resumes when the inbox is empty.
  bool resume = st_->paused && !st_->ended && st_->inbox.size() <= st_->maxQueued / 2;
  if (resume) st_->paused = false;
  // The lock is released before posting, so the State and Core mutexes are not held at the same
  // time here.
  lk.unlock();
  if (resume) {
    if (auto ctl = st_->ctl.lock()) ctl->PostResume();
  }
  return m;
}

namespace {

// Queues one message and waits until it has been written or has failed. On the strand it cannot
// wait, so success there only means queued.
Status SendItem(const std::shared_ptr<WebSocket::State>& st, internal::WsControl::Item item) {
  {
    std::lock_guard lk(st->mu);
    if (st->ended) return Fail(st->err);
  }
  auto ctl = st->ctl.lock();
  if (!ctl) return Fail(ErrWebSocketClosed());
  bool inStrand = ctl->InStrand();
  std::future<Status> fut;
  if (!inStrand) {
    item.done = std::make_shared<std::promise<Status>>();
    fut = item.done->get_future();
  }
  if (!ctl->PostItem(std::move(item))) return Fail(ErrWebSocketClosed());
  // As in Upgrade, the waiting task must not keep the connection alive; a broken promise then ends
  // the wait.
  ctl.reset();
  if (inStrand) return {};  // on the connection's own thread: queued, cannot wait
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return Fail(ErrWebSocketClosed());
  }
}

}  // namespace

Status WebSocket::Send(std::string_view text) {
  internal::WsControl::Item it;
  it.kind = internal::WsControl::Item::Kind::Text;
  it.data = std::string(text);
  return SendItem(st_, std::move(it));
}

Status WebSocket::SendBinary(std::string_view data) {
  internal::WsControl::Item it;
  it.kind = internal::WsControl::Item::Kind::Binary;
  it.data = std::string(data);
  return SendItem(st_, std::move(it));
}

// Only posts the request and returns at once; use Wait to see the handshake finish. Does nothing
// when the connection object is already gone.
void WebSocket::Close(uint16_t code, std::string_view reason) {
  if (auto ctl = st_->ctl.lock()) ctl->PostClose(code, std::string(reason));
}

void WebSocket::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->ended; });
}

// Returns true if the connection ended within d, false if the time ran out first.
bool WebSocket::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, d, [&] { return st_->ended; });
}

bool WebSocket::Ended() const {
  std::lock_guard lk(st_->mu);
  return st_->ended;
}

Error WebSocket::Err() const {
  std::lock_guard lk(st_->mu);
  return st_->err;
}

// Calls fn on the caller's thread for one message at a time and returns only when Read fails, with
// the reason for the end. A slow fn leads to paused reading once the inbox fills.
Error WebSocket::ReadEach(const std::function<void(WebSocketMessage)>& fn) {
  for (;;) {
    auto m = Read();
    if (!m) return m.error();
    fn(std::move(*m));
  }
}

// ---- upgrade checks ----

namespace {

bool SameOrigin(const Request& req) {
  std::string origin = req.Header("Origin");
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  std::string host = origin.substr(scheme + 3);
  size_t slash = host.find('/');
  if (slash != std::string::npos) host = host.substr(0, slash);
  return internal::EqualFold(host, req.Header("Host"));
}

// Checks only length, padding and alphabet; the key is not decoded.
bool ValidKey(const std::string& key) {
  // Base64 of 16 bytes: 22 characters and "==".
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

}  // namespace

// Checks the request headers, then lets the exchange perform the handshake. A refusal fills resp
// and leaves the connection in HTTP, so the handler only has to return for the client to get that
// answer.
Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const Request& req, Response& resp, const WebSocketOptions& opts) {
  const std::string bad = "websocket: the client is not using the websocket protocol: ";
  auto refuse = [&](int status, std::string text) -> Result<std::shared_ptr<WebSocket>> {
    resp.HttpError(status, StatusText(status));
    return Fail(std::move(text));
  };
  if (req.method != "GET") return refuse(405, bad + "request method is not GET");
  if (!internal::HasToken(req.Header("Connection"), "upgrade")) {
    return refuse(400, bad + "'upgrade' token not found in 'Connection' header");
  }
  if (!internal::HasToken(req.Header("Upgrade"), "websocket")) {
    return refuse(400, bad + "'websocket' token not found in 'Upgrade' header");
  }
  if (req.Header("Sec-WebSocket-Version") != "13") {
    // Tells the client which protocol version the server does accept.
    resp.SetHeader("Sec-WebSocket-Version", "13");
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  bool allowed = opts.checkOrigin ? opts.checkOrigin(req) : SameOrigin(req);
  if (!allowed) return refuse(403, "websocket: request origin not allowed");
  if (!ValidKey(req.Header("Sec-WebSocket-Key"))) {
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value "
                       "of 16-byte in length");
  }
  // Null when no exchange was attached to the request, which OnRequest does for those read from a
  // socket.
  internal::Exchange* ex = internal::Exchange::Of(req);
  if (!ex) return refuse(500, "websocket: the request did not come from a server connection");
  return ex->Upgrade(resp, opts);
}

// ---- Server ----

Server::Server(std::shared_ptr<Router> router, ServerOptions opts)
    : core_(std::make_shared<internal::Core>(std::move(router), opts)) {}

// With no grace, requests still running are cut off; it does nothing more if Shutdown has already
// completed.
Server::~Server() { (void)Shutdown(std::chrono::milliseconds(0)); }

// Binds and listens but accepts nothing until Serve. Returns the real port, which matters for port
// 0, where the system chooses one.
Result<int> Server::Listen(const std::string& address) {
  auto& c = *core_;
  std::lock_guard lk(c.mu);
  const std::string prefix = "listen tcp " + address + ": ";
  if (c.acceptor) return Fail(prefix + "the server is already listening");
  if (c.shuttingDown) return Fail(prefix + "http: Server closed");
  // Splits at the last colon, so "[::1]:80" gives host "[::1]" and port "80". A bare "::1:80"
  // leaves a host with colons and no brackets and is refused below.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(prefix + "address " + address + ": missing port in address");
  std::string host = address.substr(0, colon), portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(prefix + "address " + address + ": too many colons in address");
  }
  int port = -1;
  // At most five digits keeps stoi within range; "99999" gets through here and is refused by the
  // range check.
  if (!portText.empty() && portText.size() <= 5 &&
      std::all_of(portText.begin(), portText.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    port = std::stoi(portText);
  }
  if (port < 0 || port > 65535) return Fail(prefix + "address " + portText + ": invalid port");

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<uint16_t>(port));  // both families when the system allows
    candidates.emplace_back(tcp::v4(), static_cast<uint16_t>(port));
  } else {
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, static_cast<uint16_t>(port));
    } else {
      tcp::resolver resolver(c.ioc);
      auto results = resolver.resolve(host, portText, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) return Fail(prefix + "lookup " + host + ": no such host");
      // Prefers the first IPv4 result and falls back to the first result of any kind, so a name
      // with both families is bound to one address only.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          candidates.push_back(r.endpoint());
          break;
        }
      }
      if (candidates.empty()) candidates.push_back(results.begin()->endpoint());
    }
  }
  Error lastErr;
  // Only a failure to open the socket moves on to the next candidate. An error in bind or listen,
  // such as a port in use, is reported at once.
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    tcp::acceptor acc(asio::make_strand(c.ioc));
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastErr = Error::New(prefix + "socket: " + internal::ErrText(ec));
      continue;  // no IPv6 here: the IPv4 wildcard follows
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    // Lets the IPv6 wildcard socket take IPv4 connections too. The result is ignored, and on
    // systems that refuse it the socket serves IPv6 only.
    if (host.empty() && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) return Fail(prefix + "bind: " + internal::ErrText(ec));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(prefix + "listen: " + internal::ErrText(ec));
    auto local = acc.local_endpoint(ec);
    c.acceptor.emplace(std::move(acc));
    c.listenAddress = address;
    c.boundAddress = internal::FormatEndpoint(local);
    if (host.empty()) c.boundAddress = (ep.address().is_v6() ? "[::]:" : "0.0.0.0:") + std::to_string(local.port());
    return static_cast<int>(local.port());
  }
  return Fail(lastErr);
}

std::string Server::Address() const {
  std::lock_guard lk(core_->mu);
  return core_->boundAddress;
}

// Builds the context completely before taking the lock, so a bad certificate or key leaves an
// earlier setting in place.
Status Server::SetTls(const std::string& certPEM, const std::string& keyPEM) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail("tls: " + SslErrorText());
  auto owned = std::make_shared<asio::ssl::context>(ctx);  // takes the reference
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (auto s = LoadKeyPair(ctx, certPEM, keyPEM); !s) return s;
  std::lock_guard lk(core_->mu);
  if (core_->serving) return Fail("tls: the server is already serving");
  core_->tls = std::move(owned);
  return {};
}

Status Server::SetTlsContext(ssl_ctx_st* ctx) {
  if (!ctx) return Fail("tls: no context");
  // asio's context frees its SSL_CTX when destroyed. The extra reference pays for that, and the
  // caller keeps its own.
  SSL_CTX_up_ref(ctx);
  auto owned = std::make_shared<asio::ssl::context>(ctx);
  std::lock_guard lk(core_->mu);
  // Sessions read tls without a lock once accepting has begun, so it must not change from then on.
  if (core_->serving) return Fail("tls: the server is already serving");
  core_->tls = std::move(owned);
  return {};
}

// Starts the I/O threads and blocks until shut-down begins or accepting fails for good. It returns
// when Shutdown starts, not when it is done; a second caller must wait on Shutdown itself for
// that.
Status Server::Serve() {
  auto& c = *core_;
  {
    std::unique_lock lk(c.mu);
    if (c.shuttingDown) return {};
    if (!c.acceptor) return Fail("http: Serve called before Listen");
    if (c.serving) return Fail("http: the server is already serving");
    c.serving = true;
    c.work.emplace(c.ioc.get_executor());
    int n = std::max(1, c.opts.ioThreads);
    for (int i = 0; i < n; ++i) c.threads.emplace_back([io = &c.ioc] { io->run(); });
    // The first accept is started on the acceptor's strand, so all its operations stay in sequence
    // there.
    asio::post(c.acceptor->get_executor(), [core = &c, weak = std::weak_ptr<internal::Core>(core_)] {
      internal::AcceptNext(core, weak);
    });
  }
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.shuttingDown || static_cast<bool>(c.acceptErr); });
  if (c.acceptErr && !c.shuttingDown) return Fail(c.acceptErr);
  return {};
}

// The first caller does the work; later ones wait for it and get the same result, whatever grace
// they pass.
Status Server::Shutdown(std::chrono::milliseconds grace) {
  auto& c = *core_;
  std::vector<std::shared_ptr<internal::Conn>> conns;
  {
    std::unique_lock lk(c.mu);
    if (c.shuttingDown) {
      c.cv.wait(lk, [&] { return c.shutdownDone; });
      if (c.shutdownErr) return Fail(c.shutdownErr);
      return {};
    }
    // Must be set before the snapshot and under the same lock, so connections added from now on
    // learn that they are late.
    c.shuttingDown = true;
    c.cv.notify_all();
    for (auto& [id, e] : c.conns) conns.push_back(e.conn);
  }
  bool running = !c.threads.empty();
  if (c.acceptor) {
    if (running) {
      std::promise<void> closed;
      auto done = closed.get_future();
      // The acceptor and the retry timer belong to this strand, so they are closed there.
      // Capturing the local promise by reference works because this function waits for it right
      // after.
      asio::post(c.acceptor->get_executor(), [&c, &closed] {
        error_code ignored;
        c.acceptor->close(ignored);
        if (c.acceptRetry) c.acceptRetry->cancel();
        closed.set_value();
      });
      done.wait();
    } else {
      error_code ignored;
      c.acceptor->close(ignored);
    }
  }
  // Called without the lock held, from a copy of the table, because closing connections need that
  // lock to remove themselves.
  for (auto& conn : conns) conn->PostShutdown();
  conns.clear();

  Error result;
  {
    std::unique_lock lk(c.mu);
    auto deadline = Clock::now() + grace;
    // Requests in progress may finish; idle connections and WebSockets are closing.
    c.cv.wait_until(lk, deadline, [&] { return c.conns.empty(); });
    // Idle connections and WebSockets that remain do not count as a failure; only requests still
    // being handled do.
    if (c.active > 0) result = ErrDeadlineExceeded();
    for (auto& [id, e] : c.conns) conns.push_back(e.conn);
  }
  for (auto& conn : conns) conn->PostForceClose();
  conns.clear();
  {
    std::unique_lock lk(c.mu);
    // Closed connections leave the table once their pending operations end.
    c.cv.wait_for(lk, std::chrono::seconds(2), [&] { return c.conns.empty(); });
    // Set under the lock that Core::Post takes, so tasks that come later are refused instead of
    // waiting on threads that are about to exit.
    c.stopped = true;
  }
  c.work.reset();
  bool onIoThread = false;
  for (auto& t : c.threads) {
    if (t.get_id() == std::this_thread::get_id()) onIoThread = true;
  }
  // An I/O thread cannot join itself, so in that case the threads are left to Core's destructor.
  if (!onIoThread) {
    for (auto& t : c.threads) {
      if (t.joinable()) t.join();
    }
    c.threads.clear();
  }
  std::lock_guard lk(c.mu);
  // Published last, so other callers of Shutdown return only after the steps above are through.
  c.shutdownDone = true;
  c.shutdownErr = result;
  c.cv.notify_all();
  if (result) return Fail(result);
  return {};
}

}  // namespace quillmar::net
