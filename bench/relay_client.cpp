// The relay benchmark's client: starts one relay (the command after "--") on
// pipes, speaks LSP framing to it, opens a session on the bench agent through
// it and times the agent's stamped "agent_message_chunk" updates as they
// arrive. No JSON parser: the updates' text "SEQ NS" is found with a byte scan.
//
//   quillmar-bench-relay-client --kind helper|node|floor --label L
//     [--agent PATH] [--cwd DIR] [--warmup N] [--burst N] [--latency N]
//     [--interval-us US] -- COMMAND...
//
// Phases, in order, on one relay process: a warm-up burst; a burst of --burst
// updates timed from the write of the prompt to the last of its updates and
// its reply (updates per second); --latency updates one per --interval-us,
// each timed from its stamp to the return of the read that completed it.
// Every update must arrive once, in order (its sequence number is checked).
// Then the relay's peak resident memory (VmHWM). Prints one line:
//   RELAY LABEL UPDATES_PER_S P50_US P99_US PEAK_RSS_MIB
// A relay silent for 30 s fails the run (the client kills it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

[[noreturn]] void Fail(const std::string& what);

pid_t g_child = -1;

void Fail(const std::string& what) {
  std::fprintf(stderr, "relay client: %s\n", what.c_str());
  if (g_child > 0) kill(g_child, SIGKILL);
  std::exit(1);
}

struct Relay {
  int to = -1;
  int from = -1;
  std::string buf;
  std::size_t pos = 0;
  int next_id = 1;

  void Write(const std::string& body) {
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const char* p = frame.data();
    std::size_t n = frame.size();
    while (n > 0) {
      ssize_t w = write(to, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        Fail("write to the relay failed");
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  int Request(const std::string& method, const std::string& params) {
    int id = next_id++;
    Write(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params +
          "}");
    return id;
  }

  // Reads more bytes; returns the time the read returned.
  std::uint64_t Fill() {
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > (1u << 20)) {
      buf.erase(0, pos);
      pos = 0;
    }
    pollfd p{from, POLLIN, 0};
    int r = poll(&p, 1, 30000);
    if (r == 0) Fail("the relay sent nothing for 30 s");
    if (r < 0 && errno != EINTR) Fail("poll failed");
    char chunk[1 << 16];
    ssize_t n = read(from, chunk, sizeof chunk);
    if (n == 0) Fail("the relay closed its output");
    if (n < 0) {
      if (errno == EINTR) return NowNs();
      Fail("read from the relay failed");
    }
    std::uint64_t t = NowNs();
    buf.append(chunk, static_cast<std::size_t>(n));
    return t;
  }

  // The next whole frame's body in the buffer, or false.
  bool Next(std::string_view* body) {
    std::string_view rest(buf.data() + pos, buf.size() - pos);
    std::size_t hdr = rest.find("\r\n\r\n");
    if (hdr == std::string_view::npos) return false;
    std::size_t cl = rest.substr(0, hdr).find("Content-Length:");
    if (cl == std::string_view::npos) Fail("a frame without Content-Length");
    std::size_t len = std::strtoul(rest.data() + cl + 15, nullptr, 10);
    if (rest.size() < hdr + 4 + len) return false;
    *body = rest.substr(hdr + 4, len);
    pos += hdr + 4 + len;
    return true;
  }

  // Reads frames until the reply to id; returns its body.
  std::string Await(int id) {
    std::string key = R"("id":)" + std::to_string(id);
    for (;;) {
      std::string_view body;
      while (Next(&body)) {
        if (IsReply(body, key)) return std::string(body);
      }
      Fill();
    }
  }

  static bool IsReply(std::string_view body, const std::string& key) {
    if (body.find("\"method\"") != std::string_view::npos) return false;
    std::size_t at = body.find(key);
    if (at == std::string_view::npos) return false;
    char after = at + key.size() < body.size() ? body[at + key.size()] : '}';
    if (after >= '0' && after <= '9') return false;
    if (body.find("\"error\"") != std::string_view::npos) Fail("the relay answered an error: " + std::string(body));
    return true;
  }
};

struct Options {
  std::string kind, label, agent, cwd = "/tmp";
  long warmup = 10000, burst = 100000, latency = 2000, interval_us = 1000;
  std::vector<char*> command;
};

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void Open(Relay& relay, const Options& o) {
  if (o.kind == "helper") {
    int id = relay.Request(
        "initialize",
        R"({"processId":null,"rootUri":null,"capabilities":{},"initializationOptions":{"agentServers":{"bench":{"type":"custom","command":)" +
            Quote(o.agent) + R"(,"args":[],"env":{}}}}})");
    relay.Await(id);
    relay.Write(R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
    relay.Await(relay.Request("quillmar/acp/initialize",
                              R"({"agentServer":"bench","protocolVersion":1,"clientCapabilities":{}})"));
    relay.Await(relay.Request("quillmar/acp/session/new",
                              R"({"agentServer":"bench","cwd":)" + Quote(o.cwd) + R"(,"mcpServers":[]})"));
  } else if (o.kind == "floor") {
    relay.Await(relay.Request("initialize", R"({"protocolVersion":1,"clientCapabilities":{}})"));
    relay.Await(relay.Request("session/new", R"({"cwd":)" + Quote(o.cwd) + R"(,"mcpServers":[]})"));
  } else {
    relay.Await(relay.Request("initialize", "{}"));
  }
}

int Prompt(Relay& relay, const Options& o, long count, long interval_us) {
  std::string text = Quote(std::to_string(count) + " " + std::to_string(interval_us));
  if (o.kind == "helper") {
    return relay.Request(
        "quillmar/acp/session/prompt",
        R"({"agentServer":"bench","sessionId":"bench-1","prompt":[{"type":"text","text":)" + text + "}]}");
  }
  if (o.kind == "floor") {
    return relay.Request("session/prompt", R"({"sessionId":"bench-1","prompt":[{"type":"text","text":)" + text + "}]}");
  }
  return relay.Request("prompt", R"({"text":)" + text + "}");
}

// One turn of count updates; fills latencies (ns) when given. Returns the
// time from the prompt's write to the last of its updates and its reply.
std::uint64_t Turn(Relay& relay, const Options& o, long count, long interval_us,
                   std::vector<std::uint64_t>* latencies) {
  std::uint64_t start = NowNs();
  int id = Prompt(relay, o, count, interval_us);
  std::string key = R"("id":)" + std::to_string(id);
  long seen = 0;
  bool replied = false;
  std::uint64_t read_at = start;
  while (!(replied && seen == count)) {
    std::string_view body;
    while (relay.Next(&body)) {
      std::size_t kind = body.find("agent_message_chunk");
      if (kind != std::string_view::npos) {
        std::size_t t = body.find(R"("text":")");
        if (t == std::string_view::npos) Fail("an update without text: " + std::string(body));
        char* end = nullptr;
        long seq = std::strtol(body.data() + t + 8, &end, 10);
        std::uint64_t stamp = std::strtoull(end, nullptr, 10);
        if (seq != seen) Fail("update " + std::to_string(seq) + " arrived where " + std::to_string(seen) + " was due");
        ++seen;
        if (latencies) latencies->push_back(read_at - stamp);
      } else if (Relay::IsReply(body, key)) {
        if (body.find("end_turn") == std::string_view::npos)
          Fail("the prompt did not end its turn: " + std::string(body));
        replied = true;
      }
    }
    if (replied && seen == count) break;
    read_at = relay.Fill();
  }
  return NowNs() - start;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) Fail("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--kind") o.kind = v;
    else if (a == "--label") o.label = v;
    else if (a == "--agent") o.agent = v;
    else if (a == "--cwd") o.cwd = v;
    else if (a == "--warmup") o.warmup = std::atol(v.c_str());
    else if (a == "--burst") o.burst = std::atol(v.c_str());
    else if (a == "--latency") o.latency = std::atol(v.c_str());
    else if (a == "--interval-us") o.interval_us = std::atol(v.c_str());
    else Fail("unknown option " + a);
  }
  if (o.kind != "helper" && o.kind != "node" && o.kind != "floor") Fail("--kind must be helper, node or floor");
  if (o.kind == "helper" && o.agent.empty()) Fail("--agent is needed with --kind helper");
  if (i >= argc) Fail("no relay command after --");
  if (o.burst < 1 || o.latency < 1 || o.warmup < 0 || o.interval_us < 1) Fail("counts must be positive");
  if (o.label.empty()) o.label = o.kind;
  signal(SIGPIPE, SIG_IGN);

  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) Fail("pipe failed");
  pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execvp(argv[i], argv + i);
    _exit(127);
  }
  g_child = pid;
  close(in_pipe[0]);
  close(out_pipe[1]);
  Relay relay;
  relay.to = in_pipe[1];
  relay.from = out_pipe[0];

  Open(relay, o);
  if (o.warmup > 0) Turn(relay, o, o.warmup, 0, nullptr);
  std::uint64_t burst_ns = Turn(relay, o, o.burst, 0, nullptr);
  std::vector<std::uint64_t> lat;
  lat.reserve(static_cast<std::size_t>(o.latency));
  Turn(relay, o, o.latency, o.interval_us, &lat);
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) {
    return lat[std::min(lat.size() - 1, static_cast<std::size_t>(q * static_cast<double>(lat.size())))] / 1000.0;
  };

  double peak_mib = 0;
  std::string status = "/proc/" + std::to_string(pid) + "/status";
  if (FILE* f = std::fopen(status.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long kb = 0;
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) peak_mib = static_cast<double>(kb) / 1024.0;
    }
    std::fclose(f);
  }

  close(relay.to);
  int st = 0;
  for (int waited = 0; waited < 100; ++waited) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    usleep(100000);
  }
  if (pid > 0) {
    std::fprintf(stderr, "relay client: %s did not exit within 10 s of the end of its input; killed\n",
                 o.label.c_str());
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  std::printf("RELAY %s %.0f %.1f %.1f %.1f\n", o.label.c_str(),
              static_cast<double>(o.burst) * 1e9 / static_cast<double>(burst_ns), pct(0.50), pct(0.99), peak_mib);
  return 0;
}
