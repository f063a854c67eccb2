/*
 * Judges whether a model would fit in this machine's memory and grades the answer high, medium or
 * low. EstimateRunFit takes the largest weight size it can find, adds a context cache estimate and
 * a fixed overhead, and divides the sum by the machine's memory. The smaller functions feed it:
 * they turn size labels such as "7B" and quantization names into bytes, and bytes into readable
 * text. Unknown input travels through them as 0, which EstimateRunFit reports as unknown and does
 * not count. The only lasting state is the compiled pattern and the machine profile, each built
 * once on first use.
 */
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "models/localinference/localinference.h"
#include "models/util.h"

namespace quillmar::models::localinference {

namespace {
// This is 2^30 bytes, so the details list shows it as "1.0 GB". It is added to each total whatever
// the model's size.
constexpr int64_t kOverheadBytes = 1073741824;
// Contexts longer than this are costed as if they had this length, so a model that advertises a
// huge window is not graded down for it.
constexpr int64_t kMaxContextTokens = 32768;

// Finds a number directly followed by b or m, with the text's end or a non-alphanumeric character
// on both sides. "model-7B-4bit" gives 7 and B; "4bit" cannot match because its b is followed by a
// letter. The compiled object is never deleted, so it stays usable until the process ends.
const RE2& ParameterPattern() {
  static const RE2& re = *new RE2(R"((?i)(?:^|[^[:alnum:]])(\d+(?:\.\d+)?)([bm])(?:[^[:alnum:]]|$))");
  return re;
}

// fmt must consume a double and then a string, in that order. Output longer than the buffer is cut
// off, not overrun.
std::string Printf(const char* fmt, double v, const char* s) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, v, s);
  return buf;
}
}  // namespace

const MachineProfile& CurrentMachineProfile() {
  // MLX needs Apple silicon; this build never has it. The memory comes
  // from sysconf, read once.
  static const MachineProfile profile = [] {
    MachineProfile p;
    p.supported = false;
    p.os = "linux";
    p.arch = "amd64";
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    // sysconf reports failure as -1. In that case memoryBytes keeps its initial value. Both
    // factors are widened before the multiplication so the product is computed in 64 bits.
    if (pages > 0 && size > 0) p.memoryBytes = static_cast<int64_t>(pages) * static_cast<int64_t>(size);
    return p;
  }();
  return profile;
}

// Uses the first match only, so "30B / 3B active" counts as 30e9, and "350M" as 3.5e8. It returns
// 0 when nothing matches; "8x7B" is such a case, since the x touches both digits.
double EstimateParameterCount(const std::string& text) {
  std::string num, unit;
  if (!RE2::PartialMatch(text, ParameterPattern(), &num, &unit)) return 0;
  char* end = nullptr;
  double v = std::strtod(num.c_str(), &end);
  if (!end || *end || !(v > 0)) return 0;
  return (unit == "b" || unit == "B") ? v * 1e9 : v * 1e6;
}

// Matches on substrings of the lowercased name, first hit wins. An empty or unknown name costs one
// byte per parameter, the same as 8-bit.
double BytesPerParameter(const std::string& quantization) {
  std::string q = Lower(quantization);
  auto has = [&](const char* s) { return q.find(s) != std::string::npos; };
  if (has("mxfp4") || has("nvfp4") || has("4-bit") || has("4bit")) return 0.6;
  if (has("8-bit") || has("8bit")) return 1.0;
  if (has("fp16") || has("f16") || has("bf16")) return 2.0;
  return 1.0;
}

// "7B" with "4-bit" gives 7e9 * 0.6, about 4.2e9 bytes. A label without a readable count gives 0,
// which EstimateRunFit ignores.
int64_t EstimateWeightBytesFromParameters(const std::string& parameterSize, const std::string& quantization) {
  double p = EstimateParameterCount(parameterSize);
  if (p <= 0) return 0;
  return static_cast<int64_t>(p * BytesPerParameter(quantization));
}

// Grows linearly with the context and with the square root of the parameter count. The reference
// point is 7e9 parameters at 32768 tokens, which gives 2^32 bytes (4 GB). 28e9 parameters at 8192
// tokens give a quarter of that times sqrt(4), so 2 GB.
int64_t EstimateKVCacheBytes(int64_t contextWindow, double parameters) {
  if (parameters <= 0 || contextWindow < 1) return 0;
  double c = static_cast<double>(std::min(contextWindow, kMaxContextTokens));
  double v = std::ldexp(1.0, -15) * c * (std::sqrt((parameters / 1e9) / 7) * std::ldexp(1.0, 32));
  return static_cast<int64_t>(v);
}

// Divides by 1024 per step, so 1536 becomes "1.5 KB". Plain bytes and values from 10 up lose the
// decimal. Zero and negative sizes read "unknown", so an absent cache estimate prints that way
// too.
std::string FormatBytesIEC(int64_t n) {
  if (n <= 0) return "unknown";
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  // The bound on u keeps the index inside units; larger values simply stay in TB.
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  if (v >= 10 || u == 0) return Printf("%.0f %s", v, units[u]);
  return Printf("%.1f %s", v, units[u]);
}

// record may be null, which means no download is known for the model. Sizes and detail lines are
// filled in before the checks for missing data, so a "low" caused by unknown memory or weights
// still carries the breakdown.
LocalInferenceRunEstimate EstimateRunFit(const MachineProfile& profile, const LocalInferenceDownloadState* record,
                                         const LocalInferenceModel& model) {
  LocalInferenceRunEstimate e;
  // CurrentMachineProfile sets supported to false, so calls made with that profile end here, with
  // a summary but no weight, cache or total.
  if (!profile.supported) {
    e.confidence = "low";
    e.summary = "Low: local MLX inference requires an Apple Silicon Mac";
    e.machineMemoryBytes = profile.memoryBytes;
    e.details = {"Machine: " + profile.os + "/" + profile.arch,
                 "Reason: MLX local inference is only enabled on Apple Silicon Macs."};
    return e;
  }
  int64_t w = 0;
  // The largest positive candidate wins, so a source that is absent or smaller cannot pull the
  // estimate down. int64_t{0} gives the list one element type, which its deduction requires.
  for (int64_t v : {record ? record->bytesTotal : int64_t{0}, model.installedBytes, model.downloadBytes,
                    EstimateWeightBytesFromParameters(model.parameterSize, model.quantization)}) {
    if (v > 0) w = std::max(w, v);
  }
  std::string weightLine = w > 0 ? "Weights: " + FormatBytesIEC(w) + " estimated from model size metadata."
                                 : "Weights: unknown; no disk, download, or parameter metadata available.";
  double p = EstimateParameterCount(model.parameterSize);
  int64_t k = EstimateKVCacheBytes(model.contextWindow, p);
  int64_t total = w + k + kOverheadBytes;
  int64_t m = profile.memoryBytes;
  e.details.push_back(m < 1 ? "Machine: unified memory could not be detected."
                            : "Machine: " + FormatBytesIEC(m) + " unified memory");
  e.details.push_back(weightLine);
  e.details.push_back("KV cache: " + FormatBytesIEC(k));
  e.details.push_back("Runtime overhead: " + FormatBytesIEC(kOverheadBytes));
  e.estimatedMemoryBytes = total;
  e.weightBytes = w;
  e.kvCacheBytes = k;
  e.overheadBytes = kOverheadBytes;
  // Must come before the division below, which would otherwise divide by zero.
  if (m < 1) {
    e.confidence = "low";
    e.summary = "Low: machine memory could not be detected";
    return e;
  }
  e.machineMemoryBytes = m;
  // Without a weight size the total would hold just cache and overhead, and a model of unknown
  // size could be graded "high".
  if (w < 1) {
    e.confidence = "low";
    e.summary = "Low: model size metadata is missing";
    return e;
  }
  // A 4-bit 7B model at 32768 tokens needs about 3.9 + 4 + 1 = 8.9 GB. On 16 GB that is a ratio of
  // 0.56 and "high"; on 8 GB it is 1.11 and "medium". "Medium" therefore reaches past the physical
  // memory, up to 1.2.
  double r = static_cast<double>(total) / static_cast<double>(m);
  char pct[32];
  std::snprintf(pct, sizeof pct, "%.0f", 100 * r);
  e.details.push_back("Estimated peak: " + FormatBytesIEC(total) + ", " + pct + "% of unified memory.");
  if (r <= 0.85) {
    e.confidence = "high";
    e.summary = "High: estimated memory fits with headroom";
  } else if (r <= 1.2) {
    e.confidence = "medium";
    e.summary = "Medium: may run, but memory is close to or above the machine limit";
  } else {
    e.confidence = "low";
    e.summary = "Low: estimated memory is likely above local limits";
  }
  return e;
}

}  // namespace quillmar::models::localinference
