// The protocol enumerations with display names. All are unsigned 32-bit
// numbers on the wire; a value outside the name table is kept as it is and
// printed as "TypeName(value)".
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/record.h"

namespace quillmar::lsp {

enum class TextDocumentSyncKind : uint32_t { None = 0, Full = 1, Incremental = 2 };
enum class MessageType : uint32_t { Error = 1, Warning = 2, Info = 3, Log = 4 };
enum class FileChangeType : uint32_t { Created = 1, Changed = 2, Deleted = 3 };
enum class DiagnosticSeverity : uint32_t { Error = 1, Warning = 2, Information = 3, Hint = 4 };
enum class DiagnosticTag : uint32_t { Unnecessary = 1 };

std::string Format(TextDocumentSyncKind v);
std::string Format(MessageType v);
std::string Format(FileChangeType v);
std::string Format(DiagnosticSeverity v);
std::string Format(DiagnosticTag v);

inline std::ostream& operator<<(std::ostream& os, TextDocumentSyncKind v) { return os << Format(v); }
inline std::ostream& operator<<(std::ostream& os, MessageType v) { return os << Format(v); }
inline std::ostream& operator<<(std::ostream& os, FileChangeType v) { return os << Format(v); }
inline std::ostream& operator<<(std::ostream& os, DiagnosticSeverity v) { return os << Format(v); }
inline std::ostream& operator<<(std::ostream& os, DiagnosticTag v) { return os << Format(v); }

// JSON form of the enumerations: the number, read like a uint32.
template <class E>
struct EnumCodec {
  static void Encode(E v, core::Json& out) { out = static_cast<uint32_t>(v); }
  static void Decode(const core::Json& in, E& v, core::DecodeContext& dc) {
    if (in.is_null()) return;
    uint32_t n = static_cast<uint32_t>(v);
    core::DecodeContext inner;
    core::Codec<uint32_t>::Decode(in, n, inner);
    if (inner.err()) return dc.TypeError(in, TypeName());
    v = static_cast<E>(n);
  }
  static bool Empty(E v) { return static_cast<uint32_t>(v) == 0; }
  static core::Json Schema(core::SchemaRegistry&) { return core::Json{{"type", "integer"}, {"minimum", 0}}; }
  // The wire name of the enumeration ("protocol.MessageType").
  static std::string TypeName() { return "protocol." + core::RecordComponentName(typeid(E)); }
};

}  // namespace quillmar::lsp

namespace quillmar::core {
template <>
struct Codec<lsp::TextDocumentSyncKind> : lsp::EnumCodec<lsp::TextDocumentSyncKind> {};
template <>
struct Codec<lsp::MessageType> : lsp::EnumCodec<lsp::MessageType> {};
template <>
struct Codec<lsp::FileChangeType> : lsp::EnumCodec<lsp::FileChangeType> {};
template <>
struct Codec<lsp::DiagnosticSeverity> : lsp::EnumCodec<lsp::DiagnosticSeverity> {};
template <>
struct Codec<lsp::DiagnosticTag> : lsp::EnumCodec<lsp::DiagnosticTag> {};
}  // namespace quillmar::core
