// How JSON-RPC messages are cut out of a byte stream and written to it. Two
// framings share one connection type:
//
//   - headers, as the Language Server Protocol frames messages: a header
//     block ("Content-Length: N" among "Name: value" lines, each ending in
//     CR LF, then an empty line) and a body of N bytes;
//   - lines: one JSON message per line, ending in LF (a CR before it is
//     dropped), blank lines skipped, each line bounded in size.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "rpc/stream.h"

namespace quillmar::rpc {

// The largest body a header may announce (32 bits).
inline constexpr uint64_t kMaxContentLength = 0xFFFFFFFFULL;

// The longest line the line framing accepts by default.
inline constexpr size_t kMaxLineBytes = 64 << 20;

// Cuts message bodies out of one stream.
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  // The next body. An error with empty text means a plain end of input
  // before any byte of a message; any other error is a framing failure.
  virtual core::Result<std::string> Next() = 0;
  // The same, as a view that stays valid until the next call: a reader that
  // holds the whole body in its buffer hands it out without a copy.
  virtual core::Result<std::string_view> NextView();

 protected:
  std::string held_;  // the body of the last NextView, when copied
};

// A framing: makes readers and frames outgoing bodies.
class Framing {
 public:
  virtual ~Framing() = default;
  virtual std::unique_ptr<MessageReader> NewReader(Stream& s) const = 0;
  // Appends body, framed, to out.
  virtual void Encode(std::string_view body, std::string& out) const = 0;
};

// How the line framing reads.
struct LineOptions {
  size_t maxLine = kMaxLineBytes;
  // Skip mode, for a peer that may print anything: a line longer than
  // maxLine is reported here and dropped (its bytes are never held) and
  // reading goes on. Unset, such a line is a framing failure.
  std::function<void()> onOverlong;
  // Shown every line read, without its line end, blank ones included (not
  // an over-long one), in order, on the reader, before it is decoded.
  std::function<void(std::string_view line)> observer;
};

// The header framing (the default of every connection).
std::shared_ptr<const Framing> HeaderFraming();
// The line framing; a line longer than maxLine bytes is a framing failure.
std::shared_ptr<const Framing> LineFraming(size_t maxLine = kMaxLineBytes);
std::shared_ptr<const Framing> LineFraming(LineOptions opts);

class FrameReader : public MessageReader {
 public:
  explicit FrameReader(Stream& s) : s_(s) {}
  core::Result<std::string> Next() override;
  core::Result<std::string_view> NextView() override;

 private:
  core::Result<bool> Fill();  // false at end of input
  // A header line, valid until the next read.
  core::Result<std::string_view> ReadLine();
  // Reads the header block: the length of the body.
  core::Result<uint64_t> ReadHeaders();
  // Appends length bytes of body to into as they arrive.
  core::Status ReadBody(uint64_t length, std::string& into);

  Stream& s_;
  std::string buf_;
  size_t pos_ = 0;
};

// A body with its header.
std::string EncodeFrame(std::string_view body);

class LineReader : public MessageReader {
 public:
  LineReader(Stream& s, size_t maxLine) : s_(s) { opts_.maxLine = maxLine; }
  LineReader(Stream& s, LineOptions opts) : s_(s), opts_(std::move(opts)) {}
  core::Result<std::string> Next() override;
  core::Result<std::string_view> NextView() override;

 private:
  // An over-long line: a failure, or in skip mode reported and skipped.
  core::Status Overlong() const;

  Stream& s_;
  LineOptions opts_;
  std::string buf_;
  size_t pos_ = 0;         // start of the line being read
  size_t scan_ = 0;        // bytes from pos_ on known to hold no LF
  bool skipping_ = false;  // dropping the rest of an over-long line
};

}  // namespace quillmar::rpc
