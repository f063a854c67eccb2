// Publishing one session update through the session event log, against the
// delivery it adds to: the hub's NotifyAll of the same envelope. Both run
// with 0 and with 4 phones registered and an app whose notify function
// does what its connection's writer does: encode the notification, frame it
// and write it (here to the null device).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/json.h"
#include "remote/hub.h"
#include "remote/session_log.h"

using namespace quillmar;
using core::Json;

namespace {

Json Message() {
  return Json{{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params",
               {{"sessionId", "sess-0123456789"},
                {"update",
                 {{"sessionUpdate", "agent_message_chunk"},
                  {"content", {{"type", "text"}, {"text", std::string(200, 'w')}}}}}}}};
}

struct Setup {
  remote::Hub hub;
  std::atomic<int64_t> sent{0};
  std::vector<std::function<void()>> unregister;

  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  explicit Setup(int phones) {
    hub.SetPrimary([fd = devNull](const core::Context&, const std::string& method, const Json& params) -> core::Status {
      Json msg{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
      std::string body = core::DumpJson(msg);
      std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::write(fd, frame.data(), frame.size()) < 0) return core::Fail("write failed");
      return {};
    });
    for (int i = 0; i < phones; ++i)
      unregister.push_back(hub.RegisterRemote(
          "remote:d" + std::to_string(i) + "/c",
          [this](const core::Context&, const std::string&, const Json&) {
            sent.fetch_add(1, std::memory_order_relaxed);
            return core::Status{};
          },
          nullptr));
  }
  ~Setup() {
    for (auto& u : unregister) u();
    ::close(devNull);
  }
  // Every few hundred notifications, lets the phones' senders catch up
  // (untimed) so that no queue overflows.
  void Settle(benchmark::State& state, int64_t queued) {
    if (queued == 0) return;
    state.PauseTiming();
    while (sent.load(std::memory_order_relaxed) < queued) std::this_thread::yield();
    state.ResumeTiming();
  }
};

// Every 256 calls both benchmarks pause: the phones' senders catch up, and
// Publish gets fresh messages to take over, as the agent proxy hands it
// each message it has just built (building it is the proxy's cost).
constexpr int64_t kBatch = 256;

void BM_Publish(benchmark::State& state) {
  const int phones = static_cast<int>(state.range(0));
  Setup s(phones);
  remote::SessionLog log(s.hub, "epoch");
  const Json message = Message();
  std::vector<Json> fresh(kBatch, message);
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(log.Publish("agent", "sess-0123456789", "", false, std::move(fresh[n % kBatch])));
    if (++n % kBatch == 0) {
      s.Settle(state, n * phones);
      state.PauseTiming();
      for (auto& m : fresh) m = message;
      state.ResumeTiming();
    }
  }
}

void BM_NotifyAll(benchmark::State& state) {
  const int phones = static_cast<int>(state.range(0));
  Setup s(phones);
  Json envelope{{"agentServer", "agent"}, {"message", Message()}, {"sessionSeq", 1}, {"sessionEpoch", "epoch"}};
  int64_t n = 0;
  for (auto _ : state) {
    s.hub.NotifyAll(remote::kSessionNotifyMethod, envelope);
    if (++n % kBatch == 0) {
      s.Settle(state, n * phones);
      state.PauseTiming();
      state.ResumeTiming();
    }
  }
}

}  // namespace

BENCHMARK(BM_Publish)->Arg(0)->Arg(4);
BENCHMARK(BM_NotifyAll)->Arg(0)->Arg(4);
BENCHMARK_MAIN();
