#include "engagement/identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/dirs.h"

namespace quillmar::engagement {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";


// The seed of a valid identity file's content, or an empty text.
std::string ParseIdentity(const std::string& content) {
  auto j = nlohmann::json::parse(content, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("seed");
  if (it == j.end() || !it->is_string()) return "";
  auto seed = DecodeBase64URL(it->get<std::string>());
  if (!seed || seed->size() != kSeedBytes) return "";
  return *seed;
}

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

// The kernel's cryptographic random source (no library set-up on the way).
bool RandomBytes(unsigned char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Writes content to a unique temporary file beside path, flushed to disk.
core::Result<std::string> WriteTemp(const std::string& path, const std::string& content) {
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  std::string tmpl = core::JoinPath(dir.empty() ? "." : dir, ".engagement.json.XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return tl::unexpected(core::Error::Errno("open", tmpl, errno));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return tl::unexpected(core::Error::Errno("write", tmpl, e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return tl::unexpected(core::Error::Errno("sync", tmpl, e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return tl::unexpected(core::Error::Errno("close", tmpl, e));
  }
  return tmpl;
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

core::Result<std::string> DecodeBase64URL(std::string_view text) {
  if (text.size() % 4 == 1) return core::Fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    if (v < 0) return core::Fail("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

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
  if (!RandomBytes(b, sizeof b)) return std::to_string(NowNanos());
  return Base64URL(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string newSentryEventID() {
  unsigned char b[16];
  char hex[33];
  if (!RandomBytes(b, sizeof b)) {
    std::snprintf(hex, sizeof hex, "%032llx", static_cast<unsigned long long>(NowNanos()));
    return hex;
  }
  for (size_t i = 0; i < sizeof b; ++i) std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
  return std::string(hex, 32);
}

core::Result<std::string> loadOrCreateSeed(const std::string& path) {
  std::string seed;
  core::Error err;
  switch (ReadIdentity(path, seed, err)) {
    case ReadOutcome::Valid:
      return seed;
    case ReadOutcome::Invalid:
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected(core::Error::Errno("remove", path, errno));
      break;
    case ReadOutcome::Failed:
      return tl::unexpected(err);
    case ReadOutcome::Missing:
      break;
  }

  std::string dir = path.find_last_of('/') == std::string::npos ? "" : path.substr(0, path.find_last_of('/'));
  if (!dir.empty()) {
    if (int e = core::MkdirAll(dir, 0700)) return tl::unexpected(core::Error::Errno("mkdir", dir, e));
  }

  unsigned char raw[kSeedBytes];
  if (!RandomBytes(raw, sizeof raw)) return core::Fail("engagement identity: random source failed");
  std::string fresh(reinterpret_cast<const char*>(raw), sizeof raw);
  std::string content = core::DumpJson(core::Json{{"seed", Base64URL(fresh)}});

  auto tmp = WriteTemp(path, content);
  if (!tmp) return tl::unexpected(tmp.error());
  // link() puts the finished file in place only if none is there yet, so a
  // concurrent creator's seed is never replaced.
  int rc = ::link(tmp->c_str(), path.c_str());
  int linkErr = rc == 0 ? 0 : errno;
  ::unlink(tmp->c_str());
  if (rc == 0) return fresh;
  if (linkErr != EEXIST) return tl::unexpected(core::Error::Errno("link", path, linkErr));

  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string theirs;
    core::Error readErr;
    if (ReadIdentity(path, theirs, readErr) == ReadOutcome::Valid) return theirs;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return tl::unexpected(core::Error::Errno("open", path, EEXIST));
}

}  // namespace quillmar::engagement
