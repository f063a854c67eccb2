// The reverse-proxy helper of the HTTP server layer: passes one request on
// to a plain-HTTP backend with Beast's client side and streams the answer
// back. Runs on the request's task; the backend connection has an I/O
// context of its own.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <random>
#include <thread>

#include "core/gofmt.h"
#include "net/http_internal.h"
#include "net/http_server.h"

namespace quillmar::net {

using namespace core;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

// The pieces of a backend address as ParseBackend leaves them. hostHeader keeps the authority as
// it was written, brackets and port included, for the Host header and error texts; host and port
// are what the resolver gets.
struct BackendURL {
  std::string host, port, hostHeader, path, query;
};

Result<BackendURL> ParseBackend(const std::string& url) {
  auto bad = [&] { return Fail("proxy: backend URL " + GoQuote(url) + " is not of the form http://host:port/path"); };
  const std::string scheme = "http://";
  if (url.size() <= scheme.size() || !internal::EqualFold(url.substr(0, scheme.size()), scheme)) return bad();
  std::string rest = url.substr(scheme.size());
  size_t end = rest.find_first_of("/?#");
  BackendURL u;
  u.hostHeader = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  size_t hash = tail.find('#');
  if (hash != std::string::npos) tail = tail.substr(0, hash);
  size_t q = tail.find('?');
  u.path = tail.substr(0, q);
  u.query = q == std::string::npos ? "" : tail.substr(q + 1);
  const std::string& a = u.hostHeader;
  if (a.empty()) return bad();
  // An IPv6 literal has colons of its own, so its port can only be looked for after the closing
  // bracket.
  if (a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string::npos) return bad();
    u.host = a.substr(1, close - 1);
    std::string after = a.substr(close + 1);
    if (!after.empty() && after.front() != ':') return bad();
    u.port = after.empty() ? "" : after.substr(1);
  } else {
    size_t colon = a.rfind(':');
    u.host = a.substr(0, colon);
    u.port = colon == std::string::npos ? "" : a.substr(colon + 1);
  }
  if (u.port.empty()) u.port = "80";
  if (u.host.empty() || !std::all_of(u.port.begin(), u.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  return u;
}

// Go's singleJoiningSlash.
std::string JoinPaths(const std::string& a, const std::string& b) {
  // Joins with exactly one slash at the seam: "/api/" and "/x" give "/api/x", as do "/api" and
  // "x". An empty base path with "/x" gives just "/x".
  bool aSlash = !a.empty() && a.back() == '/';
  bool bSlash = !b.empty() && b.front() == '/';
  if (aSlash && bSlash) return a + b.substr(1);
  if (!aSlash && !bSlash) return a + "/" + b;
  return a + b;
}

// Headers that belong to one connection, not to the message.
bool HopByHop(std::string_view name, const std::vector<std::string>& named) {
  static const char* kHop[] = {
      "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
      "Trailer",    "Transfer-Encoding", "Upgrade"};
  for (const char* h : kHop) {
    if (internal::EqualFold(name, h)) return true;
  }
  // The names listed in the message's own Connection header are just as bound to that connection
  // as the fixed ones.
  for (const auto& n : named) {
    if (internal::EqualFold(name, n)) return true;
  }
  return false;
}

// The header names a "Connection" value lists.
std::vector<std::string> ConnectionTokens(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view t = rest.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      // Empty items are dropped, so "close, , X-Foo" yields "close" and "X-Foo".
      if (!t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// One backend connection with its private event loop. ReverseProxy hands it by shared_ptr to the
// body reader, so it outlives the call that opened it. The member order matters: stream is built
// on io, so io must be declared before it and is destroyed after it.
struct Backend {
  asio::io_context io;
  beast::tcp_stream stream{io};
  // Shared by the header read and the later body reads. A header read may pull in bytes that
  // follow the header, and they wait here for the next reader.
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Limits each single body read, not the whole body; zero means no limit, by the test in Run.
  std::chrono::milliseconds bodyReadTimeout{0};

  // The completion of every operation Run starts: one handler type for all
  // of them, so each operation is compiled once.
  struct Done {
    // Both pointers aim at locals of Run, which therefore has to keep driving io until the
    // completion has been called.
    error_code* result;
    bool* finished;
    template <class... Rest>
    void operator()(error_code ec, Rest&&...) const {
      *result = ec;
      *finished = true;
    }
  };

  // Runs one asynchronous operation to its end (its time-out included).
  template <class Start>
  error_code Run(std::chrono::milliseconds timeout, Start start) {
    // The deadline belongs to the stream and stays set between operations, so each call has to set
    // or clear it anew.
    if (timeout.count() > 0) stream.expires_after(timeout);
    else stream.expires_never();
    // The result if the loop runs out of work before the completion was called.
    error_code result = asio::error::operation_aborted;
    bool finished = false;
    start(Done{&result, &finished});
    // An io_context that ran out of work stays stopped, and run_one would then return 0 at once
    // without starting the next operation.
    io.restart();
    while (!finished && io.run_one() > 0) {}
    return result;
  }

  // Fills out with up to n body bytes and returns their number; 0 marks the end of the body. It
  // continues with the parser and buffer that read the header, so it may only run after that read
  // has succeeded.
  Result<size_t> ReadBody(char* out, size_t n) {
    while (!parser.is_done()) {
      // The parser writes straight into the caller's memory and moves these two fields on as it
      // goes, so they are set again for each read.
      parser.get().body().data = out;
      parser.get().body().size = n;
      error_code ec = Run(bodyReadTimeout, [&](auto done) { bhttp::async_read(stream, buf, parser, done); });
      // A buffer_body parser reports need_buffer when the given memory is full. Here that is the
      // normal end of a read, not a failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return Fail("proxy: reading the backend's answer: " + ec.message());
      // size now holds the room left over: with n = 4096 and 1096 left, 3000 bytes arrived. A read
      // that brought no body bytes goes round again, since returning 0 would look like the end.
      size_t got = n - parser.get().body().size;
      if (got > 0) return got;
    }
    return size_t{0};
  }
};

// Writes one masked client frame to the backend.
bool WriteFrame(tcp::socket& sock, uint8_t opcode, std::string_view payload) {
  std::string f;
  // The high bit marks a final frame; messages are sent unfragmented. A text frame (opcode 1)
  // starts with 0x81.
  f += static_cast<char>(0x80 | opcode);
  size_t n = payload.size();
  // Lengths below 126 fit in the second byte, whose high bit says that the frame is masked. 126
  // announces a 16-bit length and 127 a 64-bit one, high byte first: 300 bytes give 0xfe 0x01
  // 0x2c.
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  }
  // The two directions of a tunnel call this from different threads, so each thread has its own
  // generator.
  static thread_local std::mt19937 rng{std::random_device{}()};
  uint32_t m = rng();
  char key[4] = {static_cast<char>(m >> 24), static_cast<char>(m >> 16), static_cast<char>(m >> 8),
                 static_cast<char>(m)};
  f.append(key, 4);
  // WebSocket clients must mask what they send, and towards the backend this side is the client.
  // Byte i is combined with key byte i mod 4.
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  error_code ec;
  asio::write(sock, asio::buffer(f), ec);
  return !ec;
}

// Passes a WebSocket upgrade on to the backend and, once the backend has
// switched protocols, carries messages both ways until either side ends.
// Until the client's connection is upgraded every failure leaves resp
// untouched.
Status TunnelUpgrade(const BackendURL& url, const std::string& target, const Request& req, Response& resp,
                     const ProxyOptions& opts) {
  // Lives until this function returns. The reading thread below uses its socket by reference, so
  // it has to be joined before that.
  auto b = std::make_shared<Backend>();
  const std::string where = url.hostHeader;
  tcp::resolver resolver(b->io);
  error_code ec;
  auto endpoints = resolver.resolve(url.host, url.port, tcp::resolver::numeric_service, ec);
  if (ec) return Fail("proxy: dial " + where + ": lookup " + url.host + ": " + ec.message());
  ec = b->Run(opts.connectTimeout, [&](auto done) { b->stream.async_connect(endpoints, done); });
  if (ec) return Fail("proxy: dial " + where + ": " + (ec == beast::error::timeout ? "i/o timeout" : ec.message()));
  bhttp::request<bhttp::string_body> out;
  out.method_string(req.method);
  out.target(target);
  out.version(11);
  for (const auto& [k, v] : req.headers) {
    // Host is replaced below. Extensions are not offered because frames are taken apart and
    // rebuilt here, and a negotiated one, such as compression, would change what the payload bytes
    // mean. Connection, Upgrade and the Sec-WebSocket key pass through, as the backend needs them
    // for its handshake.
    if (internal::EqualFold(k, "Host") || internal::EqualFold(k, "Content-Length") ||
        internal::EqualFold(k, "Sec-WebSocket-Extensions"))
      continue;
    out.insert(k, v);
  }
  out.set(bhttp::field::host, url.hostHeader);
  ec = b->Run(opts.connectTimeout, [&](auto done) { bhttp::async_write(b->stream, out, done); });
  if (ec) return Fail("proxy: sending to " + where + ": " + ec.message());
  bhttp::response_parser<bhttp::empty_body> head;
  ec = b->Run(opts.responseHeaderTimeout, [&](auto done) { bhttp::async_read_header(b->stream, b->buf, head, done); });
  if (ec) return Fail("proxy: no answer from " + where + ": " + ec.message());
  if (head.get().result_int() != 101) return Fail("proxy: backend refused the upgrade");
  std::string protocol(head.get()[bhttp::field::sec_websocket_protocol]);
  if (!protocol.empty()) resp.SetHeader("Sec-WebSocket-Protocol", protocol);
  WebSocketOptions wo;
  wo.checkOrigin = [](const Request&) { return true; };  // the backend decides
  // The client is upgraded only after the backend has answered 101, so a refusal can still be
  // reported as an ordinary HTTP answer.
  auto ws = UpgradeWebSocket(req, resp, wo);
  if (!ws) return Fail(ws.error());
  // The backend may send its first frames right behind the 101 header. Those bytes already sit in
  // buf and would be lost if the thread started from the socket alone.
  std::string pending(static_cast<const char*>(b->buf.data().data()), b->buf.size());
  b->buf.consume(b->buf.size());
  // From here on the plain socket is used with blocking calls, so the time-outs of Run no longer
  // apply.
  tcp::socket& sock = b->stream.socket();
  std::shared_ptr<WebSocket> client = *ws;

  // Backend to client: frames read from the socket, reassembled.
  std::thread fromBackend([&sock, client, pending]() mutable {
    std::string in = std::move(pending), message;
    // Continuation frames carry opcode 0, so the type given by the first frame of a message is
    // remembered until its last one.
    uint8_t messageOp = 1;
    char chunk[16384];
    for (;;) {
      // One whole frame in `in`?
      if (in.size() >= 2) {
        // The low seven bits are the length itself or, as 126 or 127, say that 2 or 8 length bytes
        // follow. The header is then 4 or 10 bytes long, and those bytes are read only once they
        // have arrived.
        uint64_t len = static_cast<uint8_t>(in[1]) & 0x7f;
        bool masked = static_cast<uint8_t>(in[1]) & 0x80;
        size_t hdr = 2;
        if (len == 126) hdr = 4;
        if (len == 127) hdr = 10;
        if (in.size() >= hdr) {
          if (len == 126) len = (static_cast<uint64_t>(static_cast<uint8_t>(in[2])) << 8) | static_cast<uint8_t>(in[3]);
          if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
          }
          // Checked before the payload is waited for, so a frame announced as larger than 64 MiB
          // ends the tunnel instead of filling memory.
          if (len > (64u << 20)) break;
          // An unmasked frame of 300 bytes takes 4 + 0 + 300 = 304 bytes.
          size_t total = hdr + (masked ? 4 : 0) + len;
          if (in.size() >= total) {
            uint8_t op = static_cast<uint8_t>(in[0]) & 0x0f;
            bool fin = static_cast<uint8_t>(in[0]) & 0x80;
            std::string payload = in.substr(hdr + (masked ? 4 : 0), len);
            if (masked)
              for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= in[hdr + i % 4];
            // Must follow the unmasking, which reads the key from `in`, and precede the opcode
            // tests, which jump back to the top for the next frame.
            in.erase(0, total);
            if (op == 8) break;
            // Pings are answered here and pongs dropped; neither reaches the client.
            if (op == 9) {
              WriteFrame(sock, 10, payload);
              continue;
            }
            if (op == 10) continue;
            if (op != 0) {
              messageOp = op;
              message.clear();
            }
            message += payload;
            if (fin) {
              auto st = messageOp == 2 ? client->SendBinary(message) : client->Send(message);
              if (!st) break;
              message.clear();
            }
            // One read may have brought several frames, so the socket is read again only when no
            // whole frame is left.
            continue;
          }
        }
      }
      error_code rec;
      size_t n = sock.read_some(asio::buffer(chunk), rec);
      if (rec) break;
      in.append(chunk, n);
    }
    client->Close();
  });
  // Client to backend.
  for (;;) {
    auto m = client->Read();
    if (!m) break;
    if (!WriteFrame(sock, m->binary ? 2 : 1, m->data)) break;
  }
  WriteFrame(sock, 8, "");
  error_code ignored;
  // Ends a read_some the other thread may be blocked in; without it the join could wait for as
  // long as the backend stays silent.
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  fromBackend.join();
  // Success even if a side broke off: the client's connection has changed protocol, so no HTTP
  // answer is left to send.
  return {};
}

}  // namespace

// Returns once the backend's header has arrived; the body is fetched later, whenever the installed
// reader is called. On the ordinary path resp is assigned only at the end, so a failure leaves it
// as it was.
Status ReverseProxy(const std::string& baseURL, const Request& req, Response& resp, const ProxyOptions& opts) {
  auto url = ParseBackend(baseURL);
  if (!url) return Fail(url.error());
  auto connTokens = ConnectionTokens(req.HeaderValues("Connection"));
  std::string rawPath, rawQuery;
  if (!internal::SplitTarget(req.target, &rawPath, &rawQuery)) rawPath = req.path;
  // Built from the raw path, so escapes such as "%2F" reach the backend as the client wrote them.
  // Only a target that SplitTarget rejects falls back to req.path.
  std::string target = JoinPaths(url->path, rawPath);
  // "a=1" and "b=2" become "a=1&b=2"; if either is empty, no "&" is added.
  std::string query = url->query.empty() || rawQuery.empty() ? url->query + rawQuery : url->query + "&" + rawQuery;
  if (!query.empty()) target += "?" + query;
  for (const auto& t : connTokens) {
    if (!internal::EqualFold(t, "upgrade")) continue;
    if (internal::EqualFold(req.Header("Upgrade"), "websocket")) return TunnelUpgrade(*url, target, req, resp, opts);
    return Fail("proxy: protocol upgrades other than WebSocket are not passed on");
  }

  auto b = std::make_shared<Backend>();
  b->bodyReadTimeout = opts.bodyReadTimeout;
  const std::string where = url->hostHeader;
  tcp::resolver resolver(b->io);
  error_code ec;
  auto endpoints = resolver.resolve(url->host, url->port, tcp::resolver::numeric_service, ec);
  if (ec) return Fail("proxy: dial " + where + ": lookup " + url->host + ": " + ec.message());
  ec = b->Run(opts.connectTimeout, [&](auto done) { b->stream.async_connect(endpoints, done); });
  if (ec) return Fail("proxy: dial " + where + ": " + (ec == beast::error::timeout ? "i/o timeout" : ec.message()));

  bhttp::request<bhttp::string_body> out;
  out.method_string(req.method);
  out.target(target);
  out.version(11);
  for (const auto& [k, v] : req.headers) {
    // Content-Length is left out because prepare_payload writes it from the body actually sent.
    if (HopByHop(k, connTokens) || internal::EqualFold(k, "Host") || internal::EqualFold(k, "Content-Length")) continue;
    out.insert(k, v);
  }
  out.set(bhttp::field::host, url->hostHeader);
  out.body() = req.body;
  // States the body's length. An empty POST or PUT says 0 this way, while an empty GET says
  // nothing.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") out.prepare_payload();
  // Each connection carries one request and is not reused.
  out.keep_alive(false);
  ec = b->Run(opts.connectTimeout, [&](auto done) { bhttp::async_write(b->stream, out, done); });
  if (ec) return Fail("proxy: sending to " + where + ": " + ec.message());

  // The parser limits body size by default. The body is streamed in pieces rather than collected,
  // so no limit is needed.
  b->parser.body_limit(boost::none);
  // A HEAD answer may state a Content-Length with no body behind it; without this the parser would
  // wait for those bytes. It has to be set before the header is read.
  b->parser.skip(req.method == "HEAD");
  ec = b->Run(opts.responseHeaderTimeout,
              [&](auto done) { bhttp::async_read_header(b->stream, b->buf, b->parser, done); });
  if (ec)
    return Fail("proxy: no answer from " + where + ": " + (ec == beast::error::timeout ? "i/o timeout" : ec.message()));

  const auto& head = b->parser.get();
  // Collected over the whole header first, because a Connection line may name a field that stands
  // before it.
  std::vector<std::string> named;
  for (const auto& f : head) {
    if (internal::EqualFold(std::string(f.name_string()), "Connection")) {
      for (auto& t : ConnectionTokens({std::string(f.value())})) named.push_back(t);
    }
  }
  Response r;
  r.status = head.result_int();
  for (const auto& f : head) {
    std::string name(f.name_string());
    if (HopByHop(name, named) || internal::EqualFold(name, "Content-Length")) continue;
    r.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  // Stays -1 when the backend states no length, as with a chunked answer.
  int64_t length = -1;
  if (auto n = b->parser.content_length()) length = static_cast<int64_t>(*n);
  if (req.method == "HEAD") {
    // No body follows, but the answer still states the length.
    r.SetBodyReader([](char*, size_t) -> Result<size_t> { return size_t{0}; }, length);
  } else if (r.status >= 200 && r.status != 204 && r.status != 304) {
    // The captured pointer keeps the connection, buffer and parser alive until the reader is
    // dropped. Answers below 200 and those with 204 or 304 have no body and get no reader.
    r.SetBodyReader([b](char* buf, size_t n) { return b->ReadBody(buf, n); }, length);
  }
  resp = std::move(r);
  return {};
}

}  // namespace quillmar::net
