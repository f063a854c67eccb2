/*
 * Keeps the parallelism figure and steers the C library's allocator, with fixed settings at start
 * and a detached thread that trims the heap later. At each look the thread compares processor time
 * and resident size with its previous readings and then decides whether to trim and how long to
 * sleep. Those readings are local to the thread; only the two atomics are shared.
 */
#include "core/memory.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace quillmar::core {

namespace {
std::atomic<int> gParallelism{1};
std::atomic<bool> gLimitStarted{false};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif
#else
constexpr bool kOwnAllocator = true;
#endif

constexpr uint64_t kGrowth = 16u << 20;
constexpr auto kLook = std::chrono::seconds(5);
constexpr auto kLookWhileGrown = std::chrono::seconds(1);
// Processor time below this share of the time between two looks is quiet.
constexpr double kQuietShare = 0.05;

// Time used by all threads together, so it can run faster than the clock; zero when it can't be
// read.
std::chrono::nanoseconds ProcessorTime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

void SetParallelism(int n) { gParallelism.store(n); }
int Parallelism() { return gParallelism.load(); }

void TuneAllocator() {
  if constexpr (kOwnAllocator) {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, 8);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  }
}

void ReturnFreeMemory() {
  if constexpr (kOwnAllocator) {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }
}

uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  // The kernel counts in pages here, hence the multiplication.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void StartSoftMemoryLimit(uint64_t limitBytes) {
  // Test and set are one atomic step, so concurrent callers start one thread; the limit of a later
  // call is ignored.
  if (gLimitStarted.exchange(true)) return;
  std::thread([limitBytes] {
    using Clock = std::chrono::steady_clock;
    // The resident size after the last hand-back: growth is measured from it.
    uint64_t settled = ResidentBytes();
    auto lastReturn = Clock::now();
    auto lastLook = Clock::now();
    auto lastCpu = ProcessorTime();
    Clock::duration wait = kLook;
    for (;;) {
      std::this_thread::sleep_for(wait);
      const auto now = Clock::now();
      const auto cpu = ProcessorTime();
      // With looks 5 s apart quiet means less than 250 ms of processor time, with looks 1 s apart
      // less than 50 ms.
      const bool quiet = static_cast<double>((cpu - lastCpu).count()) <
                         kQuietShare * static_cast<double>(std::chrono::nanoseconds(now - lastLook).count());
      lastLook = now;
      lastCpu = cpu;
      const uint64_t rss = ResidentBytes();
      // The base follows a shrinking process down: settled at 100 MiB and then seen at 80, it
      // counts as grown from 96.
      settled = std::min(settled, rss);
      bool grown = rss >= settled + kGrowth;
      if ((grown && quiet) || (rss > limitBytes && now - lastReturn >= kLook)) {
        ReturnFreeMemory();
        // What the trim could not release becomes the new base, so the same memory does not count
        // as growth again.
        settled = ResidentBytes();
        grown = false;
        lastReturn = Clock::now();
        // The hand-back's own processor time is not the process's work.
        lastCpu = ProcessorTime();
      }
      wait = grown ? Clock::duration(kLookWhileGrown) : Clock::duration(kLook);
    }
  }).detach();
}

}  // namespace quillmar::core
