// The terminal benchmark's client: starts the helper with its standard input
// and output on pipes, initializes it, creates a remote terminal running one
// command and reads "quillmar/remoteTerminal/didWrite" notifications until
// "quillmar/remoteTerminal/didExit" arrives. Prints
//   TERMINAL <bytes> <nanoseconds>
// where bytes is the last "seq" seen and the time runs from the write of the
// create request to the read that completes the exit notice. No JSON parser:
// "seq" is found with a byte scan (the key follows the data).
//
//   quillmar-bench-terminal --command CMD [--expect BYTES] -- HELPER [ARGS...]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int toChild = -1, fromChild = -1;
std::string inbuf;
size_t inOff = 0;  // what is before it has been taken

bool WriteAll(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(toChild, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void Send(const std::string& body) {
  if (!WriteAll("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) {
    std::fprintf(stderr, "bench: write to the helper failed\n");
    std::exit(1);
  }
}

// The next framed body; empty at the end of the stream.
std::string Next() {
  for (;;) {
    size_t hdrEnd = inbuf.find("\r\n\r\n", inOff);
    if (hdrEnd != std::string::npos) {
      size_t cl = inbuf.find("Content-Length: ", inOff);
      size_t len = std::strtoul(inbuf.c_str() + cl + 16, nullptr, 10);
      if (inbuf.size() >= hdrEnd + 4 + len) {
        std::string body = inbuf.substr(hdrEnd + 4, len);
        inOff = hdrEnd + 4 + len;
        return body;
      }
    }
    inbuf.erase(0, inOff);
    inOff = 0;
    char buf[1 << 16];
    ssize_t n = ::read(fromChild, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    inbuf.append(buf, static_cast<size_t>(n));
  }
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::string command;
  long long expect = -1;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--command" && i + 1 < argc) command = argv[++i];
    else if (a == "--expect" && i + 1 < argc) expect = std::atoll(argv[++i]);
    else if (a == "--") {
      ++i;
      break;
    } else {
      std::fprintf(stderr, "bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (command.empty() || i >= argc) {
    std::fprintf(stderr, "usage: quillmar-bench-terminal --command CMD [--expect BYTES] -- HELPER [ARGS...]\n");
    return 2;
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp(argv[i], argv + i);
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  toChild = in[1];
  fromChild = out[0];
  ::signal(SIGPIPE, SIG_IGN);

  Send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":null,"rootUri":null,"capabilities":{}}})");
  for (std::string b = Next();; b = Next()) {
    if (b.empty()) {
      std::fprintf(stderr, "bench: the helper ended before answering initialize\n");
      return 1;
    }
    if (b.find("\"id\":1") != std::string::npos) break;
  }
  const auto start = std::chrono::steady_clock::now();
  Send(R"({"jsonrpc":"2.0","id":2,"method":"quillmar/remoteTerminal/create","params":{"cwd":"/","command":)" +
       Quote(command) + "}}");
  long long seq = 0, writes = 0;
  bool exited = false;
  for (std::string b = Next(); !b.empty(); b = Next()) {
    if (b.find("quillmar/remoteTerminal/didWrite") != std::string::npos) {
      size_t k = b.rfind("\"seq\":");
      if (k != std::string::npos) seq = std::atoll(b.c_str() + k + 6);
      ++writes;
    } else if (b.find("quillmar/remoteTerminal/didExit") != std::string::npos) {
      exited = true;
      break;
    } else if (b.find("\"error\"") != std::string::npos) {
      std::fprintf(stderr, "bench: %s\n", b.c_str());
      return 1;
    }
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  Send(R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})");
  Send(R"({"jsonrpc":"2.0","method":"exit"})");
  ::close(toChild);
  while (!Next().empty()) {}
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!exited) {
    std::fprintf(stderr, "bench: no exit notice\n");
    return 1;
  }
  if (expect >= 0 && seq != expect) {
    std::fprintf(stderr, "bench: %lld bytes arrived, %lld expected\n", seq, expect);
    return 1;
  }
  std::printf("TERMINAL %lld %lld %lld\n", seq, static_cast<long long>(ns), writes);
  return 0;
}
