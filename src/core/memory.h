// Process-wide resource settings: the parallelism figure and a soft memory
// limit (above it, freed memory is handed back to the system eagerly; it is
// not a hard cap).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmar::core {

void SetParallelism(int n);
int Parallelism();

// Starts a watcher that trims the allocator's free memory whenever the
// resident size is above limitBytes. Only the first call starts it.
void StartSoftMemoryLimit(uint64_t limitBytes);

// Resident memory of this process in bytes (0 when unknown).
uint64_t ResidentBytes();

}  // namespace quillmar::core
