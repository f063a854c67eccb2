// Language Server Protocol base framing: a header block ("Content-Length:
// N" among "Name: value" lines, each ending in CR LF, then an empty line)
// and a body of N bytes.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "rpc/stream.h"

namespace quillmar::rpc {

// The largest body a header may announce (32 bits).
inline constexpr uint64_t kMaxContentLength = 0xFFFFFFFFULL;

class FrameReader {
 public:
  explicit FrameReader(Stream& s) : s_(s) {}
  // The next body. An error with empty text means a plain end of input
  // before any byte of a message; any other error is a framing failure.
  core::Result<std::string> Next();

 private:
  core::Result<bool> Fill();  // false at end of input
  core::Result<std::string> ReadLine();

  Stream& s_;
  std::string buf_;
  size_t pos_ = 0;
};

// A body with its header.
std::string EncodeFrame(std::string_view body);

}  // namespace quillmar::rpc
