// Reads a recorded ACP stream (one JSON-RPC message per line) through the
// helper's agent connection as an agent's standard output would reach it:
// the reader, the standard-output sniffer on every line, and a client
// handler that only counts the notifications (taking the updates the
// helper's client takes undecoded as text, as it does). Prints one line per round:
//   acp-helper <messages> <seconds> <messages per second>
//
//   quillmar-bench-acp FILE EXPECTED [ROUNDS]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/acp_connection.h"
#include "agents/process_tree.h"
#include "core/log.h"

using namespace quillmar;

namespace {

class CountingHandler : public agents::ACPClientHandler {
 public:
  core::Result<core::Json> HandleRequest(const core::Context&, const std::string&, const core::Json&) override {
    return core::Fail(agents::ErrMethodNotFound());
  }
  void HandleNotification(const core::Context&, const std::string& method, const core::Json&, size_t) override {
    if (method == "session/update") count.fetch_add(1, std::memory_order_relaxed);
  }
  // As the helper's client takes them: the updates routed by session alone
  // are read as text.
  bool HandleSessionUpdateLine(const core::Context&, const agents::SessionUpdateLine& u, size_t) override {
    if (u.kind == "usage_update" || u.kind == "session_info_update") return false;
    count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<uint64_t> count{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE EXPECTED [ROUNDS]\n", argv[0]);
    return 2;
  }
  core::log::SetLevel(core::log::Level::Warn);
  const std::string file = argv[1];
  const uint64_t expected = std::strtoull(argv[2], nullptr, 10);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  for (int r = 0; r < rounds; ++r) {
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0) {
      std::perror("open");
      return 1;
    }
    auto handler = std::make_shared<CountingHandler>();
    agents::ACPConnection::Options opts;
    opts.serverName = "bench";
    opts.lineObserver = [](std::string_view line) { agents::ScanAuthUpdateLine("bench", line, nullptr); };
    auto start = std::chrono::steady_clock::now();
    auto conn = agents::ACPConnection::New(core::UniqueFd(in), core::UniqueFd(out), handler, opts);
    conn->Start();
    conn->ClosedContext().Wait();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t n = handler->count.load();
    if (n != expected) {
      std::fprintf(stderr, "acp-helper: counted %llu messages, expected %llu\n", static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(expected));
      return 1;
    }
    std::printf("acp-helper %llu %.4f %.0f\n", static_cast<unsigned long long>(n), secs, n / secs);
    std::fflush(stdout);
  }
  return 0;
}
