// The HTTP server layer, driven by real clients: Beast's own synchronous
// HTTP client and raw sockets for slow peers. TLS and WebSockets have files
// of their own beside this one.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "net/http_server_support.h"
#include "support/wait.h"

using namespace httptest;

// ---- routing ----

TEST(HttpRouter, RoutesByPatternAndMethod) {
  Running s;
  // Builds a handler that answers with its own name, the path parameters and, if q is present, the
  // values of q and sp. The body thus shows both which route won and what was parsed.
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
  // Registered after /schemas/{name} and still expected to win: the more specific pattern counts,
  // not the order of registration.
  s.router->Handle("GET", "/schemas/special", echo("special"));
  s.router->Handle("GET", "/a/{x}/c", echo("axc"));
  s.router->Handle("GET", "/a/b/{y}", echo("aby"));
  // An empty method stands for any method, which the PUT row below relies on. The star matches the
  // rest of the path, across slashes, and is reported as the parameter "*".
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
  // The path is split before it is decoded: a%2Fb stays one segment and fills {name} with a/b,
  // while a/b is two segments and gets 404. A repeated query parameter yields its first value.
  // Unclean paths are redirected to the cleaned one with the query kept, and a 405 lists HEAD
  // wherever GET is routed.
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
    // Each row gets a connection of its own, so one row's outcome cannot affect the next through a
    // shared connection.
    Reply r = Fetch(s.port, call);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    // The rows for redirects leave the body empty in the table, so it is not compared for them.
    if (c.status != 301) {
      EXPECT_EQ(r.body, c.body);
    }
    // Checked for each row, not just the 405 ones: the default "" demands that other answers carry
    // no Allow value, and the same goes for Location below.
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
  // The handler runs off the test's thread. The vector is read without the lock at the end because
  // both replies have arrived by then, and each entry is added before its reply is sent.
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
  // The length of the body the handler wrote, {"a":1}, which is 7 bytes, although none of them are
  // sent.
  EXPECT_EQ(h.Header("Content-Length"), "7");
  EXPECT_EQ(h.Header("Content-Type"), "application/json");
  Reply g = c.Do(Call{"GET", "/doc", {}, "", false});
  EXPECT_EQ(g.body, "{\"a\":1}");
  ASSERT_EQ(remotes.size(), 2u);
  // The remote address includes the client's port, so two equal entries mean the same connection.
  EXPECT_EQ(remotes[0], remotes[1]);  // one connection served both
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(remotes[0].rfind("127.0.0.1:", 0), 0u);
}

TEST(HttpRouter, InvalidPatternsAreRefused) {
  Running s;
  // The three patterns break one rule each: a leading slash, a parameter that fills its whole
  // segment, and a star only at the end. Handle reports nothing to this caller; a refused pattern
  // shows as a 404 later.
  s.router->Handle("GET", "no-slash", [](const Request&, Response& w) { w.body = "x"; });
  s.router->Handle("GET", "/a/{x}y", [](const Request&, Response& w) { w.body = "x"; });
  s.router->Handle("GET", "/a/*/b", [](const Request&, Response& w) { w.body = "x"; });
  s.Start();
  // Asks for the pattern's own text, so it would also catch a router that took the braces
  // literally.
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
  // The fixed text for the status, without the exception's "kaput": what a handler throws does not
  // reach the client.
  EXPECT_EQ(r.body, "Internal Server Error\n");
  // Get opens a new connection, so this shows that the server still accepts and serves after the
  // fault.
  EXPECT_EQ(Get(s.port, "/ok").body, "fine");
}

// ---- bodies ----

TEST(HttpServer, RequestBodiesArriveWholeAndOversizedOnesAre413) {
  Running s;
  // Answers with size and byte sum, so both lost and altered bytes show. For "hello" that is 5 and
  // 104+101+108+108+111 = 532.
  s.router->Handle("POST", "/items", [](const Request& r, Response& w) {
    size_t sum = 0;
    // The loop variable must be unsigned: a plain char can be negative for bytes above 127, and
    // the sum would then differ from the one the test computes.
    for (unsigned char c : r.body) sum += c;
    w.body = std::to_string(r.body.size()) + ":" + std::to_string(sum);
  });
  ServerOptions opts;
  // The oversized rows send 200001 bytes, one more than this. The chunked one announces no length,
  // so the limit has to be applied while the body is being read.
  opts.maxBodyBytes = 200000;
  s.Start(opts);

  std::string big(150000, '\0');
  size_t sum = 0;
  for (size_t i = 0; i < big.size(); ++i) {
    // The product is cut to one byte, so i = 37 gives 259 and stores 3. As 7 is odd, all 256 byte
    // values occur, zero and line breaks among them. The sum below is taken from the stored byte,
    // not from the product.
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
    // Exchange sends the whole body at once, even with Expect: 100-continue, and passes over the
    // interim answer if one comes.
    Call call{"POST", "/items", c.headers, c.body, c.chunked};
    Reply r = Fetch(s.port, call);
    // For the oversized rows this matters most: the client must be able to finish writing and read
    // the 413, not run into a closed connection.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST(HttpServer, StreamedBodiesWithAndWithoutLength) {
  Running s;
  // Makes a body reader that hands out one piece per call, counting down: counter(3) gives piece2,
  // piece1, piece0. The count sits behind a shared_ptr because the lambda is const and may be
  // copied; all copies must count down together.
  auto counter = [](int pieces) {
    auto left = std::make_shared<int>(pieces);
    return [left](char* buf, size_t n) -> Result<size_t> {
      // Zero bytes mark the end of the body.
      if (*left == 0) return size_t{0};
      --*left;
      std::string piece = "piece" + std::to_string(*left) + ";";
      // Never copies more than the n bytes the caller has room for.
      size_t k = std::min(n, piece.size());
      std::memcpy(buf, piece.data(), k);
      return k;
    };
  };
  // counter runs inside the handler, so each request starts with a full count.
  s.router->Handle("GET", "/chunked", [&](const Request&, Response& w) { w.SetBodyReader(counter(3)); });
  // Two pieces of 7 bytes make the announced 14. With a length given the answer carries
  // Content-Length; without one, as above, it is chunked.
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
    // Three lookups in one body: a name that is sent twice, one that stands in the second Cookie
    // line, and one that is absent and yields "". The first value wins and loses its quotes, hence
    // "first|2|".
    w.body = r.Cookie("quillmar_remote_session") + "|" + r.Cookie("b") + "|" + r.Cookie("missing");
    Cookie c;
    c.name = "quillmar_remote_session";
    c.value = "tok123";
    c.path = "/";
    c.maxAge = 43200;
    c.httpOnly = true;
    // False on this plain connection, which is why the expected text below has no Secure.
    c.secure = r.tls;
    c.sameSite = SameSite::Strict;
    w.SetCookie(c);
    Cookie gone;
    gone.name = "gone";
    gone.path = "/";
    // A negative age is sent as Max-Age=0, which tells the client to drop the cookie at once.
    gone.maxAge = -1;
    w.SetCookie(gone);
  });
  s.Start();
  Reply r =
      Get(s.port, "/session",
          {{"Cookie", "a=1; quillmar_remote_session=\"first\""}, {"Cookie", "quillmar_remote_session=second; b=2"}});
  EXPECT_EQ(r.body, "first|2|");
  std::vector<std::string> set;
  for (auto& [k, v] : r.headers) {
    // Collects all the lines, since Header would return just the first. The comparison below also
    // fixes their order, which is that of the SetCookie calls.
    if (k == "Set-Cookie") set.push_back(v);
  }
  EXPECT_EQ(
      set, (std::vector<std::string>{"quillmar_remote_session=tok123; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict",
                                     "gone=; Path=/; Max-Age=0"}));
}

TEST(HttpResponse, CookieAndHeaderTextsAreSanitised) {
  // The optional more callback sets attributes beyond name and value, so each row spells out only
  // what it needs.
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
    // A new Response for each row: SetCookie adds lines, and Header would go on returning the
    // first.
    Response w;
    w.SetCookie(c.cookie);
    EXPECT_EQ(w.Header("Set-Cookie"), c.want) << c.cookie.name << "=" << c.cookie.value;
  }
  Response w;
  w.SetHeader("X-Note", "one\r\nX-Evil: 1");
  w.SetHeader("Bad Name", "v");
  // CR and LF each become a space, hence the two spaces. The text after them stays part of this
  // value and cannot start a header of its own.
  EXPECT_EQ(w.Header("X-Note"), "one  X-Evil: 1");
  EXPECT_EQ(w.Header("Bad Name"), "");
  w.SetHeader("x-note", "two");
  // Setting x-note replaced X-Note despite the case. The count of one also shows that the header
  // with the bad name was not stored.
  EXPECT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.Header("X-NOTE"), "two");
}

// ---- files and byte ranges ----

TEST(HttpServer, ServeFileHonoursRangesAndConditions) {
  std::string dir = TempDir();
  std::string path = dir + "/data.txt";
  // The temporary stream closes at the end of this statement, so the 20 bytes are on disk before
  // utime runs. A later write would move the modification time again.
  std::ofstream(path) << "0123456789abcdefghij";
  // A fixed time makes Last-Modified predictable. The rows below use it as the matching date and
  // 1600000000 as an earlier one.
  utimbuf times{1700000000, 1700000000};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  const std::string lastModified = internal::FormatHttpDate(1700000000);
  std::string big(1 << 20, '\0');
  // The pattern repeats after 23 bytes, which does not divide a power of two, so a block of such a
  // size put in the wrong place would show. Offset 700000 leaves 18 when divided by 23, so the
  // range read further down begins with 's'.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::ofstream(dir + "/big.bin", std::ios::binary) << big;

  Running s;
  s.router->Handle("GET", "/files/{name}", [dir](const Request& r, Response& w) {
    // Set before ServeFile, and checked below on the 200 and 206 answers, so ServeFile has to keep
    // headers that are already there.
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
  // All ranges are against 20 bytes. A suffix of 5 starts at 20 - 5 = 15; a suffix of 50 is cut to
  // the whole file, and an end of 100 to the last byte, 19. A start at 20 lies past the end and
  // gives 416 with the size, whereas a range that cannot be parsed gives 416 without one. A stale
  // If-Range turns the request into one for the whole file.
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
      {"changed since",
       "GET",
       {{"If-Modified-Since", internal::FormatHttpDate(1600000000)}},
       200,
       "0123456789abcdefghij",
       "",
       "20"},
      {"if-range matches", "GET", {{"Range", "bytes=0-1"}, {"If-Range", lastModified}}, 206, "01", "bytes 0-1/20", "2"},
      {"if-range stale",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", internal::FormatHttpDate(1600000000)}},
       200,
       "0123456789abcdefghij",
       "",
       "20"},
      {"unmodified since earlier",
       "GET",
       {{"If-Unmodified-Since", internal::FormatHttpDate(1600000000)}},
       412,
       "Precondition Failed\n",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call{c.method, "/files/data.txt", c.headers, "", false};
    Reply r = Fetch(s.port, call);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Compared for each row; an empty entry demands that the answer names no range.
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    // An empty entry here means "not checked", unlike contentRange above.
    if (!c.contentLength.empty()) {
      EXPECT_EQ(r.Header("Content-Length"), c.contentLength);
    }
    // The file's own headers are expected just where file content is answered, or would be for
    // HEAD; the 304, 412 and 416 rows are left out.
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
  // The boundary is the server's choice, so it is taken from the header; the first equals sign is
  // the one after "boundary".
  std::string b = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(m.body,
            "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                b + "\r\nContent-Range: bytes 4-5/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45\r\n--" + b +
                "--\r\n");
  // The length covers the boundary lines and part headers too, not just the four bytes of file
  // content.
  EXPECT_EQ(m.Header("Content-Length"), std::to_string(m.body.size()));

  // A large file streams whole, and a range deep inside it is exact.
  Reply whole = Get(s.port, "/files/big.bin");
  EXPECT_EQ(whole.status, 200);
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of a megabyte each.
  EXPECT_TRUE(whole.body == big);
  EXPECT_EQ(whole.Header("Content-Type"), "text/plain; charset=utf-8");  // sniffed: no known extension
  Reply deep = Get(s.port, "/files/big.bin", {{"Range", "bytes=700000-700009"}});
  EXPECT_EQ(deep.body, big.substr(700000, 10));

  EXPECT_EQ(Get(s.port, "/files/none.txt").status, 404);
  EXPECT_EQ(Get(s.port, "/files/none.txt").body, "404 page not found\n");
  std::filesystem::remove_all(dir);
}

// ---- concurrency and time-outs ----

TEST(HttpServer, SlowClientsAndSlowHandlersHoldNobodyBack) {
  Running s;
  // The slow handlers hold on until all five are in and the fast request has
  // been answered: served one after another, they would never all get in.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu: the handlers raise it and the test waits on it.
  int inside = 0;
  testsupport::Gate release;
  s.router->Handle("GET", "/fast", [](const Request&, Response& w) { w.body = "fast"; });
  s.router->Handle("GET", "/slow", [&](const Request&, Response& w) {
    {
      // The lock ends with this block, before the wait on the gate. Held any longer, it would keep
      // the other four handlers out and the count would stop at 1.
      std::lock_guard lk(mu);
      ++inside;
    }
    cv.notify_all();
    // The body tells whether the gate's Wait returned true, so a handler that gave up shows as
    // "held back" in the final check.
    w.body = release.Wait() ? "slow" : "held back";
  });
  s.router->Handle("POST", "/upload", [](const Request& r, Response& w) { w.body = std::to_string(r.body.size()); });
  ServerOptions opts;
  opts.ioThreads = 1;  // even a single I/O thread serves everybody
  // Limits the time for the headers alone. The twenty stalled clients fall to it; the upload has
  // sent its headers in full and may take longer over its body.
  opts.readHeaderTimeout = 700ms;
  s.Start(opts);

  // Twenty clients stall halfway through their headers, one mid-body.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<Client>(s.port));
    // The blank line that ends the headers is left out, so the server is still waiting for more of
    // them.
    asio::write(stalled.back()->socket(), asio::buffer(std::string("GET /fast HTTP/1.1\r\nHost: x\r\n")));
  }
  auto body = std::make_unique<Client>(s.port);
  // Announces 100 bytes and sends 3; the other 97 follow at the end of the test.
  asio::write(body->socket(),
              asio::buffer(std::string("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")));

  // Five slow handlers run side by side.
  std::vector<std::future<Reply>> slow;
  // std::launch::async matters: with the default policy a call may be put off until get(), and the
  // handlers would then not be running when the test waits for them.
  for (int i = 0; i < 5; ++i) slow.push_back(std::async(std::launch::async, [&] { return Get(s.port, "/slow"); }));
  {
    std::unique_lock lk(mu);
    // The predicate is checked under mu before each wait, so a notification sent earlier is not
    // missed.
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return inside == 5; })) << inside << " slow handlers running";
  }
  // Has to come before the gate opens: the point is an answer while all five slow handlers are
  // still inside.
  EXPECT_EQ(Get(s.port, "/fast").body, "fast");
  release.Open();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");

  // The stalled headers run out of time and are dropped by the server.
  char c;
  beast::error_code ec;
  // Blocks until the server closes the connection. End of file as the first result also means that
  // no error answer was sent before the close.
  stalled[0]->socket().read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // The body finishes late and is still served.
  asio::write(body->socket(), asio::buffer(std::string(97, 'z')));
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(body->socket(), buf, res);
  // The handler answers with the body's size: 3 early bytes and 97 late ones.
  EXPECT_EQ(res.body(), "100");
}

TEST(HttpServer, ShutdownLetsOpenRequestsFinishWithinGrace) {
  auto router = std::make_shared<Router>();
  std::promise<void> started;
  // The promise may be fulfilled just once and a second set_value would throw, so exchange lets
  // through the first request of each round.
  std::atomic<bool> startedOnce{false};
  // A handler that outlasts the grace holds on until the test lets it go.
  std::unique_ptr<testsupport::Gate> release;
  router->Handle("GET", "/slow", [&](const Request& r, Response& w) {
    if (!startedOnce.exchange(true)) started.set_value();
    if (r.QueryParam("ms") == "hold") {
      // The limit keeps a failing test from hanging for good. It lies well above the 20 s bound
      // checked below, so a Shutdown that waited for the handler would be noticed.
      release->Wait(30s);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.QueryParam("ms"))));
    }
    w.body = "finished";
  });
  router->Handle("GET", "/fast", [](const Request&, Response& w) { w.body = "fast"; });

  // Shutdown ends when the open request does, well before a long grace; or
  // at the end of a short grace, without waiting for the handler.
  struct Case {
    std::string handlerMs;
    int graceMs;
    bool ok;
  };
  for (const Case& c : {Case{"300", 30000, true}, Case{"hold", 200, false}}) {
    SCOPED_TRACE(c.handlerMs);
    // A promise cannot be used twice, so each round gets a new one, as well as a new flag and
    // gate. The handler reaches them by reference and is registered just once, for both rounds.
    started = std::promise<void>();
    startedOnce = false;
    release = std::make_unique<testsupport::Gate>();
    Server server(router);
    auto port = server.Listen("127.0.0.1:0");
    ASSERT_TRUE(port);
    Status served;
    std::thread serving([&] { served = server.Serve(); });
    Client idle(*port);  // a kept-alive connection with no request open
    // A completed request proves that the connection was accepted and is idle, not merely waiting
    // to be accepted, when Shutdown comes.
    EXPECT_EQ(idle.Do(Call{"GET", "/fast", {}, "", false}).body, "fast");
    auto open = std::async(std::launch::async, [&] { return Get(*port, "/slow?ms=" + c.handlerMs); });
    // Waits until the handler is running. Without this, Shutdown could come before the request and
    // there would be nothing open to wait for.
    started.get_future().wait();
    auto t0 = std::chrono::steady_clock::now();
    Status st = server.Shutdown(std::chrono::milliseconds(c.graceMs));
    auto took = std::chrono::steady_clock::now() - t0;
    // Opened after Shutdown has returned and been timed, so in the second round the handler is
    // still held when the 200 ms run out.
    release->Open();
    serving.join();
    // Read after the join, which makes the other thread's write visible. Serve ends with success
    // in both rounds, even when Shutdown itself reports an error.
    EXPECT_TRUE(served);
    Reply r = open.get();
    if (c.ok) {
      EXPECT_TRUE(st);
      EXPECT_EQ(r.body, "finished");
      // An answer finished during shutdown tells the client not to reuse the connection.
      EXPECT_EQ(r.Header("Connection"), "close");
      // Well under the 30 s grace: Shutdown must return when the request ends, after some 300 ms,
      // and not sit out the whole grace.
      EXPECT_LT(took, 20s);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "context deadline exceeded");
      // The grace ran out, so the connection was cut and the client got a transport error in place
      // of an answer.
      EXPECT_NE(r.error, "");
      EXPECT_LT(took, 20s);  // the held handler would have kept it 30 s
    }
    char ch;
    beast::error_code ec;
    idle.socket().read_some(asio::buffer(&ch, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // the idle connection was closed
    beast::error_code cec;
    asio::io_context io;
    tcp::socket fresh(io);
    // The overload with an error code reports the refusal in cec; the other one would throw.
    fresh.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(*port)), cec);
    EXPECT_TRUE(cec);  // no longer listening
  }
}

// ---- listening ----

TEST(HttpServer, ListenAddressesAndErrors) {
  Server first(std::make_shared<Router>());
  auto port = first.Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);
  EXPECT_EQ(first.Address(), "127.0.0.1:" + std::to_string(*port));

  // first keeps listening until the test ends, so this port stays in use for the row that needs
  // it.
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
  // With no host the server listens on all interfaces. Which form it reports depends on whether
  // the machine has IPv6, so both are accepted.
  EXPECT_TRUE(addr == "[::]:" + std::to_string(*anyPort) || addr == "0.0.0.0:" + std::to_string(*anyPort)) << addr;
  // Port 0 would always find a free port, so this failure comes from the server itself: it can
  // listen once.
  auto again = any.Listen(":0");
  EXPECT_FALSE(again);

  Server notListening(std::make_shared<Router>());
  auto st = notListening.Serve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "http: Serve called before Listen");
}

// ---- reverse proxy ----

TEST(HttpProxy, PassesRequestsOnAndStreamsAnswersBack) {
  // Declared before backend, so it outlives the server whose handlers refer to it.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
  Running backend;
  backend.router->Handle("", "/*", [&big](const Request& r, Response& w) {
    if (r.path == "/base/big") {
      // The position belongs to one request and lives as long as its reader, which runs on after
      // the handler has returned.
      auto pos = std::make_shared<size_t>(0);
      w.SetHeader("Content-Type", "application/x-test");
      w.SetBodyReader([&big, pos](char* buf, size_t n) -> Result<size_t> {
        // The smallest of buffer, piece and remainder. With room for 7000 bytes, 300000 are read
        // in 42 full pieces and one of 6000; the next call finds nothing left and returns 0, which
        // ends the body.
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
    // Echoes the request as the backend saw it, so the checks below can tell what the proxy
    // changed on the way.
    w.body = r.method + " " + r.target + " host=" + r.Header("Host") + " hop=" + r.Header("X-Hop") +
             " keep=" + r.Header("X-Keep") + " fwd=" + r.Header("X-Forwarded-For") + " body=" + r.body;
  });
  backend.Start();
  const std::string backendHost = "127.0.0.1:" + std::to_string(backend.port);

  int downPort;
  {
    Server probe(std::make_shared<Router>());
    // The kernel picks a free port, and probe gives it up again at the end of the block. After
    // that nothing listens there, which gives the test an address that refuses connections.
    downPort = *probe.Listen("127.0.0.1:0");
  }
  Running front;
  front.router->Handle("", "/*", [&](const Request& r, Response& w) {
    // The base has a path and a query of its own. The proxy puts them in front of the request's:
    // /a/b?x=1 goes out as /base/a/b?k=v&x=1.
    std::string base = r.Header("X-Down").empty() ? "http://" + backendHost + "/base?k=v"
                                                  : "http://127.0.0.1:" + std::to_string(downPort) + "/";
    // On failure the handler can still answer for itself, which is how a fallback page would be
    // served.
    if (auto st = ReverseProxy(base, r, w); !st) w.body = "static: " + st.error().text();
  });
  front.Start();

  // Connection names X-Hop as a header for this hop alone, so the proxy must drop it, while X-Keep
  // passes. The expected text also shows Host rewritten to the backend's and no X-Forwarded-For
  // added.
  Reply got = Get(front.port, "/a/b?x=1", {{"Connection", "X-Hop"}, {"X-Hop", "1"}, {"X-Keep", "1"}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "GET /base/a/b?k=v&x=1 host=" + backendHost + " hop= keep=1 fwd= body=");
  EXPECT_EQ(got.Header("X-Backend"), "yes");
  std::vector<std::string> cookies;
  for (auto& [k, v] : got.headers) {
    // Cookie lines must stay separate and in order on their way through the proxy, not be joined
    // into one.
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
  // The length of the body the backend would have sent for HEAD. It is passed on although no body
  // follows.
  EXPECT_EQ(h.Header("Content-Length"),
            std::to_string(("HEAD /base/a?k=v host=" + backendHost + " hop= keep= fwd= body=").size()));

  Reply streamed = Get(front.port, "/big");
  EXPECT_TRUE(streamed.body == big) << streamed.body.size();
  EXPECT_EQ(streamed.Header("Content-Type"), "application/x-test");

  Reply down = Get(front.port, "/", {{"X-Down", "1"}});
  // Compares just the beginning, because the rest of the message is the system's own wording.
  EXPECT_EQ(down.body.rfind("static: proxy: dial 127.0.0.1:" + std::to_string(downPort) + ": ", 0), 0u) << down.body;

  // Built by hand and given straight to ReverseProxy, so the returned error and the Response can
  // be examined without a server in between.
  Request upgrade;
  upgrade.method = "GET";
  upgrade.target = upgrade.path = "/";
  upgrade.headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  Response untouched;
  // A backend that does not switch protocols: nothing reaches the client.
  auto st = ReverseProxy("http://" + backendHost, upgrade, untouched);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "proxy: backend refused the upgrade");
  upgrade.headers = {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}};
  st = ReverseProxy("http://" + backendHost, upgrade, untouched);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "proxy: protocol upgrades other than WebSocket are not passed on");
  st = ReverseProxy("https://example.com", Request{}, untouched);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "proxy: backend URL \"https://example.com\" is not of the form http://host:port/path");
  // The same Response went through all three refused calls, so none of them may have set a status
  // or a header. That leaves the caller free to answer in its own way.
  EXPECT_EQ(untouched.status, 200);
  EXPECT_TRUE(untouched.headers.empty());
}
