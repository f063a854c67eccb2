#include "rpc/framing.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/gofmt.h"

namespace quillmar::rpc {

using core::Error;
using core::Fail;

namespace {
constexpr size_t kChunk = 64 * 1024;
// A body's storage taken before its bytes arrive, at most; past it the body
// grows as they come.
constexpr size_t kReserveAtOnce = 64 << 20;
// The most one read of a body asks for.
constexpr size_t kBodyRead = 1 << 20;
QUILLMAR_SENTINEL(ErrEOF, "EOF")
QUILLMAR_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

core::Result<bool> FrameReader::Fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kChunk) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Read into a chunk of the reading thread's own and appended: growing the
  // buffer by a whole chunk to read into it would clear the chunk first, at
  // every read however little arrives.
  thread_local std::unique_ptr<char[]> chunk;
  if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  auto n = s_.Read(chunk.get(), kChunk);
  if (!n) return Fail(n.error());
  buf_.append(chunk.get(), *n);
  return *n > 0;
}

core::Result<std::string_view> MessageReader::NextView() {
  auto body = Next();
  if (!body) return Fail(body.error());
  held_ = std::move(*body);
  return std::string_view(held_);
}

core::Result<std::string_view> FrameReader::ReadLine() {
  // A header line ends in "\r\n"; a bare "\n" before the "\r" is a failure.
  for (;;) {
    auto it = std::find(buf_.begin() + static_cast<long>(pos_), buf_.end(), '\r');
    if (it != buf_.end() && it + 1 != buf_.end()) {
      size_t cr = static_cast<size_t>(it - buf_.begin());
      std::string_view line(buf_.data() + pos_, cr - pos_);
      if (buf_[cr + 1] != '\n') return Fail(R"(jsonrpc2: line endings must be \r\n)");
      if (line.find('\n') != std::string_view::npos) return Fail(R"(jsonrpc2: line endings must be \r\n)");
      pos_ = cr + 2;
      return line;
    }
    // Guard against an endless header line.
    if (buf_.size() - pos_ > 64 * 1024) return Fail("jsonrpc2: header line too long");
    if (buf_.find('\n', pos_) != std::string::npos && it == buf_.end())
      return Fail(R"(jsonrpc2: line endings must be \r\n)");
    auto more = Fill();
    if (!more) return Fail(more.error());
    if (!*more) return Fail(buf_.size() == pos_ ? ErrEOF() : ErrUnexpectedEOF());
  }
}

core::Result<uint64_t> FrameReader::ReadHeaders() {
  uint64_t length = 0;
  bool sawHeader = false;
  for (bool first = true;; first = false) {
    auto line = ReadLine();
    if (!line) {
      if (line.error().Is(ErrEOF())) return Fail(first ? Error() : ErrUnexpectedEOF());  // plain end of input
      return Fail(line.error());
    }
    if (line->empty()) break;
    auto colon = line->find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : line->substr(0, colon);
    bool tokenOK =
        !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f && c != ':'; });
    if (colon == std::string_view::npos || !tokenOK)
      return Fail("jsonrpc2: malformed header line " + std::string(line->substr(0, 64)));
    if (strncasecmp(name.data(), "Content-Length", name.size()) == 0 && name.size() == 14) {
      std::string_view v = Trim(line->substr(colon + 1));
      if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Fail("strconv.ParseUint: parsing " + core::GoQuote(std::string(v)) + ": invalid syntax");
      uint64_t n = 0;
      if (v.size() <= 10) std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.size() > 10 || n > kMaxContentLength)
        return Fail("strconv.ParseUint: parsing " + core::GoQuote(std::string(v)) + ": value out of range");
      length = n;
      sawHeader = true;
    }
  }
  if (!sawHeader || length == 0) return Fail("jsonrpc2: no Content-Length header found");
  return length;
}

core::Status FrameReader::ReadBody(uint64_t length, std::string& into) {
  // The body gets its whole size at once (up to kReserveAtOnce: a header
  // alone cannot make the reader take more than that before the bytes
  // arrive), and what the buffer does not already hold is read straight into
  // it, in large reads, without passing through the buffer.
  into.reserve(static_cast<size_t>(std::min<uint64_t>(length, into.size() + kReserveAtOnce)));
  size_t buffered = static_cast<size_t>(std::min<uint64_t>(length - into.size(), buf_.size() - pos_));
  into.append(buf_, pos_, buffered);
  pos_ += buffered;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  // A read asks for as much as the last one filled, twice over, so that the
  // bytes set aside for it (and cleared) stay near what arrives.
  size_t readSize = kChunk;
  while (into.size() < length) {
    const size_t have = into.size();
    if (length - have < kChunk) {
      // A short rest goes through the buffer: the read that brings it may
      // bring the next messages too.
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(ErrUnexpectedEOF());
      size_t take = static_cast<size_t>(std::min<uint64_t>(length - have, buf_.size() - pos_));
      into.append(buf_, pos_, take);
      pos_ += take;
      continue;
    }
    if (have == into.capacity()) into.reserve(static_cast<size_t>(std::min<uint64_t>(length, 2 * have)));
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - have, readSize));
    into.resize(have + want);
    auto n = s_.Read(into.data() + have, want);
    into.resize(have + (n ? *n : 0));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrUnexpectedEOF());
    if (*n == want) readSize = std::min(2 * readSize, kBodyRead);
  }
  return {};
}

core::Result<std::string> FrameReader::Next() {
  auto length = ReadHeaders();
  if (!length) return Fail(length.error());
  std::string body;
  if (auto st = ReadBody(*length, body); !st) return Fail(st.error());
  return body;
}

core::Result<std::string_view> FrameReader::NextView() {
  // The previous body is done with: a large one leaves no buffer behind.
  held_.clear();
  if (held_.capacity() > kChunk) std::string().swap(held_);
  auto length = ReadHeaders();
  if (!length) return Fail(length.error());
  if (buf_.size() - pos_ >= *length) {
    // The whole body is already read: it is decoded where it lies.
    std::string_view body(buf_.data() + pos_, *length);
    pos_ += *length;
    return body;
  }
  if (auto st = ReadBody(*length, held_); !st) return Fail(st.error());
  return std::string_view(held_);
}

namespace {

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

class Headers : public Framing {
 public:
  std::unique_ptr<MessageReader> NewReader(Stream& s) const override { return std::make_unique<FrameReader>(s); }
  void Encode(std::string_view body, std::string& out) const override {
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
  }
};

class Lines : public Framing {
 public:
  explicit Lines(LineOptions opts) : opts_(std::move(opts)) {}
  std::unique_ptr<MessageReader> NewReader(Stream& s) const override { return std::make_unique<LineReader>(s, opts_); }
  // An encoded JSON text holds no raw line feed (control characters in
  // strings are escaped), so the body is one line as it is.
  void Encode(std::string_view body, std::string& out) const override {
    out += body;
    out += '\n';
  }

 private:
  LineOptions opts_;
};

}  // namespace

std::shared_ptr<const Framing> HeaderFraming() {
  static const auto f = std::make_shared<const Headers>();
  return f;
}

std::shared_ptr<const Framing> LineFraming(size_t maxLine) {
  LineOptions opts;
  opts.maxLine = maxLine;
  return LineFraming(std::move(opts));
}

std::shared_ptr<const Framing> LineFraming(LineOptions opts) { return std::make_shared<const Lines>(std::move(opts)); }

core::Status LineReader::Overlong() const {
  if (!opts_.onOverlong) return Fail("jsonrpc2: line longer than " + std::to_string(opts_.maxLine) + " bytes");
  opts_.onOverlong();
  return {};
}

core::Result<std::string> LineReader::Next() {
  auto line = NextView();
  if (!line) return Fail(line.error());
  return std::string(*line);
}

core::Result<std::string_view> LineReader::NextView() {
  // The line comes out of the read buffer itself; only a last line without
  // its LF is held apart.
  held_.clear();
  if (held_.capacity() > kChunk) std::string().swap(held_);
  const size_t maxLine = opts_.maxLine;
  for (;;) {
    size_t nl = buf_.find('\n', pos_ + scan_);
    if (nl != std::string::npos) {
      std::string_view line(buf_.data() + pos_, nl - pos_);
      pos_ = nl + 1;
      scan_ = 0;
      if (skipping_) {
        // The end of an over-long line: what follows is read again.
        skipping_ = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > maxLine) {
        if (auto s = Overlong(); !s) return Fail(s.error());
        continue;
      }
      if (opts_.observer) opts_.observer(line);
      if (!Blank(line)) return line;
      continue;
    }
    scan_ = buf_.size() - pos_;
    if (skipping_) {
      // Nothing of an over-long line is kept.
      pos_ = buf_.size();
      scan_ = 0;
    } else if (scan_ > maxLine + 1) {
      // Never hold more than one line's bound (and its CR LF) of a line.
      if (auto s = Overlong(); !s) return Fail(s.error());
      skipping_ = true;
      std::string().swap(buf_);
      pos_ = scan_ = 0;
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    // A long line read earlier leaves no large buffer behind.
    if (buf_.capacity() > 2 * kChunk && buf_.size() < buf_.capacity() / 4) buf_.shrink_to_fit();
    size_t old = buf_.size();
    size_t want = skipping_ ? kChunk : std::min(kChunk, maxLine + 2 - scan_);
    buf_.resize(old + want);
    auto n = s_.Read(buf_.data() + old, want);
    buf_.resize(old + (n ? *n : 0));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      // The last line may lack its LF.
      std::string rest = skipping_ ? std::string() : buf_.substr(pos_);
      buf_.clear();
      pos_ = scan_ = 0;
      skipping_ = false;
      if (!rest.empty() && rest.back() == '\r') rest.pop_back();
      if (rest.size() > maxLine) {
        if (auto s = Overlong(); !s) return Fail(s.error());
        return Fail(Error());
      }
      if (!rest.empty() && opts_.observer) opts_.observer(rest);
      if (Blank(rest)) return Fail(Error());
      held_ = std::move(rest);
      return std::string_view(held_);
    }
  }
}

std::string EncodeFrame(std::string_view body) {
  std::string out = "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace quillmar::rpc
