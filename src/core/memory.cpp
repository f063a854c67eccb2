#include "core/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace quillmar::core {

namespace {
std::atomic<int> gParallelism{1};
std::atomic<bool> gLimitStarted{false};
}  // namespace

void SetParallelism(int n) { gParallelism.store(n); }
int Parallelism() { return gParallelism.load(); }

uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void StartSoftMemoryLimit(uint64_t limitBytes) {
  if (gLimitStarted.exchange(true)) return;
  std::thread([limitBytes] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      if (ResidentBytes() > limitBytes) malloc_trim(0);
    }
  }).detach();
}

}  // namespace quillmar::core
