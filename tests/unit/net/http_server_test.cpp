// The HTTP server layer, driven by real clients: Beast's own synchronous
// HTTP and WebSocket clients (plain and TLS) and raw sockets for slow peers.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "net/http_internal.h"
#include "net/http_server.h"

using namespace quillmar::core;
using namespace quillmar::net;
using namespace std::chrono_literals;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// ---- clients ----

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  std::string error;  // a transport failure
  std::string Header(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (internal::EqualFold(k, name)) return v;
    }
    return "";
  }
};

void SetRecvTimeout(int fd, std::chrono::milliseconds d) {
  timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct Call {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;
  std::string body;
  bool chunked = false;
};

template <class Stream>
Reply Exchange(Stream& s, const Call& c, int port) {
  Reply out;
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(c.method), c.target, 11};
  if (req.method() == bhttp::verb::unknown) req.method_string(c.method);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : c.headers) req.insert(k, v);
  req.body() = c.body;
  if (c.chunked) req.chunked(true);
  else if (!c.body.empty() || c.method == "POST" || c.method == "PUT") req.prepare_payload();
  beast::error_code ec;
  bhttp::write(s, req, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  beast::flat_buffer buf;
  std::optional<bhttp::response_parser<bhttp::string_body>> p;
  do {  // interim answers (100 Continue) come first
    p.emplace();
    p->body_limit(64u << 20);
    p->skip(c.method == "HEAD");
    bhttp::read(s, buf, *p, ec);
    if (ec) {
      out.error = ec.message();
      return out;
    }
  } while (p->get().result_int() == 100);
  auto& res = p->get();
  out.status = res.result_int();
  for (auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

// One kept-alive connection.
class Client {
 public:
  explicit Client(int port) : port_(port), sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    SetRecvTimeout(sock_.native_handle(), 10s);
  }
  Reply Do(const Call& c) { return Exchange(sock_, c, port_); }
  tcp::socket& socket() { return sock_; }

 private:
  int port_;
  asio::io_context io_;
  tcp::socket sock_;
};

Reply Fetch(int port, const Call& c) { return Client(port).Do(c); }
Reply Get(int port, std::string target, Headers headers = {}) {
  Call c;
  c.target = std::move(target);
  c.headers = std::move(headers);
  return Fetch(port, c);
}

// ---- server fixture ----

struct Running {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::unique_ptr<Server> server;
  int port = 0;
  std::thread serving;
  Status served;

  void Start(ServerOptions opts = {}, const std::string& certPEM = "", const std::string& keyPEM = "") {
    server = std::make_unique<Server>(router, opts);
    if (!certPEM.empty()) {
      ASSERT_TRUE(server->SetTls(certPEM, keyPEM));
    }
    auto p = server->Listen("127.0.0.1:0");
    ASSERT_TRUE(p) << p.error().text();
    port = *p;
    serving = std::thread([this] { served = server->Serve(); });
  }
  ~Running() {
    if (server) (void)server->Shutdown(2s);
    if (serving.joinable()) serving.join();
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string TempDir() {
  char tmpl[] = "/tmp/http-test-XXXXXX";
  return mkdtemp(tmpl);
}

}  // namespace

// ---- routing ----

TEST(HttpRouter, RoutesByPatternAndMethod) {
  Running s;
  auto echo = [](std::string name) {
    return [name](const Request& r, Response& w) {
      std::string out = name;
      for (auto& [k, v] : r.pathParams) out += " " + k + "=" + v;
      if (r.HasQueryParam("q")) out += " q=" + r.QueryParam("q") + " sp=" + r.QueryParam("sp");
      w.body = out;
    };
  };
  s.router->Handle("GET", "/openapi.json", echo("openapi"));
  s.router->Handle("GET", "/schemas/{name}", echo("schema"));
  s.router->Handle("GET", "/schemas/special", echo("special"));
  s.router->Handle("GET", "/a/{x}/c", echo("axc"));
  s.router->Handle("GET", "/a/b/{y}", echo("aby"));
  s.router->Handle("", "/static/*", echo("static"));
  s.router->Handle("GET", "/static/deep/*", echo("deep"));
  s.router->Handle("POST", "/items", echo("items"));
  s.router->Handle("GET", "/users/{id}/files/{file}", echo("file"));
  s.Start();

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow = "";
    std::string location = "";
  };
  const Case cases[] = {
      {"GET", "/openapi.json", 200, "openapi"},
      {"GET", "/schemas/Foo%20Bar", 200, "schema name=Foo Bar"},
      {"GET", "/schemas/a%2Fb", 200, "schema name=a/b"},
      {"GET", "/schemas/special", 200, "special"},
      {"GET", "/a/b/c", 200, "aby y=c"},  // the literal in the first differing segment wins
      {"GET", "/users/7/files/x.txt", 200, "file id=7 file=x.txt"},
      {"GET", "/schemas/", 404, "404 page not found\n"},
      {"GET", "/schemas/a/b", 404, "404 page not found\n"},
      {"GET", "/static", 200, "static *="},
      {"PUT", "/static/x/y", 200, "static *=x/y"},
      {"GET", "/static/deep/z", 200, "deep *=z"},
      {"GET", "/schemas/x?q=1&q=2&sp=a+b%21", 200, "schema name=x q=1 sp=a b!"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"DELETE", "/openapi.json", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/items", 405, "Method Not Allowed\n", "POST"},
      {"GET", "/static/../openapi.json?x=1", 301, "", "", "/openapi.json?x=1"},
      {"GET", "/static//a", 301, "", "", "/static/a"},
      {"GET", "/schemas/%zz", 400, "400 Bad Request"},
      {"GET", "http://127.0.0.1/openapi.json", 200, "openapi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Call call;
    call.method = c.method;
    call.target = c.target;
    Reply r = Fetch(s.port, call);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    if (c.status != 301) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.Header("Allow"), c.allow);
    EXPECT_EQ(r.Header("Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(HttpRouter, HeadAnswersGetRoutesWithoutBodyAndKeepAliveReusesTheConnection) {
  Running s;
  std::vector<std::string> remotes;
  std::mutex mu;
  s.router->Handle("GET", "/doc", [&](const Request& r, Response& w) {
    std::lock_guard lk(mu);
    remotes.push_back(r.remoteAddress);
    w.SetHeader("Content-Type", "application/json");
    w.body = "{\"a\":1}";
  });
  s.Start();
  Client c(s.port);
  Call head;
  head.method = "HEAD";
  head.target = "/doc";
  Reply h = c.Do(head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.Header("Content-Length"), "7");
  EXPECT_EQ(h.Header("Content-Type"), "application/json");
  Reply g = c.Do(Call{"GET", "/doc", {}, "", false});
  EXPECT_EQ(g.body, "{\"a\":1}");
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0], remotes[1]);  // one connection served both
  EXPECT_EQ(remotes[0].rfind("127.0.0.1:", 0), 0u);
}

TEST(HttpRouter, InvalidPatternsAreRefused) {
  Running s;
  s.router->Handle("GET", "no-slash", [](const Request&, Response& w) { w.body = "x"; });
  s.router->Handle("GET", "/a/{x}y", [](const Request&, Response& w) { w.body = "x"; });
  s.router->Handle("GET", "/a/*/b", [](const Request&, Response& w) { w.body = "x"; });
  s.Start();
  EXPECT_EQ(Get(s.port, "/a/{x}y").status, 404);
  EXPECT_EQ(Get(s.port, "/a/q/b").status, 404);
}

TEST(HttpServer, HandlerFaultAnswers500AndTheServerGoesOn) {
  Running s;
  s.router->Handle("GET", "/boom", [](const Request&, Response&) { throw std::runtime_error("kaput"); });
  s.router->Handle("GET", "/ok", [](const Request&, Response& w) { w.body = "fine"; });
  s.Start();
  Reply r = Get(s.port, "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_EQ(Get(s.port, "/ok").body, "fine");
}

// ---- bodies ----

TEST(HttpServer, RequestBodiesArriveWholeAndOversizedOnesAre413) {
  Running s;
  s.router->Handle("POST", "/items", [](const Request& r, Response& w) {
    size_t sum = 0;
    for (unsigned char c : r.body) sum += c;
    w.body = std::to_string(r.body.size()) + ":" + std::to_string(sum);
  });
  ServerOptions opts;
  opts.maxBodyBytes = 200000;
  s.Start(opts);

  std::string big(150000, '\0');
  size_t sum = 0;
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7);
    sum += static_cast<unsigned char>(big[i]);
  }
  struct Case {
    std::string name;
    std::string body;
    bool chunked;
    Headers headers;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"small", "hello", false, {}, 200, "5:532"},
      {"large", big, false, {}, 200, std::to_string(big.size()) + ":" + std::to_string(sum)},
      {"chunked", big, true, {}, 200, std::to_string(big.size()) + ":" + std::to_string(sum)},
      {"expect continue", "abc", false, {{"Expect", "100-continue"}}, 200, "3:294"},
      {"too large", std::string(200001, 'x'), false, {}, 413, "413 Request Entity Too Large"},
      {"too large chunked", std::string(200001, 'x'), true, {}, 413, "413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call{"POST", "/items", c.headers, c.body, c.chunked};
    Reply r = Fetch(s.port, call);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST(HttpServer, StreamedBodiesWithAndWithoutLength) {
  Running s;
  auto counter = [](int pieces) {
    auto left = std::make_shared<int>(pieces);
    return [left](char* buf, size_t n) -> Result<size_t> {
      if (*left == 0) return size_t{0};
      --*left;
      std::string piece = "piece" + std::to_string(*left) + ";";
      size_t k = std::min(n, piece.size());
      std::memcpy(buf, piece.data(), k);
      return k;
    };
  };
  s.router->Handle("GET", "/chunked", [&](const Request&, Response& w) { w.SetBodyReader(counter(3)); });
  s.router->Handle("GET", "/sized", [&](const Request&, Response& w) { w.SetBodyReader(counter(2), 14); });
  s.Start();
  Reply a = Get(s.port, "/chunked");
  EXPECT_EQ(a.body, "piece2;piece1;piece0;");
  EXPECT_EQ(a.Header("Transfer-Encoding"), "chunked");
  Reply b = Get(s.port, "/sized");
  EXPECT_EQ(b.body, "piece1;piece0;");
  EXPECT_EQ(b.Header("Content-Length"), "14");
}

// ---- cookies and headers ----

TEST(HttpServer, CookiesBothWays) {
  Running s;
  s.router->Handle("GET", "/session", [](const Request& r, Response& w) {
    w.body = r.Cookie("quillmar_remote_session") + "|" + r.Cookie("b") + "|" + r.Cookie("missing");
    Cookie c;
    c.name = "quillmar_remote_session";
    c.value = "tok123";
    c.path = "/";
    c.maxAge = 43200;
    c.httpOnly = true;
    c.secure = r.tls;
    c.sameSite = SameSite::Strict;
    w.SetCookie(c);
    Cookie gone;
    gone.name = "gone";
    gone.path = "/";
    gone.maxAge = -1;
    w.SetCookie(gone);
  });
  s.Start();
  Reply r = Get(s.port, "/session",
                {{"Cookie", "a=1; quillmar_remote_session=\"first\""}, {"Cookie", "quillmar_remote_session=second; b=2"}});
  EXPECT_EQ(r.body, "first|2|");
  std::vector<std::string> set;
  for (auto& [k, v] : r.headers) {
    if (k == "Set-Cookie") set.push_back(v);
  }
  EXPECT_EQ(set, (std::vector<std::string>{
                     "quillmar_remote_session=tok123; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict",
                     "gone=; Path=/; Max-Age=0"}));
}

TEST(HttpResponse, CookieAndHeaderTextsAreSanitised) {
  auto make = [](std::string name, std::string value, std::function<void(Cookie&)> more = nullptr) {
    Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    if (more) more(c);
    return c;
  };
  struct Case {
    Cookie cookie;
    std::string want;  // "" when the cookie is not set
  };
  const Case cases[] = {
      {make("a", "b c"), "a=\"b c\""},
      {make("a", "x;y\"z\\"), "a=xyz"},
      {make("a", "v",
            [](Cookie& c) {
              c.path = "/p;q";
              c.domain = ".example.com";
              c.maxAge = 10;
              c.secure = true;
              c.sameSite = SameSite::Lax;
            }),
       "a=v; Path=/pq; Domain=example.com; Max-Age=10; Secure; SameSite=Lax"},
      {make("a", "v", [](Cookie& c) { c.sameSite = SameSite::None; }), "a=v; SameSite=None"},
      {make("bad name", "v"), ""},
      {make("", "v"), ""},
  };
  for (const auto& c : cases) {
    Response w;
    w.SetCookie(c.cookie);
    EXPECT_EQ(w.Header("Set-Cookie"), c.want) << c.cookie.name << "=" << c.cookie.value;
  }
  Response w;
  w.SetHeader("X-Note", "one\r\nX-Evil: 1");
  w.SetHeader("Bad Name", "v");
  EXPECT_EQ(w.Header("X-Note"), "one  X-Evil: 1");
  EXPECT_EQ(w.Header("Bad Name"), "");
  w.SetHeader("x-note", "two");
  EXPECT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.Header("X-NOTE"), "two");
}

// ---- files and byte ranges ----

TEST(HttpServer, ServeFileHonoursRangesAndConditions) {
  std::string dir = TempDir();
  std::string path = dir + "/data.txt";
  std::ofstream(path) << "0123456789abcdefghij";
  utimbuf times{1700000000, 1700000000};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  const std::string lastModified = internal::FormatHttpDate(1700000000);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::ofstream(dir + "/big.bin", std::ios::binary) << big;

  Running s;
  s.router->Handle("GET", "/files/{name}", [dir](const Request& r, Response& w) {
    w.SetHeader("Cache-Control", "no-store");
    w.ServeFile(dir + "/" + r.PathParam("name"));
  });
  s.Start();

  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    int status;
    std::string body;
    std::string contentRange;
    std::string contentLength;
  };
  const Case cases[] = {
      {"whole", "GET", {}, 200, "0123456789abcdefghij", "", "20"},
      {"first bytes", "GET", {{"Range", "bytes=0-4"}}, 206, "01234", "bytes 0-4/20", "5"},
      {"suffix", "GET", {{"Range", "bytes=-5"}}, 206, "fghij", "bytes 15-19/20", "5"},
      {"open end", "GET", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20", "5"},
      {"end past size", "GET", {{"Range", "bytes=10-100"}}, 206, "abcdefghij", "bytes 10-19/20", "10"},
      {"suffix longer than file", "GET", {{"Range", "bytes=-50"}}, 206, "0123456789abcdefghij", "bytes 0-19/20", "20"},
      {"out of range", "GET", {{"Range", "bytes=20-30"}}, 416, "invalid range: failed to overlap\n", "bytes */20", ""},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n", "bytes */20", ""},
      {"backwards", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", "", ""},
      {"not bytes", "GET", {{"Range", "lines=1-2"}}, 416, "invalid range\n", "", ""},
      {"head of a range", "HEAD", {{"Range", "bytes=0-4"}}, 206, "", "bytes 0-4/20", "5"},
      {"unchanged since", "GET", {{"If-Modified-Since", lastModified}}, 304, "", "", ""},
      {"changed since", "GET", {{"If-Modified-Since", internal::FormatHttpDate(1600000000)}}, 200, "0123456789abcdefghij", "", "20"},
      {"if-range matches", "GET", {{"Range", "bytes=0-1"}, {"If-Range", lastModified}}, 206, "01", "bytes 0-1/20", "2"},
      {"if-range stale", "GET", {{"Range", "bytes=0-1"}, {"If-Range", internal::FormatHttpDate(1600000000)}}, 200, "0123456789abcdefghij", "", "20"},
      {"unmodified since earlier", "GET", {{"If-Unmodified-Since", internal::FormatHttpDate(1600000000)}}, 412, "Precondition Failed\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call{c.method, "/files/data.txt", c.headers, "", false};
    Reply r = Fetch(s.port, call);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    if (!c.contentLength.empty()) {
      EXPECT_EQ(r.Header("Content-Length"), c.contentLength);
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
      EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.Header("Last-Modified"), lastModified);
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  // Several ranges come as one multipart body.
  Reply m = Fetch(s.port, Call{"GET", "/files/data.txt", {{"Range", "bytes=0-1,4-5"}}, "", false});
  EXPECT_EQ(m.status, 206);
  std::string ct = m.Header("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u);
  std::string b = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(m.body, "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                        b + "\r\nContent-Range: bytes 4-5/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45\r\n--" +
                        b + "--\r\n");
  EXPECT_EQ(m.Header("Content-Length"), std::to_string(m.body.size()));

  // A large file streams whole, and a range deep inside it is exact.
  Reply whole = Get(s.port, "/files/big.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big);
  EXPECT_EQ(whole.Header("Content-Type"), "text/plain; charset=utf-8");  // sniffed: no known extension
  Reply deep = Get(s.port, "/files/big.bin", {{"Range", "bytes=700000-700009"}});
  EXPECT_EQ(deep.body, big.substr(700000, 10));

  EXPECT_EQ(Get(s.port, "/files/none.txt").status, 404);
  EXPECT_EQ(Get(s.port, "/files/none.txt").body, "404 page not found\n");
  std::filesystem::remove_all(dir);
}

// ---- TLS ----

namespace {

struct Pem {
  std::string cert, key;
};

Pem MakeSelfSigned(const std::string& dir) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost"
                    " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return {Slurp(dir + "/cert.pem"), Slurp(dir + "/key.pem")};
}

}  // namespace

TEST(HttpServer, ServesTlsWithASelfSignedCertificate) {
  std::string dir = TempDir();
  Pem pem = MakeSelfSigned(dir);
  ASSERT_FALSE(pem.cert.empty()) << "openssl could not make a certificate";

  Running s;
  s.router->Handle("GET", "/who", [](const Request& r, Response& w) { w.body = r.tls ? "tls" : "plain"; });
  WebSocketOptions wsOpts;
  wsOpts.pingInterval = 5ms;  // pings interleave with everything below
  s.router->HandleWebSocket("/ws", wsOpts, [](const std::shared_ptr<WebSocket>& ws, const Request&) {
    std::vector<std::thread> senders;
    while (auto m = ws->Read()) {
      if (m->data != "burst") {
        (void)ws->Send("echo:" + m->data);
        continue;
      }
      // Writers on several threads while the connection keeps reading.
      for (int t = 0; t < 4; ++t) {
        senders.emplace_back([ws, t] {
          for (int i = 0; i < 25; ++i) (void)ws->Send("b" + std::to_string(t) + std::string(3000, 'x'));
        });
      }
    }
    for (auto& th : senders) th.join();
  });
  s.Start({}, pem.cert, pem.key);

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(dir + "/cert.pem");
  ctx.set_verify_mode(asio::ssl::verify_peer);
  {
    beast::ssl_stream<tcp::socket> stream(io, ctx);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(s.port)));
    SetRecvTimeout(stream.next_layer().native_handle(), 10s);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
    stream.handshake(asio::ssl::stream_base::client);
    Reply r = Exchange(stream, Call{"GET", "/who", {}, "", false}, s.port);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "tls");
    Reply again = Exchange(stream, Call{"GET", "/who", {}, "", false}, s.port);  // kept alive over TLS
    EXPECT_EQ(again.body, "tls");
  }
  {
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, ctx);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(s.port)));
    SetRecvTimeout(beast::get_lowest_layer(ws).native_handle(), 10s);
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("127.0.0.1:" + std::to_string(s.port), "/ws");
    ws.write(asio::buffer(std::string("over tls")));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:over tls");
    ws.write(asio::buffer(std::string("burst")));
    int bursts = 0, echoes = 0;
    for (int i = 0; i < 30; ++i) ws.write(asio::buffer("m" + std::to_string(i)));
    while (bursts < 100 || echoes < 30) {
      beast::flat_buffer b;
      ws.read(b);
      std::string m = beast::buffers_to_string(b.data());
      if (m.rfind("echo:m", 0) == 0) {
        EXPECT_EQ(m, "echo:m" + std::to_string(echoes));
        ++echoes;
      } else {
        EXPECT_EQ(m.size(), 3002u);
        ++bursts;
      }
    }
    ws.close(websocket::close_code::normal);
  }

  // A plain-text client gets nowhere.
  Reply plain = Get(s.port, "/who");
  EXPECT_NE(plain.error, "");

  Server other(std::make_shared<Router>());
  std::string otherDir = TempDir();
  std::string otherKey = MakeSelfSigned(otherDir).key;
  struct Bad {
    std::string cert, key, want;
  };
  const Bad bad[] = {
      {"junk", pem.key, "tls: failed to find any PEM data in certificate input"},
      {pem.cert, "junk", "tls: failed to find any PEM data in key input"},
      {pem.cert, otherKey, "tls: private key does not match public key"},
  };
  for (const auto& b : bad) {
    auto st = other.SetTls(b.cert, b.key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), b.want);
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(otherDir);
}

// ---- WebSockets ----

namespace {

using WsClient = websocket::stream<tcp::socket>;

std::unique_ptr<WsClient> DialWs(asio::io_context& io, int port, const std::string& target,
                                 const std::string& origin, bhttp::response<bhttp::string_body>* res = nullptr,
                                 beast::error_code* failed = nullptr) {
  auto ws = std::make_unique<WsClient>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  SetRecvTimeout(ws->next_layer().native_handle(), 10s);
  ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
    if (!origin.empty()) r.set(bhttp::field::origin, origin);
  }));
  websocket::response_type local;
  beast::error_code ec;
  ws->handshake(res ? *res : local, "127.0.0.1:" + std::to_string(port), target, ec);
  if (failed) *failed = ec;
  else if (ec) ADD_FAILURE() << "handshake: " << ec.message();
  return ws;
}

}  // namespace

TEST(HttpWebSocket, EchoWithPingsAndServerSideEnd) {
  Running s;
  std::promise<std::string> ended;
  WebSocketOptions opts;
  opts.pingInterval = 50ms;
  opts.pongTimeout = 400ms;
  s.router->HandleWebSocket("/ws", opts, [&](const std::shared_ptr<WebSocket>& ws, const Request& r) {
    Error why = ws->ReadEach([&](WebSocketMessage m) { (void)ws->Send((m.binary ? "bin:" : "txt:") + m.data); });
    if (r.QueryParam("report") == "1") ended.set_value(why.text());
  });
  s.Start();
  asio::io_context io;

  // A reading client answers pings and stays connected well past the pong time-out.
  auto ws = DialWs(io, s.port, "/ws", "http://127.0.0.1:" + std::to_string(s.port));
  std::atomic<int> pings{0};
  ws->control_callback([&](websocket::frame_type k, beast::string_view) {
    if (k == websocket::frame_type::ping) ++pings;
  });
  auto start = std::chrono::steady_clock::now();
  int n = 0;
  while (std::chrono::steady_clock::now() - start < 1000ms) {
    ws->text(n % 2 == 0);
    ws->write(asio::buffer("m" + std::to_string(n)));
    beast::flat_buffer buf;
    ws->read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), (n % 2 == 0 ? "txt:m" : "bin:m") + std::to_string(n));
    ++n;
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_GE(pings.load(), 5);
  ws->close(websocket::close_code::normal);

  // A client that never reads never answers a ping: the server ends it.
  auto mute = DialWs(io, s.port, "/ws?report=1", "");
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "websocket: no pong within 400ms");
}

TEST(HttpWebSocket, OriginRefusedAndPlainRequestsAreNotUpgraded) {
  Running s;
  std::atomic<int> served{0};
  WebSocketOptions opts;
  opts.checkOrigin = [](const Request& r) {
    std::string o = r.Header("Origin");
    return o.empty() || o == "http://" + r.Header("Host") || o == "https://" + r.Header("Host");
  };
  s.router->HandleWebSocket("/ws", opts, [&](const std::shared_ptr<WebSocket>&, const Request&) { ++served; });
  // Upgrading by hand lets a handler answer before upgrading.
  s.router->Handle("GET", "/auth-ws", [](const Request& r, Response& w) {
    if (r.QueryParam("ticket") != "t") {
      w.status = 401;
      w.SetHeader("Content-Type", "application/json");
      w.body = "{\"error\":\"authentication required\"}\n";
      return;
    }
    Cookie seen;
    seen.name = "seen";
    seen.value = "1";
    w.SetCookie(seen);
    auto ws = UpgradeWebSocket(r, w, {});
    if (!ws) return;
    (void)(*ws)->Send("welcome");
    (*ws)->Wait();
  });
  s.Start();
  asio::io_context io;

  bhttp::response<bhttp::string_body> res;
  beast::error_code ec;
  DialWs(io, s.port, "/ws", "http://evil.example", &res, &ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result_int(), 403);

  Reply plain = Get(s.port, "/ws");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Bad Request\n");
  Reply wrongVersion = Get(s.port, "/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                                          {"Sec-WebSocket-Version", "8"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(wrongVersion.status, 400);
  EXPECT_EQ(wrongVersion.Header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(served.load(), 0);

  DialWs(io, s.port, "/auth-ws", "", &res, &ec);
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_EQ(res.body(), "{\"error\":\"authentication required\"}\n");

  auto ws = DialWs(io, s.port, "/auth-ws?ticket=t", "http://127.0.0.1:" + std::to_string(s.port), &res, &ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 101);
  EXPECT_EQ(std::string(res[bhttp::field::set_cookie]), "seen=1");
  beast::flat_buffer buf;
  ws->read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "welcome");
  ws->close(websocket::close_code::normal);
}

TEST(HttpWebSocket, SendsFromManyThreadsArriveWholeAndClosesCarryTheirReason) {
  Running s;
  std::promise<std::string> peerClose;
  s.router->HandleWebSocket("/burst", {}, [](const std::shared_ptr<WebSocket>& ws, const Request&) {
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([ws, t] {
        for (int i = 0; i < 50; ++i) {
          ASSERT_TRUE(ws->Send("t" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::string(1000, 'x')));
        }
      });
    }
    for (auto& th : senders) th.join();
    ws->Close(4001, "bye");
    ws->Wait();
    EXPECT_EQ(ws->Err().text(), "websocket: connection closed");
    EXPECT_FALSE(ws->Send("late"));
  });
  s.router->HandleWebSocket("/listen", {}, [&](const std::shared_ptr<WebSocket>& ws, const Request&) {
    peerClose.set_value(ws->ReadEach([](WebSocketMessage) {}).text());
  });
  s.Start();
  asio::io_context io;

  auto ws = DialWs(io, s.port, "/burst", "");
  std::map<int, int> next;
  int got = 0;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buf;
    ws->read(buf, ec);
    if (ec) break;
    std::string m = beast::buffers_to_string(buf.data());
    int t = m[1] - '0';
    int i = std::stoi(m.substr(3));
    EXPECT_EQ(i, next[t]++);  // each sender's messages in its order
    EXPECT_EQ(m.size(), m.find('-', 3) + 1001);
    ++got;
  }
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(got, 200);
  EXPECT_EQ(ws->reason().code, 4001);
  EXPECT_EQ(std::string(ws->reason().reason.c_str()), "bye");

  auto ws2 = DialWs(io, s.port, "/listen", "");
  ws2->close(websocket::close_reason(static_cast<websocket::close_code>(4000), "done"));
  auto f = peerClose.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: close 4000 (done)");
}

// ---- concurrency and time-outs ----

TEST(HttpServer, SlowClientsAndSlowHandlersHoldNobodyBack) {
  Running s;
  s.router->Handle("GET", "/fast", [](const Request&, Response& w) { w.body = "fast"; });
  s.router->Handle("GET", "/slow", [](const Request&, Response& w) {
    std::this_thread::sleep_for(600ms);
    w.body = "slow";
  });
  s.router->Handle("POST", "/upload", [](const Request& r, Response& w) { w.body = std::to_string(r.body.size()); });
  ServerOptions opts;
  opts.ioThreads = 1;  // even a single I/O thread serves everybody
  opts.readHeaderTimeout = 700ms;
  s.Start(opts);

  // Twenty clients stall halfway through their headers, one mid-body.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<Client>(s.port));
    asio::write(stalled.back()->socket(), asio::buffer(std::string("GET /fast HTTP/1.1\r\nHost: x\r\n")));
  }
  auto body = std::make_unique<Client>(s.port);
  asio::write(body->socket(), asio::buffer(std::string("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")));

  // Five slow handlers run side by side.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < 5; ++i) slow.push_back(std::async(std::launch::async, [&] { return Get(s.port, "/slow"); }));
  auto f0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(s.port, "/fast").body, "fast");
  EXPECT_LT(std::chrono::steady_clock::now() - f0, 300ms);
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  // The stalled headers run out of time and are dropped by the server.
  char c;
  beast::error_code ec;
  stalled[0]->socket().read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // The body finishes late and is still served.
  asio::write(body->socket(), asio::buffer(std::string(97, 'z')));
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(body->socket(), buf, res);
  EXPECT_EQ(res.body(), "100");
}

TEST(HttpServer, ShutdownLetsOpenRequestsFinishWithinGrace) {
  auto router = std::make_shared<Router>();
  std::promise<void> started;
  std::atomic<bool> startedOnce{false};
  router->Handle("GET", "/slow", [&](const Request& r, Response& w) {
    if (!startedOnce.exchange(true)) started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.QueryParam("ms"))));
    w.body = "finished";
  });
  router->Handle("GET", "/fast", [](const Request&, Response& w) { w.body = "fast"; });

  struct Case {
    int handlerMs, graceMs;
    bool ok;
  };
  for (const Case c : {Case{300, 3000, true}, Case{3000, 200, false}}) {
    SCOPED_TRACE(c.handlerMs);
    started = std::promise<void>();
    startedOnce = false;
    Server server(router);
    auto port = server.Listen("127.0.0.1:0");
    ASSERT_TRUE(port);
    Status served;
    std::thread serving([&] { served = server.Serve(); });
    Client idle(*port);  // a kept-alive connection with no request open
    EXPECT_EQ(idle.Do(Call{"GET", "/fast", {}, "", false}).body, "fast");
    auto open = std::async(std::launch::async, [&] {
      return Get(*port, "/slow?ms=" + std::to_string(c.handlerMs));
    });
    started.get_future().wait();
    auto t0 = std::chrono::steady_clock::now();
    Status st = server.Shutdown(std::chrono::milliseconds(c.graceMs));
    auto took = std::chrono::steady_clock::now() - t0;
    serving.join();
    EXPECT_TRUE(served);
    Reply r = open.get();
    if (c.ok) {
      EXPECT_TRUE(st);
      EXPECT_EQ(r.body, "finished");
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_LT(took, 2000ms);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "context deadline exceeded");
      EXPECT_NE(r.error, "");
      EXPECT_LT(took, 1500ms);
    }
    char ch;
    beast::error_code ec;
    idle.socket().read_some(asio::buffer(&ch, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // the idle connection was closed
    beast::error_code cec;
    asio::io_context io;
    tcp::socket fresh(io);
    fresh.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(*port)), cec);
    EXPECT_TRUE(cec);  // no longer listening
  }
}

TEST(HttpServer, ShutdownSaysGoodbyeToWebSockets) {
  Running s;
  std::promise<std::string> why;
  s.router->HandleWebSocket("/ws", {}, [&](const std::shared_ptr<WebSocket>& ws, const Request&) {
    why.set_value(ws->ReadEach([](WebSocketMessage) {}).text());
  });
  s.Start();
  asio::io_context io;
  auto ws = DialWs(io, s.port, "/ws", "");
  auto reader = std::async(std::launch::async, [&] {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws->read(buf, ec);
    return std::make_pair(ec, ws->reason().code);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(s.server->Shutdown(2s));
  auto [ec, code] = reader.get();
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(code, 1001);
  EXPECT_EQ(why.get_future().get(), "websocket: connection closed");
}

// ---- listening ----

TEST(HttpServer, ListenAddressesAndErrors) {
  Server first(std::make_shared<Router>());
  auto port = first.Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);
  EXPECT_EQ(first.Address(), "127.0.0.1:" + std::to_string(*port));

  std::string taken = "127.0.0.1:" + std::to_string(*port);
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {":99999", "listen tcp :99999: address 99999: invalid port"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    Server s(std::make_shared<Router>());
    auto r = s.Listen(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().text(), c.want);
  }

  Server any(std::make_shared<Router>());
  auto anyPort = any.Listen(":0");
  ASSERT_TRUE(anyPort) << anyPort.error().text();
  std::string addr = any.Address();
  EXPECT_TRUE(addr == "[::]:" + std::to_string(*anyPort) || addr == "0.0.0.0:" + std::to_string(*anyPort)) << addr;
  auto again = any.Listen(":0");
  EXPECT_FALSE(again);

  Server notListening(std::make_shared<Router>());
  auto st = notListening.Serve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "http: Serve called before Listen");
}

// ---- reverse proxy ----

TEST(HttpProxy, PassesRequestsOnAndStreamsAnswersBack) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
  Running backend;
  backend.router->Handle("", "/*", [&big](const Request& r, Response& w) {
    if (r.path == "/base/big") {
      auto pos = std::make_shared<size_t>(0);
      w.SetHeader("Content-Type", "application/x-test");
      w.SetBodyReader([&big, pos](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min({n, size_t{7000}, big.size() - *pos});
        std::memcpy(buf, big.data() + *pos, k);
        *pos += k;
        return k;
      });
      return;
    }
    w.status = r.path == "/base/created" ? 201 : 200;
    w.SetHeader("X-Backend", "yes");
    w.AddHeader("Set-Cookie", "a=1");
    w.AddHeader("Set-Cookie", "b=2");
    w.body = r.method + " " + r.target + " host=" + r.Header("Host") + " hop=" + r.Header("X-Hop") +
             " keep=" + r.Header("X-Keep") + " fwd=" + r.Header("X-Forwarded-For") + " body=" + r.body;
  });
  backend.Start();
  const std::string backendHost = "127.0.0.1:" + std::to_string(backend.port);

  int downPort;
  {
    Server probe(std::make_shared<Router>());
    downPort = *probe.Listen("127.0.0.1:0");
  }
  Running front;
  front.router->Handle("", "/*", [&](const Request& r, Response& w) {
    std::string base = r.Header("X-Down").empty() ? "http://" + backendHost + "/base?k=v"
                                                  : "http://127.0.0.1:" + std::to_string(downPort) + "/";
    if (auto st = ReverseProxy(base, r, w); !st) w.body = "static: " + st.error().text();
  });
  front.Start();

  Reply got = Get(front.port, "/a/b?x=1", {{"Connection", "X-Hop"}, {"X-Hop", "1"}, {"X-Keep", "1"}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "GET /base/a/b?k=v&x=1 host=" + backendHost + " hop= keep=1 fwd= body=");
  EXPECT_EQ(got.Header("X-Backend"), "yes");
  std::vector<std::string> cookies;
  for (auto& [k, v] : got.headers) {
    if (k == "Set-Cookie") cookies.push_back(v);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  Reply created = Fetch(front.port, Call{"POST", "/created", {}, "data", false});
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "POST /base/created?k=v host=" + backendHost + " hop= keep= fwd= body=data");

  Call head{"HEAD", "/a", {}, "", false};
  Reply h = Fetch(front.port, head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.Header("Content-Length"),
            std::to_string(("HEAD /base/a?k=v host=" + backendHost + " hop= keep= fwd= body=").size()));

  Reply streamed = Get(front.port, "/big");
  EXPECT_TRUE(streamed.body == big) << streamed.body.size();
  EXPECT_EQ(streamed.Header("Content-Type"), "application/x-test");

  Reply down = Get(front.port, "/", {{"X-Down", "1"}});
  EXPECT_EQ(down.body.rfind("static: proxy: dial 127.0.0.1:" + std::to_string(downPort) + ": ", 0), 0u) << down.body;

  Request upgrade;
  upgrade.method = "GET";
  upgrade.target = upgrade.path = "/";
  upgrade.headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  Response untouched;
  auto st = ReverseProxy("http://" + backendHost, upgrade, untouched);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "proxy: protocol upgrades are not passed on");
  st = ReverseProxy("https://example.com", Request{}, untouched);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "proxy: backend URL \"https://example.com\" is not of the form http://host:port/path");
  EXPECT_EQ(untouched.status, 200);
  EXPECT_TRUE(untouched.headers.empty());
}
