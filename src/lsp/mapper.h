// Mapper turns protocol positions (line, UTF-16 column) into byte offsets of
// one document's UTF-8 text.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "lsp/position.h"
#include "lsp/uri.h"

namespace quillmar::lsp {

class Mapper {
 public:
  Mapper(DocumentURI uri, std::string content) : uri_(std::move(uri)), content_(std::move(content)) {}
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  const DocumentURI& uri() const { return uri_; }
  const std::string& content() const { return content_; }

  // The byte offset of p. Errors: "line number %d out of range 0-%d",
  // "column is beyond end of file", "column is beyond end of line",
  // "buffer contains invalid UTF-8 text". A column between the two units of a
  // character above U+FFFF gives the offset of that character.
  core::Result<size_t> PositionOffset(const Position& p) const;
  // The offsets of start and end (start converted first); they are not
  // compared with each other.
  core::Result<std::pair<size_t, size_t>> RangeOffsets(const Range& r) const;

 private:
  // Offsets at which lines start: 0, then one past every newline byte. Built
  // once, on the first conversion, by whichever caller comes first.
  const std::vector<size_t>& Lines() const;

  DocumentURI uri_;
  std::string content_;
  mutable std::once_flag once_;
  mutable std::vector<size_t> lines_;
};

}  // namespace quillmar::lsp
