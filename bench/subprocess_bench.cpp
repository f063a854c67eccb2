// Starting children through the subprocess layer: Start and Wait of
// /bin/true with its streams on the null device, and Run of /bin/echo with
// standard output captured through a pipe, from 1 and from 8 threads at once
// (the helper starts git and probes from many request tasks). The helper
// starts children from tasks of its executor: the "FromTask" cases run each
// start in a task of the shared executor and wait for it (the hand-over to
// the task is part of the figure); the others start them from the
// benchmark's own threads. A variant first touches 512 MiB, as a busy
// helper would hold: the cost of starting a child must not grow with the
// parent's memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <semaphore>

#include "core/subprocess.h"
#include "core/tasks.h"

using namespace quillmar;

namespace {

void StartWaitTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto p = core::Start(core::Command{.path = "/bin/true"});
    if (!p) {
      state.SkipWithError(p.error().text().c_str());
      break;
    }
    if (auto st = p->Wait(); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
}

void RunEchoCaptured(benchmark::State& state) {
  for (auto _ : state) {
    auto out = core::Output(core::Context(), core::Command{.path = "/bin/echo", .args = {"x"}});
    if (!out || *out != "x\n") {
      state.SkipWithError("echo failed");
      break;
    }
  }
}

// Runs fn in a task of the shared executor and waits for it.
template <typename Fn>
bool InTask(Fn fn) {
  std::binary_semaphore done{0};
  bool ok = false;
  core::Go([&] {
    ok = fn();
    done.release();
  });
  done.acquire();
  return ok;
}

void StartWaitTrueFromTask(benchmark::State& state) {
  for (auto _ : state) {
    bool ok = InTask([] {
      auto p = core::Start(core::Command{.path = "/bin/true"});
      return p && p->Wait();
    });
    if (!ok) {
      state.SkipWithError("true failed");
      break;
    }
  }
}

void RunEchoCapturedFromTask(benchmark::State& state) {
  for (auto _ : state) {
    bool ok = InTask([] {
      auto out = core::Output(core::Context(), core::Command{.path = "/bin/echo", .args = {"x"}});
      return out && *out == "x\n";
    });
    if (!ok) {
      state.SkipWithError("echo failed");
      break;
    }
  }
}

void StartWaitTrueLargeParent(benchmark::State& state) {
  static const size_t kBytes = 512u << 20;
  static std::unique_ptr<char[]> held = [] {
    std::unique_ptr<char[]> p(new char[kBytes]);
    std::memset(p.get(), 1, kBytes);
    return p;
  }();
  benchmark::DoNotOptimize(held.get());
  StartWaitTrueFromTask(state);
}

}  // namespace

BENCHMARK(StartWaitTrue)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RunEchoCaptured)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(StartWaitTrueFromTask)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RunEchoCapturedFromTask)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(StartWaitTrueLargeParent)->Threads(1)->UseRealTime();

BENCHMARK_MAIN();
