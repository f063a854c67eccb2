// Pieces of the HTTP server layer shared between its routing half
// (http_server.cpp, websocket.cpp) and its network half (the units that
// include http_core.h). Nothing here needs Asio or Beast, so the routing half
// compiles without them. Not for use outside the layer.
#pragma once

#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_server.h"

namespace quillmar::net::internal {

struct Outgoing;

// One request in flight, shared by its handler task and its connection.
struct Exchange {
  virtual ~Exchange() = default;
  // Takes the connection over for a WebSocket (the handshake was checked).
  virtual Result<std::shared_ptr<WebSocket>> Upgrade(const Response& resp, const WebSocketOptions& opts) = 0;

  static Exchange* Of(const Request& r) { return r.exchange_.get(); }
  static void Attach(Request& r, std::shared_ptr<Exchange> ex) { r.exchange_ = std::move(ex); }
  // Resolves a response for the wire: serves its file (ranges,
  // conditionals), sets a missing Content-Type and the Date, drops the body
  // of HEAD, 1xx, 204 and 304 answers.
  static Outgoing Prepare(const Request& req, Response& resp);
};

// What goes on the wire for a response once its file, defaults and request
// method have been applied.
struct Outgoing {
  int status = 200;
  Headers headers;
  std::string body;     // used when reader is empty
  BodyReader reader;    // streamed body
  int64_t length = -1;  // of the body; -1: unknown (chunked)
  bool noBody = false;  // HEAD, 1xx, 204, 304: headers only
};

// Splits a request target into its raw path and query; false for a target
// that is neither a path nor an absolute URL.
bool SplitTarget(std::string_view target, std::string* rawPath, std::string* query);
// Percent-decodes a path ("+" stays); nullopt for a bad escape.
std::optional<std::string> UnescapePath(std::string_view s);

// "Mon, 02 Jan 2006 15:04:05 GMT" and back (RFC 1123, RFC 850, asctime).
std::string FormatHttpDate(std::time_t t);
std::optional<std::time_t> ParseHttpDate(std::string_view s);

bool EqualFold(std::string_view a, std::string_view b);
// Whether a comma-separated header value holds token (case-insensitively).
bool HasToken(std::string_view list, std::string_view token);

// Byte ranges of a "Range" value for a body of size bytes. Error texts:
// "invalid range", "invalid range: failed to overlap".
struct ByteRange {
  int64_t start = 0, length = 0;
};
Result<std::vector<ByteRange>> ParseRange(std::string_view value, int64_t size);

// A live connection in the server's table: an HTTP session or a WebSocket.
class Conn {
 public:
  virtual ~Conn() = default;
  // Server shut-down began: an idle session closes, a WebSocket says goodbye.
  virtual void PostShutdown() = 0;
  // Grace is over: close now.
  virtual void PostForceClose() = 0;
};

// What a WebSocket handle asks of its connection.
class WsControl {
 public:
  virtual ~WsControl() = default;
  struct Item {
    // Marker: nothing is written; it finishes once every item before it has.
    enum class Kind { Text, Binary, Ping, Close, Marker } kind = Kind::Text;
    std::string data;
    uint16_t code = 1000;
    std::shared_ptr<std::promise<Status>> done;
    std::function<void(Status)> then;  // run on the strand instead of (or besides) done
    void Finish(Status s) {
      if (then) std::exchange(then, nullptr)(s);
      if (done) done->set_value(std::move(s));
      done.reset();
    }
  };
  using MessageFn = std::function<void(WebSocketMessage)>;
  using EndFn = std::function<void(const Error&)>;
  // All four post to the connection's strand.
  virtual bool PostItem(Item item) = 0;
  virtual bool PostClose(uint16_t code, std::string reason) = 0;
  virtual bool PostResume() = 0;
  // Switches delivery to the callbacks (WebSocket::Start).
  virtual bool PostStart(MessageFn onMessage, EndFn onEnd) = 0;
  virtual bool InStrand() const = 0;

 protected:
  static std::shared_ptr<WebSocket> NewHandle(std::shared_ptr<WebSocket::State> st, std::string remote) {
    auto ws = std::shared_ptr<WebSocket>(new WebSocket());
    ws->st_ = std::move(st);
    ws->remote_ = std::move(remote);
    return ws;
  }
};

}  // namespace quillmar::net::internal

namespace quillmar::net {

// What a WebSocket handle and its connection share.
struct WebSocket::State {
  std::weak_ptr<internal::WsControl> ctl;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<WebSocketMessage> inbox;
  size_t held = 0;  // delivered to the asynchronous face, not yet taken
  size_t maxQueued = 256;
  size_t unsent = 0;  // posted, not yet written
  size_t maxUnsent = 1024;
  bool paused = false;
  bool started = false;  // the asynchronous face is in use
  bool ended = false;
  Error err;
};

}  // namespace quillmar::net
