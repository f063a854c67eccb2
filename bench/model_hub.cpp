// A stand-in model hub for the download benchmark, on the project's HTTP
// server layer: one repository whose weights are a file on disk, served
// with a strong entity tag and "Range"/"If-Range" on it. Prints its port on
// standard output, then one line per file body on standard error:
// "served <path> <status> <bytes>".
//
//   quillmar-bench-model-hub <weights file> <repository id>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "core/json.h"
#include "net/http_server.h"

using quillmar::net::Request;
using quillmar::net::Response;

// Stats the weights once, registers a listing route and a file route, then listens, prints the
// port and serves. The handlers capture these locals by reference, so the locals must stay
// declared before the server, which is then destroyed first.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quillmar-bench-model-hub <weights file> <repository id>\n");
    return 2;
  }
  const std::string weights = argv[1], repo = argv[2];
  struct stat st {};
  if (stat(weights.c_str(), &st) != 0) {
    std::perror(weights.c_str());
    return 1;
  }
  // Taken once at startup and reused for the listing, the ranges and the body length, so the
  // weights file must not change while the hub runs.
  const int64_t size = st.st_size;
  // The quotes are part of the tag: 1000 bytes modified at second 1700000000 give
  // "w-1000-1700000000". If-Range is compared with this exact text.
  const std::string etag = "\"w-" + std::to_string(size) + "-" + std::to_string(st.st_mtim.tv_sec) + "\"";
  const std::string config = "{\"model_type\":\"bench\"}", tokenizer = "{\"version\":\"1.0\"}";

  auto router = std::make_shared<quillmar::net::Router>();
  router->Handle("GET", "/api/models/*", [&](const Request& req, Response& resp) {
    resp.SetHeader("Content-Type", "application/json");
    if (req.path == "/api/models/" + repo + "/tree/main") {
      quillmar::core::Json tree = quillmar::core::Json::array();
      tree.push_back({{"type", "file"}, {"path", "config.json"}, {"size", config.size()}});
      tree.push_back({{"type", "file"}, {"path", "tokenizer.json"}, {"size", tokenizer.size()}});
      tree.push_back({{"type", "file"}, {"path", "model.safetensors"}, {"size", size}});
      resp.body = tree.dump();
    } else if (req.path == "/api/models/" + repo) {
      resp.body = quillmar::core::Json{{"id", repo}}.dump();
    } else {
      resp.status = 404;
      resp.body = "{}";
    }
  });
  router->Handle("GET", "/" + repo + "/resolve/main/{file}", [&](const Request& req, Response& resp) {
    std::string file = req.PathParam("file");
    if (file == "config.json" || file == "tokenizer.json") {
      resp.body = file == "config.json" ? config : tokenizer;
      std::fprintf(stderr, "served %s 200 %zu\n", file.c_str(), resp.body.size());
      return;
    }
    if (file != "model.safetensors") return resp.HttpError(404, "no such file");
    int64_t start = 0;
    std::string range = req.Header("Range"), ifRange = req.Header("If-Range");
    // Only the open-ended form is honoured; "bytes=0-99" falls through and gets the whole file. So
    // does a stale If-Range, which keeps a client from joining the tail of one version to the head
    // of another.
    if (range.rfind("bytes=", 0) == 0 && range.back() == '-' && (ifRange.empty() || ifRange == etag)) {
      // For "bytes=500-", 10 characters long, this takes 3 characters from index 6, giving 500.
      // With a 1000-byte file the header below reads "bytes 500-999/1000".
      start = std::stoll(range.substr(6, range.size() - 7));
      if (start >= size) return resp.HttpError(416, "range not satisfiable");
      resp.status = 206;
      resp.SetHeader("Content-Range",
                     "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    resp.SetHeader("ETag", etag);
    resp.SetHeader("Content-Type", "application/octet-stream");
    int fd = open(weights.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return resp.HttpError(500, "cannot open weights");
    // The body reader outlives this handler call, so the descriptor is closed when the last copy
    // of the pointer goes, even if the transfer stops early.
    auto shared = std::shared_ptr<int>(new int(fd), [](int* p) {
      close(*p);
      delete p;
    });
    // Kept on the heap because the reader lambda is not mutable, and so that copies of it share
    // one position.
    auto offset = std::make_shared<int64_t>(start);
    auto sent = std::make_shared<int64_t>(0);
    // Logged before the body is read, so the count is what the reply promises, not what was
    // delivered.
    std::fprintf(stderr, "served %s %d %lld\n", file.c_str(), resp.status, static_cast<long long>(size - start));
    resp.SetBodyReader(
        [shared, offset, sent](char* buf, size_t n) -> quillmar::core::Result<size_t> {
          ssize_t r = pread(*shared, buf, n, *offset);
          if (r < 0) return quillmar::core::Fail("read failed");
          *offset += r;
          *sent += r;
          return static_cast<size_t>(r);
        },
        size - start);
  });

  quillmar::net::ServerOptions opts;
  opts.writeTimeout = std::chrono::milliseconds(0);
  opts.ioThreads = 4;
  quillmar::net::Server server(router, opts);
  // Port 0 lets the system pick a free port.
  auto port = server.Listen("127.0.0.1:0");
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().text().c_str());
    return 1;
  }
  std::printf("%d\n", *port);
  // Standard output is fully buffered on a pipe, so without the flush a waiting parent might not
  // see the port while the server runs.
  std::fflush(stdout);
  auto served = server.Serve();
  return served ? 0 : 1;
}
