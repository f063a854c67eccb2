// The benchmark client: starts one JSON-RPC server with its standard input
// and output on pipes, sends it "quillmar/hello" requests in LSP framing and
// measures round trips. The same client drives every server, so what differs
// between their figures is the server alone.
//
//   quillmar-bench-client --label NAME [--stderr FILE] [--warmup N]
//       [--latency N] [--requests N] [--window N] [--deadline SECONDS]
//       [--window-only] -- COMMAND [ARGS...]
//   quillmar-bench-client --startup hello|initialize --label NAME
//       [--stderr FILE] [--starts N] [--rss-starts N] [--idle-ms N]
//       [--expect-file PATH] [--client-cpus LIST --server-cpus LIST]
//       -- COMMAND [ARGS...]
//
// Phases, one after another on one server process:
//   warm-up     N sequential requests, then N with the window in flight;
//   latency     N sequential requests, each timed (median, 99th percentile);
//   1 in flight N requests one at a time, requests per second;
//   W in flight N requests with W outstanding, requests per second.
// --window-only skips the latency and 1-in-flight phases (their figures read
// 0), to profile the server under load alone.
// Every reply must carry the id of an outstanding request and the result
// {"pong":"x"}. A watchdog kills the server when it makes no progress for ten
// seconds or the deadline passes, so a run always ends by itself.
//
// Prints one line on standard output:
//   RESULT label median_us p99_us mean_us rps_1 rps_W cpu_us_per_req_1 cpu_us_per_req_W peak_rss_mb
// where cpu is the server's own user+system time per request in that phase
// and peak_rss_mb the server's peak resident memory over the whole run.
//
// --startup starts the server afresh for every measurement instead: the
// request ("quillmar/hello", or "initialize" with empty options) is written
// as soon as the process exists, and the time runs from just before the
// spawn to the read that completes the reply. One untimed start comes first
// (it warms the page cache and, for "initialize", leaves the helper's
// database behind; --expect-file then checks that the file exists), then
// --starts timed ones. On the first --rss-starts of them the client waits
// --idle-ms after the reply and reads the idle server's VmRSS, RssAnon,
// VmHWM and thread count from /proc. Each server's input is then closed and its exit awaited
// before the next start. With --server-cpus the server is spawned while the
// client runs on those CPUs (so it inherits them from its first instruction,
// with no taskset in between to exec) and the client then moves to
// --client-cpus. Prints one line:
//   STARTUP label mode starts median_us p90_us min_us mean_us rss_mib anon_mib hwm_mib threads
// where rss_mib is the median idle VmRSS, anon_mib its anonymous part (heap,
// stacks, written pages; the rest is mapped files such as shared libraries),
// hwm_mib the median VmHWM at the same moment and threads the median thread
// count (all 0 with --rss-starts 0).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Options {
  std::string label = "server";
  std::string stderrPath = "/dev/null";
  uint64_t warmup = 5000;
  uint64_t latency = 20000;
  uint64_t requests = 100000;
  uint64_t window = 64;
  int deadlineSeconds = 300;
  bool windowOnly = false;
  std::vector<char*> command;
  // Start-up mode.
  std::string startup;  // "", "hello" or "initialize"
  uint64_t starts = 30;
  uint64_t rssStarts = 5;
  uint64_t idleMs = 1000;
  std::string expectFile;
  std::string clientCpus, serverCpus;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench client: %s\n", what.c_str());
  std::exit(1);
}

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The server's user+system CPU time so far, all threads, in microseconds.
double ServerCpuUs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command name start at 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One numeric field of /proc/PID/status ("VmRSS", "VmHWM" in KiB, "Threads").
double ServerStatus(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr);
  }
  return 0;
}

// The server's peak resident memory so far, in MiB.
double ServerPeakRssMb(pid_t pid) { return ServerStatus(pid, "VmHWM") / 1024.0; }

// The body length a reply's header announces; dies on a bad header.
size_t ContentLength(std::string_view header) {
  static constexpr std::string_view key = "Content-Length:";
  auto at = header.find(key);
  if (at == std::string_view::npos) Die("a reply without Content-Length: " + std::string(header));
  size_t i = at + key.size();
  while (i < header.size() && header[i] == ' ') i++;
  size_t v = 0;
  bool any = false;
  for (; i < header.size() && header[i] >= '0' && header[i] <= '9'; i++, any = true) v = v * 10 + (header[i] - '0');
  if (!any || v > (1u << 24)) Die("a reply with a bad Content-Length: " + std::string(header));
  return v;
}

std::string Frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class Server {
 public:
  // appendStderr keeps what earlier processes wrote to the same file.
  explicit Server(const Options& opt, bool appendStderr = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die(std::string("pipe: ") + std::strerror(errno));
    int err =
        ::open(opt.stderrPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (appendStderr ? O_APPEND : O_TRUNC), 0600);
    if (err < 0) Die("open " + opt.stderrPath + ": " + std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::vector<char*> argv = opt.command;
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    if (rc != 0) Die(std::string("start ") + argv[0] + ": " + std::strerror(rc));
    toServer_ = in[1];
    fromServer_ = out[0];
  }

  pid_t pid() const { return pid_; }

  void Write(const std::string& data) {
    const char* p = data.data();
    size_t n = data.size();
    while (n > 0) {
      ssize_t w = ::write(toServer_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        Die(std::string("write to server: ") + std::strerror(errno));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  // Appends whatever the server has written, blocking until some arrives.
  void Read(std::string& buf) {
    char chunk[65536];
    for (;;) {
      ssize_t r = ::read(fromServer_, chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) Die(std::string("read from server: ") + std::strerror(errno));
      if (r == 0) Die("the server closed its output (ended, or was stopped by the watchdog)");
      buf.append(chunk, static_cast<size_t>(r));
      return;
    }
  }

  // Read, but gives up (false) when nothing arrives before deadlineNs.
  bool ReadBefore(std::string& buf, uint64_t deadlineNs) {
    for (;;) {
      uint64_t now = NowNs();
      if (now >= deadlineNs) return false;
      pollfd p{fromServer_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>((deadlineNs - now + 999999) / 1000000));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) Die(std::string("poll: ") + std::strerror(errno));
      if (r == 0) continue;
      Read(buf);
      return true;
    }
  }

  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ::close(toServer_);
    ::close(fromServer_);
  }

  // Ends the server's input and waits for it to exit; kills it after 5 s.
  int Finish() {
    ::close(toServer_);
    for (int i = 0; i < 500; i++) {
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        ::close(fromServer_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ::close(fromServer_);
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int toServer_ = -1;
  int fromServer_ = -1;
};

class Bench {
 public:
  Bench(Server& s, std::atomic<uint64_t>& progress) : s_(s), progress_(progress) {}

  // Sends total requests keeping at most window outstanding and returns the
  // elapsed nanoseconds; with latencies, each request's round trip too.
  uint64_t Run(uint64_t total, uint64_t window, std::vector<uint64_t>* latencies) {
    base_ = nextId_;
    nextId_ += total;
    sentAt_.assign(total, 0);
    answered_.assign(total, false);
    if (latencies) latencies->clear();
    uint64_t sent = 0, done = 0;
    uint64_t start = NowNs();
    std::string out;
    auto refill = [&] {
      out.clear();
      uint64_t now = NowNs();
      while (sent < total && sent - done < window) {
        AppendRequest(out, base_ + sent);
        sentAt_[sent] = now;
        sent++;
      }
      if (!out.empty()) s_.Write(out);
    };
    refill();
    while (done < total) {
      s_.Read(in_);
      uint64_t now = NowNs();
      size_t pos = 0;
      for (;;) {
        std::string_view rest(in_.data() + pos, in_.size() - pos);
        auto sep = rest.find("\r\n\r\n");
        if (sep == std::string_view::npos) break;
        size_t length = ContentLength(rest.substr(0, sep));
        if (rest.size() < sep + 4 + length) break;
        std::string_view body = rest.substr(sep + 4, length);
        uint64_t i = Check(body, sent);
        if (latencies) latencies->push_back(now - sentAt_[i]);
        done++;
        pos += sep + 4 + length;
      }
      in_.erase(0, pos);
      progress_.fetch_add(1, std::memory_order_relaxed);
      refill();
    }
    return NowNs() - start;
  }

 private:
  static void AppendRequest(std::string& out, uint64_t id) {
    char body[128];
    int n =
        std::snprintf(body, sizeof body,
                      R"({"jsonrpc":"2.0","id":%)" PRIu64 R"(,"method":"quillmar/hello","params":{"ping":"x"}})", id);
    char head[48];
    int h = std::snprintf(head, sizeof head, "Content-Length: %d\r\n\r\n", n);
    out.append(head, static_cast<size_t>(h));
    out.append(body, static_cast<size_t>(n));
  }

  // The index (in this phase) of the request body answers; dies on anything
  // but the expected result for an outstanding id.
  uint64_t Check(std::string_view body, uint64_t sent) {
    if (body.find(R"("result":{"pong":"x"})") == std::string_view::npos)
      Die("unexpected reply: " + std::string(body.substr(0, 300)));
    static constexpr std::string_view key = R"("id":)";
    auto at = body.find(key);
    if (at == std::string_view::npos) Die("a reply without an id: " + std::string(body.substr(0, 300)));
    uint64_t id = 0;
    for (size_t i = at + key.size(); i < body.size() && body[i] >= '0' && body[i] <= '9'; i++)
      id = id * 10 + (body[i] - '0');
    if (id < base_ || id - base_ >= sent || answered_[id - base_])
      Die("a reply for an id not outstanding: " + std::string(body.substr(0, 300)));
    answered_[id - base_] = true;
    return id - base_;
  }

  Server& s_;
  std::atomic<uint64_t>& progress_;
  uint64_t nextId_ = 1;
  uint64_t base_ = 0;
  std::vector<uint64_t> sentAt_;
  std::vector<bool> answered_;
  std::string in_;
};

// ---- Start-up mode ----------------------------------------------------------

constexpr std::string_view kHelloRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"quillmar/hello","params":{"ping":"x"}})";
constexpr std::string_view kInitializeRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":null,"rootUri":null,"capabilities":{},"initializationOptions":{}}})";

// A CPU list as taskset and /proc print it: "3" or "0-2,5".
cpu_set_t ParseCpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    char* end = nullptr;
    long lo = std::strtol(part.c_str(), &end, 10);
    long hi = lo;
    if (*end == '-') hi = std::strtol(end + 1, &end, 10);
    if (part.empty() || *end || lo < 0 || hi < lo || hi >= CPU_SETSIZE) Die("a bad CPU list: " + list);
    for (long c = lo; c <= hi; c++) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) == 0) Die("an empty CPU list");
  return set;
}

void RunOnCpus(const cpu_set_t& set) {
  if (sched_setaffinity(0, sizeof set, &set) != 0) Die(std::string("sched_setaffinity: ") + std::strerror(errno));
}

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::max<size_t>(rank, 1) - 1];
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct StartSample {
  double us = 0;
  double rssKib = 0, anonKib = 0, hwmKib = 0, threads = 0;
};

// One fresh process: spawn, request, reply; optionally the idle memory;
// then end its input and wait for it to exit.
StartSample StartOnce(const Options& opt, bool measureRss, const cpu_set_t* clientCpus, const cpu_set_t* serverCpus) {
  const std::string request = Frame(opt.startup == "hello" ? kHelloRequest : kInitializeRequest);
  if (serverCpus) RunOnCpus(*serverCpus);
  uint64_t t0 = NowNs();
  Server server(opt, /*appendStderr=*/true);
  if (clientCpus) RunOnCpus(*clientCpus);
  server.Write(request);

  std::string in;
  uint64_t deadline = t0 + 10'000'000'000ull;
  std::string_view body;
  for (;;) {
    if (!server.ReadBefore(in, deadline)) {
      server.Kill();
      Die(opt.label + ": no reply within 10 s of the start");
    }
    auto sep = in.find("\r\n\r\n");
    if (sep == std::string::npos) continue;
    size_t length = ContentLength(std::string_view(in).substr(0, sep));
    if (in.size() < sep + 4 + length) continue;
    body = std::string_view(in).substr(sep + 4, length);
    break;
  }
  uint64_t t1 = NowNs();

  bool ok = body.find(R"("id":1)") != std::string_view::npos && body.find(R"("error")") == std::string_view::npos;
  if (opt.startup == "hello") ok = ok && body.find(R"("result":{"pong":"x"})") != std::string_view::npos;
  else ok = ok && body.find(R"("result":{)") != std::string_view::npos;
  if (!ok) {
    server.Kill();
    Die(opt.label + ": unexpected reply: " + std::string(body.substr(0, 300)));
  }

  StartSample s;
  s.us = static_cast<double>(t1 - t0) / 1e3;
  if (measureRss) {
    std::this_thread::sleep_for(std::chrono::milliseconds(opt.idleMs));
    s.rssKib = ServerStatus(server.pid(), "VmRSS");
    s.anonKib = ServerStatus(server.pid(), "RssAnon");
    s.hwmKib = ServerStatus(server.pid(), "VmHWM");
    s.threads = ServerStatus(server.pid(), "Threads");
  }
  int code = server.Finish();
  if (code != 0) Die(opt.label + ": the server ended with status " + std::to_string(code) + " once its input closed");
  return s;
}

int RunStartup(const Options& opt) {
  cpu_set_t clientSet, serverSet;
  const cpu_set_t* clientCpus = nullptr;
  const cpu_set_t* serverCpus = nullptr;
  if (!opt.serverCpus.empty()) {
    clientSet = ParseCpus(opt.clientCpus);
    serverSet = ParseCpus(opt.serverCpus);
    clientCpus = &clientSet;
    serverCpus = &serverSet;
    RunOnCpus(clientSet);
  }
  (void)StartOnce(opt, false, clientCpus, serverCpus);
  if (!opt.expectFile.empty() && ::access(opt.expectFile.c_str(), F_OK) != 0)
    Die(opt.label + ": " + opt.expectFile + " does not exist after the first start");

  std::vector<double> times, rss, anon, hwm, threads;
  for (uint64_t i = 0; i < opt.starts; i++) {
    StartSample s = StartOnce(opt, i < opt.rssStarts, clientCpus, serverCpus);
    times.push_back(s.us);
    if (i < opt.rssStarts) {
      rss.push_back(s.rssKib / 1024.0);
      anon.push_back(s.anonKib / 1024.0);
      hwm.push_back(s.hwmKib / 1024.0);
      threads.push_back(s.threads);
    }
  }
  std::sort(times.begin(), times.end());
  double mean = 0;
  for (double t : times) mean += t;
  mean /= static_cast<double>(times.size());
  std::printf("STARTUP %s %s %zu %.1f %.1f %.1f %.1f %.2f %.2f %.2f %.0f\n", opt.label.c_str(), opt.startup.c_str(),
              times.size(), Median(times), Percentile(times, 0.9), times.front(), mean, Median(rss), Median(anon),
              Median(hwm), Median(threads));
  return 0;
}

uint64_t ParseCount(const char* flag, const char* v) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (!*v || *end || n == 0 || n > 100000000ull)
    Die(std::string(flag) + ": want a count from 1 to 100000000, got " + v);
  return n;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      i++;
      break;
    }
    if (a == "--window-only") {
      o.windowOnly = true;
      continue;
    }
    if (i + 1 >= argc) Die("missing value for " + a);
    const char* v = argv[++i];
    if (a == "--label") o.label = v;
    else if (a == "--stderr") o.stderrPath = v;
    else if (a == "--warmup") o.warmup = ParseCount("--warmup", v);
    else if (a == "--latency") o.latency = ParseCount("--latency", v);
    else if (a == "--requests") o.requests = ParseCount("--requests", v);
    else if (a == "--window") o.window = ParseCount("--window", v);
    else if (a == "--deadline") o.deadlineSeconds = static_cast<int>(ParseCount("--deadline", v));
    else if (a == "--startup") o.startup = v;
    else if (a == "--starts") o.starts = ParseCount("--starts", v);
    else if (a == "--rss-starts") o.rssStarts = std::strcmp(v, "0") == 0 ? 0 : ParseCount("--rss-starts", v);
    else if (a == "--idle-ms") o.idleMs = ParseCount("--idle-ms", v);
    else if (a == "--expect-file") o.expectFile = v;
    else if (a == "--client-cpus") o.clientCpus = v;
    else if (a == "--server-cpus") o.serverCpus = v;
    else Die("unknown flag " + a);
  }
  // The window's requests must fit the pipe at once, so blocking writes
  // never wait on a server that is itself waiting for us to read.
  if (o.window > 256) Die("--window: at most 256");
  if (!o.startup.empty() && o.startup != "hello" && o.startup != "initialize")
    Die("--startup: want hello or initialize, got " + o.startup);
  if (o.clientCpus.empty() != o.serverCpus.empty()) Die("--client-cpus and --server-cpus go together");
  o.rssStarts = std::min(o.rssStarts, o.starts);
  for (; i < argc; i++) o.command.push_back(argv[i]);
  if (o.command.empty()) Die("no server command after --");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  if (!opt.startup.empty()) return RunStartup(opt);
  Server server(opt);

  // The watchdog: no progress for 10 s, or the deadline, stops the server;
  // the client's blocked read then ends with an error.
  std::atomic<uint64_t> progress{0};
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    auto start = std::chrono::steady_clock::now();
    uint64_t last = 0;
    auto lastChange = start;
    while (!finished.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto now = std::chrono::steady_clock::now();
      uint64_t p = progress.load();
      if (p != last) {
        last = p;
        lastChange = now;
      }
      bool stalled = now - lastChange > std::chrono::seconds(10);
      bool late = now - start > std::chrono::seconds(opt.deadlineSeconds);
      if (stalled || late) {
        std::fprintf(stderr, "bench client: %s: %s, stopping it\n", opt.label.c_str(),
                     stalled ? "no reply for 10 s" : "past the deadline");
        kill(server.pid(), SIGKILL);
        return;
      }
    }
  });

  Bench bench(server, progress);
  std::vector<uint64_t> lat;
  bench.Run(opt.warmup, 1, nullptr);
  bench.Run(opt.warmup, opt.window, nullptr);

  double median = 0, p99 = 0, mean = 0, rps1 = 0, cpu1PerReq = 0;
  if (!opt.windowOnly) {
    bench.Run(opt.latency, 1, &lat);
    std::sort(lat.begin(), lat.end());
    median = lat[lat.size() / 2] / 1e3;
    size_t p99i = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(lat.size()))) - 1;
    p99 = lat[p99i] / 1e3;
    for (auto v : lat) mean += static_cast<double>(v);
    mean = mean / static_cast<double>(lat.size()) / 1e3;

    double cpu0 = ServerCpuUs(server.pid());
    uint64_t ns1 = bench.Run(opt.requests, 1, nullptr);
    cpu1PerReq = (ServerCpuUs(server.pid()) - cpu0) / static_cast<double>(opt.requests);
    rps1 = static_cast<double>(opt.requests) * 1e9 / static_cast<double>(ns1);
  }

  double cpu1 = ServerCpuUs(server.pid());
  uint64_t nsW = bench.Run(opt.requests, opt.window, nullptr);
  double cpuWPerReq = (ServerCpuUs(server.pid()) - cpu1) / static_cast<double>(opt.requests);
  double rpsW = static_cast<double>(opt.requests) * 1e9 / static_cast<double>(nsW);

  double rssMb = ServerPeakRssMb(server.pid());

  finished.store(true);
  watchdog.join();
  int code = server.Finish();

  std::printf("RESULT %s %.2f %.2f %.2f %.0f %.0f %.2f %.2f %.1f\n", opt.label.c_str(), median, p99, mean, rps1, rpsW,
              cpu1PerReq, cpuWPerReq, rssMb);
  if (code != 0) {
    std::fprintf(stderr, "bench client: %s: the server ended with status %d once its input closed\n", opt.label.c_str(),
                 code);
    return 1;
  }
  return 0;
}
