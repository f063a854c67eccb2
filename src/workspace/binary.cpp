/*
 * Judges whether a file is binary, first by its extension and then by one buffer read from its
 * start. IsBinaryFile opens the file, IsBinaryReader supplies the buffer, and IsBinaryProbe reads
 * and runs the tests in turn: a NUL byte, known leading bytes, optionally the sniffed content
 * type, and last the share of control characters. The first test that hits decides, and an empty
 * file counts as not binary. Buffers may come from a pool whose idle list is guarded by a mutex.
 */
#include "workspace/binary.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/gofmt.h"
#include "core/sniff.h"
#include "workspace/unicode.h"

namespace quillmar::workspace {

const std::vector<std::string>& BinaryExtensions() {
  static const std::vector<std::string> exts = {".dll", ".dylib", ".exe", ".gif", ".gz",  ".jpeg",
                                                ".jpg", ".pdf",   ".png", ".so",  ".tar", ".zip"};
  return exts;
}

std::vector<char> BufferPool::Get() {
  std::vector<char> b;
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      b = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // An empty pool leaves b without capacity, so it is allocated here, outside the lock.
  if (b.capacity() != size_) {
    b = std::vector<char>();
    b.reserve(size_);
  }
  // Zeroed on each handout, so content from the previous file does not show through.
  b.assign(size_, 0);
  return b;
}

void BufferPool::Put(std::vector<char> buf) {
  // Only buffers of the pool's own capacity are kept; the resize below therefore does not
  // reallocate. Beyond kMaxIdle the buffer is simply freed.
  if (buf.capacity() != size_) return;
  buf.resize(size_);
  std::lock_guard lk(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(buf));
}

size_t BufferPool::Idle() {
  std::lock_guard lk(mu_);
  return idle_.size();
}

BinaryOption WithFS(std::shared_ptr<const FS> fs) {
  return [fs = std::move(fs)](BinaryOptions& o) { o.fs = fs; };
}

// The pool is borrowed, so it must outlive each use of the option.
BinaryOption WithBufferPool(BufferPool* pool) {
  return [pool](BinaryOptions& o) { o.bp = pool; };
}

namespace {
// The extension of the path's last element, lower-cased ASCII, "." included.
// The extension of the path's last element, lower-cased ASCII, "." included;
// empty when it has none or it is too long to be a binary one.
std::string_view LowerExtension(std::string_view path, char (&buf)[8]) {
  auto slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.find_last_of('.');
  // The dot counts towards the eight bytes: ".markdown" has nine and gives an empty result, while
  // "a.tar.GZ" gives ".gz". The returned view points into buf and is valid only as long as buf is.
  if (dot == std::string_view::npos || last.size() - dot > sizeof buf) return {};
  std::string_view ext = last.substr(dot);
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  return std::string_view(buf, ext.size());
}

// The first literal is split because E is a hex digit and would otherwise be read as part of the
// \x7F escape.
constexpr std::string_view kMagicPrefixes[] = {std::string_view("\x7F"
                                                                "ELF",
                                                                4),
                                               std::string_view("MZ", 2),
                                               std::string_view("\xFF\xD8\xFF", 3),
                                               std::string_view("\x89PNG", 4),
                                               std::string_view("\xFE\xFF", 2),
                                               std::string_view("\xFF\xFE", 2)};
}  // namespace

bool HasBinaryExtension(std::string_view path) {
  char buf[8];
  std::string_view ext = LowerExtension(path, buf);
  if (ext.empty()) return false;
  const auto& exts = BinaryExtensions();
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

core::Result<bool> IsBinaryFile(const std::string& path, const std::vector<BinaryOption>& optFns) {
  BinaryOptions opts;
  for (const auto& f : optFns) f(opts);
  // A matching extension answers without opening the file, so the path need not even exist.
  if (opts.checkExtensions && HasBinaryExtension(path)) return true;
  auto fd = opts.fs->Open(path);
  if (!fd) {
    return core::Fail(core::Error::WrapWithText(
        fd.error(), "binary matcher couldn't open file " + core::GoQuote(path) + ": " + fd.error().text()));
  }
  return IsBinaryReader(fd->get(), opts);
}

core::Result<bool> IsBinaryReader(int fd, const BinaryOptions& opts) {
  std::vector<char> buf;
  if (opts.bp) buf = opts.bp->Get();
  else buf.assign(opts.bufferSize, 0);
  // Returns the buffer on each way out, read errors included; without a pool it does nothing.
  struct GiveBack {
    BufferPool* bp;
    std::vector<char>& b;
    ~GiveBack() {
      if (bp) bp->Put(std::move(b));
    }
  } giveBack{opts.bp, buf};

  return IsBinaryProbe(fd, buf, opts);
}

core::Result<bool> IsBinaryProbe(int fd, std::span<char> buf, const BinaryOptions& opts, int64_t knownSize) {
  size_t want = buf.size();
  // A negative knownSize means unknown. With a 512-byte buffer and a known size of 100, only 100
  // bytes are asked for.
  if (knownSize >= 0 && static_cast<uint64_t>(knownSize) < want) want = static_cast<size_t>(knownSize);
  auto n = ReadFull(fd, buf.data(), want);
  if (!n)
    return core::Fail(core::Error::WrapWithText(n.error(), "binary matcher had error reading: " + n.error().text()));
  if (*n == 0) return false;
  bool goesOn = false;
  // The file can go on only if the probe filled the buffer: at 512 bytes, a known size of 512 ends
  // there and 513 goes on. With no known size one more byte is read, which advances the
  // descriptor; an error there counts as the end.
  if (*n == buf.size() && knownSize >= 0) {
    goesOn = static_cast<uint64_t>(knownSize) > *n;
  } else if (*n == buf.size()) {
    char more;
    auto m = ReadFull(fd, &more, 1);
    goesOn = m && *m == 1;
  }
  std::string_view probe(buf.data(), *n);
  if (probe.find('\0') != std::string_view::npos) return true;
  for (auto prefix : kMagicPrefixes)
    if (probe.size() >= prefix.size() && probe.substr(0, prefix.size()) == prefix) return true;
  if (opts.checkMIME && !IsTextMime(probe)) return true;
  return AnalyzeBinaryControlChars(probe, opts.controlCharThreshold, goesOn);
}

bool IsTextMime(std::string_view bytes) {
  std::string t = core::SniffContentType(bytes);
  return t.rfind("text/", 0) == 0 || t == "application/json";
}

bool AnalyzeBinaryControlChars(std::string_view bytes, double threshold, bool fileGoesOn) {
  if (fileGoesOn) {
    // A character the probe cut in two: its lead byte sits in the last three
    // bytes and announces more bytes than are left.
    size_t n = bytes.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
      unsigned char b = static_cast<unsigned char>(bytes[n - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      // With E2 82 left of a three-byte character, the lead is found at back = 2 and wants 3, so
      // both bytes are dropped. A complete character has want equal to back and stays; an invalid
      // lead gives 0 and is left for the decoder.
      size_t want = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
      if (want > back) bytes = bytes.substr(0, n - back);
      break;
    }
  }
  size_t total = 0, control = 0;
  for (size_t i = 0; i < bytes.size();) {
    auto d = unicode::DecodeUTF8(bytes, i);
    i += d.len;
    // One replacement character settles it whatever the threshold, which is why a character cut by
    // the probe is trimmed beforehand.
    if (d.cp == unicode::kReplacement) return true;
    ++total;
    if (unicode::IsOther(d.cp) && !unicode::IsWhiteSpace(d.cp)) ++control;
  }
  // Shares are of characters, not bytes, and must exceed the threshold: at 0.1, one in ten passes
  // as text and two in ten do not. The total check avoids dividing by zero when trimming left
  // nothing.
  return total > 0 && static_cast<double>(control) / static_cast<double>(total) > threshold;
}

}  // namespace quillmar::workspace
