// Protocol positions: lines counted from 0, columns in UTF-16 code units.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/record.h"
#include "lsp/uri.h"

namespace quillmar::lsp {

struct Position {
  static constexpr const char* kTypeName = "protocol.Position";
  uint32_t line = 0;
  // UTF-16 code units from the start of the line.
  uint32_t character = 0;

  static auto Fields() {
    return std::make_tuple(core::Field("line", &Position::line), core::Field("character", &Position::character));
  }
  bool operator==(const Position&) const = default;
};

struct Range {
  static constexpr const char* kTypeName = "protocol.Range";
  Position start;
  Position end;

  static auto Fields() { return std::make_tuple(core::Field("start", &Range::start), core::Field("end", &Range::end)); }
  bool operator==(const Range&) const = default;
};

struct Location {
  static constexpr const char* kTypeName = "protocol.Location";
  DocumentURI uri;
  Range range;

  static auto Fields() {
    return std::make_tuple(core::Field("uri", &Location::uri), core::Field("range", &Location::range));
  }
  bool operator==(const Location&) const = default;
};

// "line:character", as stored (from 0).
std::string Format(const Position& p);
// "start-end", each in the position form.
std::string Format(const Range& r);

inline std::ostream& operator<<(std::ostream& os, const Position& p) { return os << Format(p); }
inline std::ostream& operator<<(std::ostream& os, const Range& r) { return os << Format(r); }

}  // namespace quillmar::lsp

QUILLMAR_EXTERN_RECORD(quillmar::lsp::Position);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::Range);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::Location);
