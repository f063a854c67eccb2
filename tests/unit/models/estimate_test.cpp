// The memory-fit estimate: byte texts, parameter counts, the worked
// examples of the two catalogue rows and the verdict boundaries.
#include <gtest/gtest.h>
#include <unistd.h>

#include "models/localinference/localinference.h"

namespace li = quillmar::models::localinference;

namespace {
// Pins the memory estimate to exact texts and numbers, from the small helpers up to the final
// verdict. Weights, context cache and a fixed overhead of 1 GiB add up to an estimated peak, and
// its share of the machine's memory decides the confidence. Most tests pass in an invented
// supported machine, so the results do not depend on the host. The last test uses the real profile
// and expects Linux on amd64.
constexpr int64_t GiB = 1073741824;
// Describes an Apple Silicon Mac with the given memory, so the estimate gets past the platform
// check; 0 means the memory was not detected.
li::MachineProfile Supported(int64_t memory) { return {true, "darwin", "arm64", memory}; }
}  // namespace

// Units step by 1024, with one decimal below ten and none from ten on: 1536 gives 1.5 KB and 10240
// gives 10 KB. TB is the largest unit, so 2^60 bytes are written as 1048576 TB. Zero and negative
// sizes read as unknown.
TEST(LocalInferenceEstimate, ByteTexts) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "unknown"},
               {-5, "unknown"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {10240, "10 KB"},
               {GiB, "1.0 GB"},
               {int64_t{1} << 50, "1024 TB"},
               {int64_t{1} << 60, "1048576 TB"}};
  for (const auto& c : cases) EXPECT_EQ(li::FormatBytesIEC(c.n), c.want) << c.n;
}

TEST(LocalInferenceEstimate, ParametersQuantizationCache) {
  struct P {
    const char* text;
    double want;
  } ps[] = {{"1.5B", 1.5e9}, {"350m", 3.5e8}, {"7B", 7e9}, {"33B / 3B active", 33e9},
            {"A3B", 0},      {"none", 0},     {"0B", 0}};
  for (const auto& p : ps) EXPECT_DOUBLE_EQ(li::EstimateParameterCount(p.text), p.want) << p.text;
  struct Q {
    const char* q;
    double want;
  } qs[] = {{"BF16", 2.0}, {"8bit", 1.0}, {"Q4_K_M", 1.0}, {"int4-bit", 0.6}, {"", 1.0}, {"NVFP4", 0.6}};
  for (const auto& q : qs) EXPECT_DOUBLE_EQ(li::BytesPerParameter(q.q), q.want) << q.q;
  // The cache grows with the context: 32768 is eight times 4096, and 8 times 536870912 is 4 GiB.
  // Beyond 32768 it stops growing, and a missing context or parameter count gives no cache.
  EXPECT_EQ(li::EstimateKVCacheBytes(4096, 7e9), 536870912);
  EXPECT_EQ(li::EstimateKVCacheBytes(65536, 7e9), li::EstimateKVCacheBytes(32768, 7e9));
  EXPECT_EQ(li::EstimateKVCacheBytes(32768, 7e9), 4 * GiB);
  EXPECT_EQ(li::EstimateKVCacheBytes(0, 7e9), 0);
  EXPECT_EQ(li::EstimateKVCacheBytes(4096, 0), 0);
}

// Row 0 needs about 18.4 GiB of weights, 8.7 of cache and 1 of overhead, roughly 28.1 in all. That
// is 88% of 32 GiB and so medium, but 44% of 64 GiB and so high.
TEST(LocalInferenceEstimate, CatalogueWorkedExamples) {
  auto rows = li::Catalog();
  struct Case {
    size_t row;
    int64_t memory;
    const char* confidence;
    const char* percent;
  } cases[] = {
      {0, 16 * GiB, "low", "176%"}, {0, 24 * GiB, "medium", "117%"}, {0, 32 * GiB, "medium", "88%"},
      {0, 64 * GiB, "high", "44%"}, {1, 16 * GiB, "high", "56%"},    {1, 64 * GiB, "high", "14%"},
  };
  for (const auto& c : cases) {
    auto e = li::EstimateRunFit(Supported(c.memory), nullptr, rows[c.row]);
    EXPECT_EQ(e.confidence, c.confidence) << c.row << " " << c.memory;
    // The size is asserted because details[4] is read next, and a shorter list would be read out
    // of range.
    ASSERT_EQ(e.details.size(), 5u);
    EXPECT_NE(e.details[4].find(std::string(c.percent) + " of unified memory."), std::string::npos) << e.details[4];
  }
  auto e = li::EstimateRunFit(Supported(32 * GiB), nullptr, rows[0]);
  EXPECT_EQ(e.weightBytes, 19800000000);
  EXPECT_EQ(e.details,
            (std::vector<std::string>{"Machine: 32 GB unified memory",
                                      "Weights: 18 GB estimated from model size metadata.", "KV cache: 8.7 GB",
                                      "Runtime overhead: 1.0 GB", "Estimated peak: 28 GB, 88% of unified memory."}));
  auto second = li::EstimateRunFit(Supported(16 * GiB), nullptr, rows[1]);
  // 4.2e9 bytes are about 3.9 GiB. With 4 of cache and 1 of overhead the peak is near 8.9, the 56%
  // of 16 GiB in the table above.
  EXPECT_EQ(second.weightBytes, 4200000000);
  EXPECT_EQ(second.kvCacheBytes, 4 * GiB);
}

TEST(LocalInferenceEstimate, BoundariesAndMissingFacts) {
  // A model whose estimate is exactly 0.85 or 1.2 of the memory: weights of
  // w bytes, no cache, 1 GiB overhead.
  auto withWeights = [](int64_t w) {
    li::LocalInferenceModel m;
    m.downloadBytes = w;
    return m;
  };
  const int64_t mem = 20 * GiB;
  // Turns a target share into weights by taking off the overhead. For 0.85 of 20 GiB that is 17 -
  // 1 = 16 GiB, and for 1.2 it is 24 - 1 = 23 GiB.
  auto at = [&](double ratio) { return static_cast<int64_t>(ratio * static_cast<double>(mem)) - GiB; };
  EXPECT_EQ(li::EstimateRunFit(Supported(mem), nullptr, withWeights(at(0.85))).confidence, "high");
  // Both limits are inclusive, so a single extra byte is enough to drop to the next verdict.
  EXPECT_EQ(li::EstimateRunFit(Supported(mem), nullptr, withWeights(at(0.85) + 1)).confidence, "medium");
  EXPECT_EQ(li::EstimateRunFit(Supported(mem), nullptr, withWeights(at(1.2))).confidence, "medium");
  EXPECT_EQ(li::EstimateRunFit(Supported(mem), nullptr, withWeights(at(1.2) + 1)).confidence, "low");

  li::LocalInferenceDownloadState rec;
  rec.bytesTotal = 9 * GiB;
  // The total in the download record outranks the model's own figure of 1 GiB.
  EXPECT_EQ(li::EstimateRunFit(Supported(mem), &rec, withWeights(GiB)).weightBytes, 9 * GiB);

  auto empty = li::EstimateRunFit(Supported(mem), nullptr, li::LocalInferenceModel{});
  EXPECT_EQ(empty.summary, "Low: model size metadata is missing");
  // With no size known, the overhead is all that remains in the estimate.
  EXPECT_EQ(empty.estimatedMemoryBytes, GiB);
  EXPECT_EQ(empty.weightBytes, 0);
  EXPECT_EQ(empty.details[1], "Weights: unknown; no disk, download, or parameter metadata available.");

  auto noMemory = li::EstimateRunFit(Supported(0), nullptr, withWeights(GiB));
  EXPECT_EQ(noMemory.summary, "Low: machine memory could not be detected");
  EXPECT_EQ(noMemory.machineMemoryBytes, 0);
  EXPECT_EQ(noMemory.details[0], "Machine: unified memory could not be detected.");
}

// An unsupported machine ends the estimate early: the details hold two lines and the sizes stay 0,
// although the catalogue row has size data.
TEST(LocalInferenceEstimate, ThisMachineIsUnsupported) {
  const auto& p = li::CurrentMachineProfile();
  EXPECT_FALSE(p.supported);
  EXPECT_EQ(p.os, "linux");
  EXPECT_EQ(p.arch, "amd64");
  // Physical pages times page size, widened to 64 bits before the multiplication.
  EXPECT_EQ(p.memoryBytes, static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE));
  auto e = li::EstimateRunFit(p, nullptr, li::Catalog()[0]);
  EXPECT_EQ(e.confidence, "low");
  EXPECT_EQ(e.summary, "Low: local MLX inference requires an Apple Silicon Mac");
  EXPECT_EQ(e.details,
            (std::vector<std::string>{"Machine: linux/amd64",
                                      "Reason: MLX local inference is only enabled on Apple Silicon Macs."}));
  EXPECT_EQ(e.estimatedMemoryBytes, 0);
  EXPECT_EQ(e.weightBytes, 0);
}
