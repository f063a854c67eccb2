/*
 * Keeps the random seed behind the anonymous ids and makes the ids themselves. loadOrCreateSeed
 * reads the file, replaces it only when it is missing or malformed, and settles races between
 * processes through link(), so that all end up with one seed. derive then maps a seed and a text
 * to a stable digest, while the two random id functions need no seed and fall back to the clock.
 */
#include "engagement/identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/base64.h"
#include "core/dirs.h"
#include "core/files.h"
#include "core/json.h"
#include "core/random.h"

namespace quillmar::engagement {

using core::Base64URL;
using core::DecodeBase64URL;

namespace {

// The seed of a valid identity file's content, or an empty text.
std::string ParseIdentity(const std::string& content) {
  core::JsonDecoded d = core::DecodeJsonText(content);
  if (!d.ok || !d.value.is_object()) return "";
  auto it = d.value.find("seed");
  if (it == d.value.end() || !it->is_string()) return "";
  auto seed = DecodeBase64URL(it->get<std::string>());
  // The length check also makes the empty text a clear failure sign, since a valid seed is never
  // empty.
  if (!seed || seed->size() != kSeedBytes) return "";
  return *seed;
}

// Missing and Invalid lead to a new seed. Failed does not: a file that merely cannot be read, for
// lack of permission say, is left alone.
enum class ReadOutcome { Valid, Missing, Invalid, Failed };

ReadOutcome ReadIdentity(const std::string& path, std::string& seed, core::Error& err) {
  int e = 0;
  auto content = core::ReadWholeFile(path, &e);
  if (!content) {
    err = content.error();
    return e == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  seed = ParseIdentity(*content);
  if (seed.empty()) {
    err = core::Error::New("invalid engagement identity");
    return ReadOutcome::Invalid;
  }
  return ReadOutcome::Valid;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The same seed and text always give the same id, which lets reports be grouped without the raw
// text. An empty result means that the digest could not be computed.
std::string derive(std::string_view seed, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, seed.data(), seed.size(),
                 reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, sizeof mac, &len)) {
    return "";
  }
  return Base64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string randomID() {
  unsigned char b[16];
  if (!core::RandomBytes(b, sizeof b)) return std::to_string(NowNanos());
  return Base64URL(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string newSentryEventID() {
  unsigned char b[16];
  char hex[33];
  if (!core::RandomBytes(b, sizeof b)) {
    std::snprintf(hex, sizeof hex, "%032llx", static_cast<unsigned long long>(NowNanos()));
    return hex;
  }
  // Each call writes two digits and a terminator, which the next call overwrites; the last
  // terminator lands in hex[32], the 33rd byte.
  for (size_t i = 0; i < sizeof b; ++i) std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
  return std::string(hex, 32);
}

core::Result<std::string> loadOrCreateSeed(const std::string& path) {
  std::string seed;
  core::Error err;
  switch (ReadIdentity(path, seed, err)) {
    case ReadOutcome::Valid: return seed;
    case ReadOutcome::Invalid:
      // The bad file has to go because link() refuses an existing name. ENOENT means that another
      // process removed it first, which is just as good.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return tl::unexpected(core::Error::Errno("remove", path, errno));
      break;
    case ReadOutcome::Failed: return tl::unexpected(err);
    case ReadOutcome::Missing: break;
  }

  std::string dir = path.find_last_of('/') == std::string::npos ? "" : path.substr(0, path.find_last_of('/'));
  if (!dir.empty()) {
    if (int e = core::MkdirAll(dir, 0700)) return tl::unexpected(core::Error::Errno("mkdir", dir, e));
  }

  unsigned char raw[kSeedBytes];
  if (!core::RandomBytes(raw, sizeof raw)) return core::Fail("engagement identity: random source failed");
  std::string fresh(reinterpret_cast<const char*>(raw), sizeof raw);
  std::string content = core::DumpJson(core::Json{{"seed", Base64URL(fresh)}});

  auto tmp = core::WriteTempBeside(path, content);
  if (!tmp) return tl::unexpected(tmp.error());
  // link() puts the finished file in place only if none is there yet, so a
  // concurrent creator's seed is never replaced.
  int rc = ::link(tmp->c_str(), path.c_str());
  // Saved at once, because the unlink below may change errno.
  int linkErr = rc == 0 ? 0 : errno;
  ::unlink(tmp->c_str());
  if (rc == 0) return fresh;
  if (linkErr != EEXIST) return tl::unexpected(core::Error::Errno("link", path, linkErr));

  // Another process won the race, so its seed is used. Ten tries with 10 ms pauses allow about 100
  // ms for its file to become readable.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string theirs;
    core::Error readErr;
    if (ReadIdentity(path, theirs, readErr) == ReadOutcome::Valid) return theirs;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return tl::unexpected(core::Error::Errno("open", path, EEXIST));
}

}  // namespace quillmar::engagement
