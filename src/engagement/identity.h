// The anonymous identity of engagement reports: a random 32-byte seed kept
// in "engagement.json" (0600, in a 0700 folder). Ids that leave the machine
// are HMAC-SHA256 digests keyed with the seed; the seed itself never does.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::engagement {

inline constexpr size_t kSeedBytes = 32;

// Reads the seed at path; a missing file is created, an invalid one (not a
// JSON object whose "seed" is 32 bytes of unpadded URL-safe base64) is
// deleted and replaced. The new file is written whole to a unique temporary
// file, flushed, and linked into place only if no other process made one
// first; then the other's seed is used.
core::Result<std::string> loadOrCreateSeed(const std::string& path);

// HMAC-SHA256 of text keyed with seed, unpadded URL-safe base64 (43 chars).
std::string derive(std::string_view seed, std::string_view text);
// 16 random bytes, unpadded URL-safe base64 (22 chars); else the Unix time in
// nanoseconds in decimal.
std::string randomID();
// 16 random bytes as 32 lower-case hex digits; else the Unix time in
// nanoseconds, hex, zero-padded to 32 digits.
std::string newSentryEventID();

}  // namespace quillmar::engagement
