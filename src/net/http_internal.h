// Pieces of the HTTP server layer shared between its routing half
// (http_server.cpp) and its network half (http_io.cpp). Not for use outside
// the layer.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  std::string body;   // used when reader is empty
  BodyReader reader;  // streamed body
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

}  // namespace quillmar::net::internal
