// A tiny HTTP/1.1 listener on 127.0.0.1 for tests of outbound HTTP: it
// records every request and answers with what the test's handler returns
// (a whole raw response), or holds the connection open while the handler
// returns std::nullopt, until the server stops.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Headers keep their order of arrival and their duplicates.
struct RawRequest {
  std::string method;
  std::string target;  // as on the request line (absolute form through a proxy)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names match without regard to case and the first match wins. An absent header and an empty one
  // both give "".
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
};

// extraHeaders goes in unchanged just before the blank line, so each header in it needs its own
// line end, as in "X-A: 1\r\n". Connection: close fits Serve, which answers one request per
// connection.
inline std::string Response(int status, const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

// One thread accepts, and each connection gets its own thread, which reads one request, records
// it, calls the handler and closes. The handler runs without mu_, so calls may overlap and it must
// guard what it shares.
class LoopbackHTTP {
 public:
  using Handler = std::function<std::optional<std::string>(const RawRequest&)>;

  explicit LoopbackHTTP(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    // The bind asked for port 0, so the kernel picked a free port, which has to be read back for
    // URL().
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackHTTP() {
    {
      // Set before the socket is shut down, so that the accept which then fails sees the flag and
      // AcceptLoop ends.
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    // With the acceptor joined, no thread can be added any more. The list is moved out because
    // Serve takes mu_ itself, so joining under that lock could deadlock.
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
  }

  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<RawRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Counts accepted connections, including those that close before sending a whole header block,
  // so it can exceed the number of requests.
  int Connections() const { return connections_.load(); }

  // Waits until at least n requests arrived (false after the timeout).
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        continue;
      }
      connections_++;
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string in;
    char buf[65536];
    size_t headerEnd = std::string::npos;
    while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) {
        ::close(c);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    RawRequest r;
    std::string head = in.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = e + 2;
    }
    // Without the header this is 0, and the body is just what arrived along with the headers.
    size_t want = static_cast<size_t>(std::atoll(r.Header("Content-Length").c_str()));
    std::string body = in.substr(headerEnd + 4);
    while (body.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    r.body = body;
    {
      // Recorded before the handler runs, so WaitRequests also sees a request whose answer is held
      // back.
      std::lock_guard lk(mu_);
      requests_.push_back(r);
    }
    cv_.notify_all();
    std::optional<std::string> out = handler_(r);
    if (!out) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_; });
    } else {
      std::string_view rest = *out;
      while (!rest.empty()) {
        // send may take only part of the answer. MSG_NOSIGNAL turns a client that has gone into an
        // error rather than a SIGPIPE that would end the test process.
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards stopping_, conns_ and requests_. cv_ goes with it and signals both a new request and
  // the stop.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> conns_;
  std::vector<RawRequest> requests_;
  std::atomic<int> connections_{0};
};

}  // namespace testsupport
