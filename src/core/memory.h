// Process-wide resource settings: the parallelism figure, the allocator's
// settings for a long-running server, and the memory watcher, which hands
// freed memory back to the system after a burst of work and keeps a soft
// memory limit (above it, freed memory is handed back eagerly; it is not a
// hard cap).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmar::core {

void SetParallelism(int n);
int Parallelism();

// Sets up the C library's allocator for a long-running server with bursts
// of work; call first thing in main, before any other thread exists:
//   - at most 8 arenas (twice the most worker threads; every extra thread
//     shares one) instead of eight per processor, so that memory freed by a
//     burst served on many threads gathers in few places;
//   - fixed trim and mmap thresholds of 1 MiB, which also turns off their
//     growth after a large block is freed: with that growth, one large
//     buffer raises the trim threshold to 64 MiB and the free space at the
//     top of every arena is never handed back.
// Like ReturnFreeMemory, it does nothing in a build with a sanitizer, which
// brings its own allocator.
void TuneAllocator();

// Hands the allocator's free memory back to the system (malloc_trim).
void ReturnFreeMemory();

// Starts the memory watcher (only the first call does). It looks at the
// resident size every 5 seconds. Once it has grown by 16 MiB or more since
// the last hand-back, it looks every second and hands freed memory back as
// soon as the process has been quiet (under 5% of a processor) since the
// previous look; above limitBytes it hands memory back at every look, at
// most once per 5 seconds. Nothing runs per request.
void StartSoftMemoryLimit(uint64_t limitBytes);

// Resident memory of this process in bytes (0 when unknown).
uint64_t ResidentBytes();

}  // namespace quillmar::core
