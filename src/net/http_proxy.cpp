// The reverse-proxy helper of the HTTP server layer: passes one request on
// to a plain-HTTP backend with Beast's client side and streams the answer
// back. Runs on the request's task; the backend connection has an I/O
// context of its own.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>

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
  bool aSlash = !a.empty() && a.back() == '/';
  bool bSlash = !b.empty() && b.front() == '/';
  if (aSlash && bSlash) return a + b.substr(1);
  if (!aSlash && !bSlash) return a + "/" + b;
  return a + b;
}

// Headers that belong to one connection, not to the message.
bool HopByHop(std::string_view name, const std::vector<std::string>& named) {
  static const char* kHop[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                               "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                               "Upgrade"};
  for (const char* h : kHop) {
    if (internal::EqualFold(name, h)) return true;
  }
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
      if (!t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

struct Backend {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::chrono::milliseconds bodyReadTimeout{0};

  // The completion of every operation Run starts: one handler type for all
  // of them, so each operation is compiled once.
  struct Done {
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
    if (timeout.count() > 0) stream.expires_after(timeout);
    else stream.expires_never();
    error_code result = asio::error::operation_aborted;
    bool finished = false;
    start(Done{&result, &finished});
    io.restart();
    while (!finished && io.run_one() > 0) {
    }
    return result;
  }

  Result<size_t> ReadBody(char* out, size_t n) {
    while (!parser.is_done()) {
      parser.get().body().data = out;
      parser.get().body().size = n;
      error_code ec = Run(bodyReadTimeout, [&](auto done) { bhttp::async_read(stream, buf, parser, done); });
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return Fail("proxy: reading the backend's answer: " + ec.message());
      size_t got = n - parser.get().body().size;
      if (got > 0) return got;
    }
    return size_t{0};
  }
};

}  // namespace

Status ReverseProxy(const std::string& baseURL, const Request& req, Response& resp, const ProxyOptions& opts) {
  auto url = ParseBackend(baseURL);
  if (!url) return Fail(url.error());
  auto connTokens = ConnectionTokens(req.HeaderValues("Connection"));
  for (const auto& t : connTokens) {
    if (internal::EqualFold(t, "upgrade")) return Fail("proxy: protocol upgrades are not passed on");
  }

  std::string rawPath, rawQuery;
  if (!internal::SplitTarget(req.target, &rawPath, &rawQuery)) rawPath = req.path;
  std::string target = JoinPaths(url->path, rawPath);
  std::string query = url->query.empty() || rawQuery.empty() ? url->query + rawQuery : url->query + "&" + rawQuery;
  if (!query.empty()) target += "?" + query;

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
    if (HopByHop(k, connTokens) || internal::EqualFold(k, "Host") || internal::EqualFold(k, "Content-Length")) continue;
    out.insert(k, v);
  }
  out.set(bhttp::field::host, url->hostHeader);
  out.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") out.prepare_payload();
  out.keep_alive(false);
  ec = b->Run(opts.connectTimeout, [&](auto done) { bhttp::async_write(b->stream, out, done); });
  if (ec) return Fail("proxy: sending to " + where + ": " + ec.message());

  b->parser.body_limit(boost::none);
  b->parser.skip(req.method == "HEAD");
  ec = b->Run(opts.responseHeaderTimeout, [&](auto done) { bhttp::async_read_header(b->stream, b->buf, b->parser, done); });
  if (ec) return Fail("proxy: no answer from " + where + ": " + (ec == beast::error::timeout ? "i/o timeout" : ec.message()));

  const auto& head = b->parser.get();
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
  int64_t length = -1;
  if (auto n = b->parser.content_length()) length = static_cast<int64_t>(*n);
  if (req.method == "HEAD") {
    // No body follows, but the answer still states the length.
    r.SetBodyReader([](char*, size_t) -> Result<size_t> { return size_t{0}; }, length);
  } else if (r.status >= 200 && r.status != 204 && r.status != 304) {
    r.SetBodyReader([b](char* buf, size_t n) { return b->ReadBody(buf, n); }, length);
  }
  resp = std::move(r);
  return {};
}

}  // namespace quillmar::net
