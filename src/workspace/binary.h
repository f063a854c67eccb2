// Binary-file detection: file search never offers a file that looks binary.
// The test looks at the extension first, without opening the file, then at
// a probe of the first 4096 bytes: a NUL byte, a known leading byte
// sequence, the sniffed content type and the share of control characters.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "workspace/fs.h"

namespace quillmar::workspace {

// The twelve lower-case extensions answered binary without a look inside.
const std::vector<std::string>& BinaryExtensions();

// A pool of byte buffers of one size, safe for concurrent use. Idle buffers
// beyond a small number are released.
class BufferPool {
 public:
  explicit BufferPool(size_t size) : size_(size) {}
  // A buffer of size() bytes, all zero.
  std::vector<char> Get();
  // Gives a buffer back; one whose capacity is not exactly size() is dropped.
  void Put(std::vector<char> buf);
  size_t size() const { return size_; }
  size_t Idle();

 private:
  static constexpr size_t kMaxIdle = 64;
  size_t size_;
  std::mutex mu_;
  std::vector<std::vector<char>> idle_;
};

struct BinaryOptions {
  std::shared_ptr<const FS> fs = LocalFS();
  BufferPool* bp = nullptr;
  size_t bufferSize = 4096;
  double controlCharThreshold = 0.1;
  bool checkMIME = true;
  bool checkExtensions = true;
};
using BinaryOption = std::function<void(BinaryOptions&)>;
BinaryOption WithFS(std::shared_ptr<const FS> fs);
// The pool must outlive the calls made with it.
BinaryOption WithBufferPool(BufferPool* pool);

// Whether the file at path is binary. Fails when the file cannot be opened
// ("binary matcher couldn't open file %q: ...") or read.
core::Result<bool> IsBinaryFile(const std::string& path, const std::vector<BinaryOption>& opts = {});

// The probe tests on an open file.
core::Result<bool> IsBinaryReader(int fd, const BinaryOptions& opts);
// The same with the caller's probe buffer, whose size is the probe's; its
// content on entry does not matter. A regular file's size, when the caller
// has it, spares the read that would only find the end.
core::Result<bool> IsBinaryProbe(int fd, std::span<char> buf, const BinaryOptions& opts, int64_t knownSize = -1);
// Whether the lower-cased extension of the path's last element is one of
// BinaryExtensions().
bool HasBinaryExtension(std::string_view path);

// Whether the sniffed content type counts as text.
bool IsTextMime(std::string_view bytes);

// Whether the characters of the bytes look binary: any U+FFFD, or more than
// threshold of them in general category C and not white space. With
// fileGoesOn, an incomplete UTF-8 sequence in the last three bytes was cut
// by the probe and is left out.
bool AnalyzeBinaryControlChars(std::string_view bytes, double threshold, bool fileGoesOn = false);

}  // namespace quillmar::workspace
