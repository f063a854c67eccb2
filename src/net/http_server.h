// The program's one HTTP server layer (Boost.Asio + Boost.Beast): routing by
// method and path pattern, cookies, byte-range file responses, TLS and
// WebSocket upgrades with an origin check and ping/pong. Every HTTP server of
// the program (documentation, profiling, OAuth redirect, remote access) is a
// Router handed to a Server.
//
// Threads: connections are served by a few I/O threads of the server, each
// connection on its own strand, so a TLS stream is never read and written
// from two threads at once. Handlers run on tasks of the shared executor (one
// per request) and may block; a slow client or a slow handler holds back
// nobody else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace quillmar::net {

using core::Error;
using core::Result;
using core::Status;

namespace internal {
struct Exchange;
struct Core;
class WsControl;
}  // namespace internal

struct Response;
struct WebSocketOptions;
class WebSocket;

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as a handler sees it.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: "/a%20b?x=1"
  std::string path;    // percent-decoded: "/a b"
  std::string query;   // raw, without "?": "x=1"
  std::string body;
  std::string remoteAddress;  // "ip:port" ("[::1]:port" for IPv6)
  bool tls = false;           // the request came over TLS
  Headers headers;            // in arrival order, names as sent
  Headers pathParams;         // filled by the router from "{name}" and "*"

  // The first value of a header (names compare case-insensitively); "" when absent.
  std::string Header(std::string_view name) const;
  // Every value of a header, in arrival order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The first cookie of that name over all "Cookie" headers; "" when absent.
  std::string Cookie(std::string_view name) const;
  // A "{name}" segment of the route's pattern; "*" is the rest below a prefix pattern.
  std::string PathParam(std::string_view name) const;
  // The first value of a query parameter, decoded ("+" is a space); "" when absent.
  std::string QueryParam(std::string_view name) const;
  bool HasQueryParam(std::string_view name) const;

 private:
  friend struct internal::Exchange;
  std::shared_ptr<internal::Exchange> exchange_;  // the connection it came on (for upgrades)
};

enum class SameSite { Unset, Lax, Strict, None };

// A cookie to set; attributes that are empty or zero are left out.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  int maxAge = 0;  // 0: no Max-Age; negative: "Max-Age=0" (delete now); positive: seconds
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::Unset;
};

// Produces a streamed body: fills buf with at most n bytes and returns how
// many; 0 at the end. An error ends the response early (the connection is
// closed, as the length can no longer be honoured).
using BodyReader = std::function<Result<size_t>(char* buf, size_t n)>;

// One response as a handler builds it. Without a "Content-Type", a non-empty
// body is sent as HTML when it begins like an HTML page, as UTF-8 text when it
// is valid UTF-8 text, else as "application/octet-stream". HEAD requests get
// the headers (with the length) and no body.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces every value of the header with this one. Header values lose
  // any CR and LF; names that are not HTTP tokens are ignored.
  void SetHeader(std::string name, std::string value);
  void AddHeader(std::string name, std::string value);
  void DelHeader(std::string_view name);
  std::string Header(std::string_view name) const;

  // Adds a "Set-Cookie" header. A cookie whose name is not a token is not
  // set; bytes not allowed in a cookie value are dropped, and a value with a
  // space or comma is sent in double quotes.
  void SetCookie(const Cookie& cookie);

  // The plain-text error answer: status, "text/plain; charset=utf-8",
  // "X-Content-Type-Options: nosniff" and text followed by a newline.
  void HttpError(int status, std::string_view text);

  // Answers with the file at path when the response is sent: content type as
  // given, else from the file name's extension, else from the first bytes;
  // "Last-Modified" and "Accept-Ranges: bytes"; "If-Modified-Since",
  // "If-Unmodified-Since" and "If-Range" on the modification time; a "Range"
  // of "bytes=a-b", "bytes=a-" or "bytes=-n" answered 206, several ranges as
  // a multipart/byteranges body, an unsatisfiable one 416. A missing file or
  // a folder gives 404, an unreadable one 403. Headers already set (such as
  // "Cache-Control") are kept; the body is streamed from the file.
  void ServeFile(std::string path, std::string contentType = "");

  // Streams the body from reader instead of body: with a known length as
  // "Content-Length", else chunked.
  void SetBodyReader(BodyReader reader, int64_t length = -1);

 private:
  friend struct internal::Exchange;
  std::string filePath_;
  std::string fileType_;
  bool serveFile_ = false;
  BodyReader reader_;
  int64_t readerLength_ = -1;
};

using HandlerFunc = std::function<void(const Request&, Response&)>;

// The standard reason phrase of a status ("Not Found"); "" when unknown.
std::string StatusText(int status);
// The media type for a file name's extension (".css", "a/b.js"); "" when unknown.
std::string TypeByExtension(std::string_view name);
// The media type that the first bytes of a body suggest (HTML, XML, common
// image and archive signatures, UTF-8 text, else "application/octet-stream").
std::string DetectContentType(std::string_view data);

// Options of a WebSocket upgrade.
struct WebSocketOptions {
  // The origin test; without one, a request with no "Origin" or with an
  // origin whose host equals the request's Host (case-insensitively) passes.
  std::function<bool(const Request&)> checkOrigin;
  // A ping every pingInterval (zero: no pings).
  std::chrono::milliseconds pingInterval{0};
  // The connection ends when no pong arrives within pongTimeout of the
  // upgrade or of the last pong (zero: no limit). Only pongs renew it.
  std::chrono::milliseconds pongTimeout{0};
  // A write (message, ping or close) that takes longer ends the connection.
  std::chrono::milliseconds writeTimeout{10000};
  // How long a closing handshake may take before the socket is dropped.
  std::chrono::milliseconds closeTimeout{5000};
  size_t maxMessageBytes = 16u << 20;
  // Received messages waiting for Read (or, with Start, delivered and not
  // yet taken); reading from the peer pauses beyond it.
  size_t maxQueuedMessages = 256;
  // Messages given to Post and not yet written; Post refuses more.
  size_t maxQueuedSends = 1024;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// One upgraded connection. Every method may be called from any thread;
// writes are queued and written one at a time on the connection's strand.
// It has two faces: the blocking one (Read, Send: a thread waits) and the
// asynchronous one (Start, Post: callbacks on the strand, nobody waits).
class WebSocket {
 public:
  using MessageFn = std::function<void(WebSocketMessage)>;
  using EndFn = std::function<void(const Error&)>;

  ~WebSocket();
  // The next data message, in arrival order; after the end, the cause. Messages
  // received before the end are still returned first.
  Result<WebSocketMessage> Read();
  // Queues a text (or binary) message and waits until it is written; fails
  // when the connection has ended or the write failed or timed out.
  Status Send(std::string_view text);
  Status SendBinary(std::string_view data);
  // Starts the closing handshake after the writes already queued (at once
  // when ended). Later sends fail. Idempotent.
  void Close(uint16_t code = 1000, std::string_view reason = "");
  // Blocks until the connection has ended; WaitFor says whether it has.
  void Wait() const;
  bool WaitFor(std::chrono::milliseconds d) const;
  bool Ended() const;
  // Why it ended (ok while open): "websocket: close 4000 (reason)" (or
  // without the reason) when the peer closed, "websocket: connection closed"
  // after Close or a server shut-down ("websocket: server closed" when the
  // shut-down's grace ran out first), "websocket: no pong within 90s",
  // "websocket: write timed out", or the network error.
  Error Err() const;
  const std::string& RemoteAddress() const { return remote_; }

  // Reads messages until the end and calls fn for each on the calling
  // thread; returns the cause of the end.
  Error ReadEach(const std::function<void(WebSocketMessage)>& fn);

  // The asynchronous face, instead of Read (call once): from now on each
  // received message goes to onMessage on the connection's strand, in
  // arrival order (those already waiting for Read first), and onEnd runs
  // there once after the last, with the cause (at once on the caller's
  // thread when the connection is already gone). Neither may block. A
  // delivered message counts against maxQueuedMessages until Taken is called
  // for it: reading pauses at the bound and goes on once half are taken.
  // Once started, the connection outlives the handler that upgraded it.
  void Start(MessageFn onMessage, EndFn onEnd);
  // One delivered message has been dealt with.
  void Taken();
  bool Started() const;
  // Queues a text message and returns at once. Fails when the connection has
  // ended, and with ErrWebSocketBacklog when maxQueuedSends posted messages
  // still wait (nothing is queued then).
  Status Post(std::string text);
  // Runs fn on the connection's strand once every message queued before it
  // has been written (ok), or with the cause when the connection ends first
  // (at once on the caller's thread when it has already ended).
  void AfterWritten(std::function<void(Status)> fn);

  struct State;

 private:
  friend class internal::WsControl;
  WebSocket() = default;
  std::shared_ptr<State> st_;
  std::string remote_;
};

// "websocket: connection closed", the cause after a local Close.
const Error& ErrWebSocketClosed();
// "websocket: too many messages waiting to be written", from Post.
const Error& ErrWebSocketBacklog();

// Upgrades the request's connection to a WebSocket (no subprotocol, no
// compression), from inside a handler. Headers already set on resp (such as
// cookies) go out with the handshake. A request that is not a WebSocket
// handshake gets 400, a refused origin 403 (written into resp, and an error
// returned). After an upgrade resp is not sent; the connection lives until
// the peer or Close ends it, and is closed when the handler returns unless
// the handler has started its asynchronous face.
Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const Request& req, Response& resp, const WebSocketOptions& opts);

using WebSocketHandler = std::function<void(const std::shared_ptr<WebSocket>&, const Request&)>;

// Routes requests by method and path.
//
// Patterns: exact ("/openapi.json"), with parameters ("/schemas/{name}", one
// whole segment each) or a prefix ("/static/*": "/static" and everything
// below it; "/*" is every path). Precedence among the routes whose method
// fits: exact, then parameters (the pattern with a literal in the first
// differing segment wins), then the longest prefix. A path that only routes
// of other methods match answers 405 with "Allow"; no match answers 404
// "404 page not found". Method "" is any method; "GET" also answers HEAD.
// Paths that are not clean ("//", ".", "..") are redirected (301) to their
// clean form, so prefix handlers never see "..". Safe to use from any thread.
class Router {
 public:
  Router();
  ~Router();
  // A later registration of the same method and pattern replaces the earlier
  // one; an invalid pattern is refused with an ERROR log.
  void Handle(std::string method, std::string pattern, HandlerFunc fn);
  // A GET route that upgrades with opts and then runs fn on the request's
  // task; the connection is closed when fn returns.
  void HandleWebSocket(std::string pattern, WebSocketOptions opts, WebSocketHandler fn);
  // Routes one request and runs its handler (what the server calls).
  void ServeHTTP(Request& req, Response& resp) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct ProxyOptions {
  // Connecting and sending the request; then waiting for the answer's header.
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds responseHeaderTimeout{60000};
  // Each read of the streamed answer body (zero: no limit).
  std::chrono::milliseconds bodyReadTimeout{0};
};

// Passes req on to the backend at baseURL ("http://127.0.0.1:5179/base?k=v",
// plain HTTP only) and fills resp with its answer, the body streamed: the
// base path is joined in front of the request's path with a single "/", the
// base query goes before the request's query (joined by "&"), "Host" becomes
// the backend's host, hop-by-hop headers are dropped both ways and no
// forwarding headers are added. Fails and leaves resp untouched when the
// backend cannot be reached or sends no answer (the caller may answer
// otherwise), and for protocol upgrades, which are not passed on.
Status ReverseProxy(const std::string& baseURL, const Request& req, Response& resp, const ProxyOptions& opts = {});

struct ServerOptions {
  // Request bodies above this are answered 413 and the connection closed.
  size_t maxBodyBytes = 8u << 20;
  // The request line and headers together (above: 431).
  size_t maxHeaderBytes = 64u << 10;
  // A new connection's first request header (with the TLS handshake) must
  // arrive within this.
  std::chrono::milliseconds readHeaderTimeout{10000};
  // A kept-alive connection waits this long for its next request header.
  std::chrono::milliseconds idleTimeout{60000};
  // Limits for reading a body and for writing each piece of a response
  // (zero: none).
  std::chrono::milliseconds readBodyTimeout{60000};
  std::chrono::milliseconds writeTimeout{60000};
  int ioThreads = 2;
};

class Server {
 public:
  explicit Server(std::shared_ptr<Router> router, ServerOptions opts = {});
  // Shuts down at once when still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; address "host:port", ":port" meaning all interfaces,
  // port 0 meaning any free port. Returns the bound port. Errors read like
  // Go's: "listen tcp :8080: bind: address already in use".
  Result<int> Listen(const std::string& address);
  // "host:port" of the listening socket ("" before Listen).
  std::string Address() const;

  // Serves HTTPS with this certificate chain (leaf first) and key, TLS 1.2
  // at least. Call before Serve.
  Status SetTls(const std::string& certPEM, const std::string& keyPEM);
  // Serves HTTPS with a context of the caller's (the server takes its own
  // reference).
  Status SetTlsContext(ssl_ctx_st* ctx);

  // Accepts and serves connections; blocks until Shutdown (then returns ok)
  // or until accepting fails for good.
  Status Serve();
  // Stops accepting, closes idle connections and WebSockets (close code
  // 1001), lets requests in progress finish within grace, then closes what
  // is left. Fails with "context deadline exceeded" when grace was not
  // enough. Idempotent.
  Status Shutdown(std::chrono::milliseconds grace);

 private:
  std::shared_ptr<internal::Core> core_;
};

}  // namespace quillmar::net
