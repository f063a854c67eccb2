// Records of the requests the helper sends the editor: symbol lookup and
// diagnostics, with the records of their answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::lsp {

// The names on the wire are the strings in Fields(), separate from the C++ member names, so
// renaming a member alone leaves the message unchanged while editing a string changes what the
// editor sees.
struct SearchSymbolDefinitionsParams {
  static constexpr const char* kTypeName = "methods.SearchSymbolDefinitionsParams";
  std::string symbol;
  std::optional<std::string> type;  // always written, null when absent
  static auto Fields() {
    return std::make_tuple(core::Field("symbol", &SearchSymbolDefinitionsParams::symbol),
                           core::Field("type", &SearchSymbolDefinitionsParams::type));
  }
};

// A member takes part in the JSON form through its entry in Fields(), so a new one must be added
// in both places.
struct SymbolDefinition {
  static constexpr const char* kTypeName = "methods.SymbolDefinition";
  std::string name, type, path;
  bool async = false;
  std::string receiver, signature, comment, body;
  // Unsigned and zeroed by default, so a record built without positions holds 0 rather than
  // indeterminate values.
  uint32_t startLine = 0, endLine = 0, startCol = 0, endCol = 0, startOffset = 0, endOffset = 0;
  bool isTest = false;
  static auto Fields() {
    using S = SymbolDefinition;
    // The entries follow the order of declaration, which makes it easy to check that none is left
    // out.
    return std::make_tuple(core::Field("name", &S::name), core::Field("type", &S::type), core::Field("path", &S::path),
                           core::Field("async", &S::async), core::Field("receiver", &S::receiver),
                           core::Field("signature", &S::signature), core::Field("comment", &S::comment),
                           core::Field("body", &S::body), core::Field("startLine", &S::startLine),
                           core::Field("endLine", &S::endLine), core::Field("startCol", &S::startCol),
                           core::Field("endCol", &S::endCol), core::Field("startOffset", &S::startOffset),
                           core::Field("endOffset", &S::endOffset), core::Field("isTest", &S::isTest));
  }
};

struct SearchSymbolDefinitionsOutput {
  static constexpr const char* kTypeName = "methods.SearchSymbolDefinitionsOutput";
  std::vector<SymbolDefinition> defs;
  static auto Fields() { return std::make_tuple(core::Field("defs", &SearchSymbolDefinitionsOutput::defs)); }
};

// The two numbers differ when zero: severity is written as 0, while waitMs is left out.
struct GetDiagnosticsParams {
  static constexpr const char* kTypeName = "methods.GetDiagnosticsParams";
  std::string uri;
  int severity = 0;
  int32_t waitMs = 0;
  static auto Fields() {
    // OmitEmpty applies to waitMs alone. With severity 0 and waitMs 0 the request carries uri and
    // severity; with waitMs 500 it carries the wait too.
    return std::make_tuple(core::Field("uri", &GetDiagnosticsParams::uri),
                           core::Field("severity", &GetDiagnosticsParams::severity),
                           core::Field("waitMs", &GetDiagnosticsParams::waitMs).OmitEmpty());
  }
};

struct GetDiagnosticsOutput {
  static constexpr const char* kTypeName = "methods.GetDiagnosticsOutput";
  // Kept as raw JSON, so this record imposes no shape on a diagnostic and a reader must check for
  // the members it needs.
  std::vector<core::Json> diagnostics;
  static auto Fields() { return std::make_tuple(core::Field("diagnostics", &GetDiagnosticsOutput::diagnostics)); }
};

}  // namespace quillmar::lsp

// These lines stand outside the namespace, after the structs are complete, hence the full names.
// There is one for each record above.
QUILLMAR_EXTERN_RECORD(quillmar::lsp::SearchSymbolDefinitionsParams);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::SymbolDefinition);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::SearchSymbolDefinitionsOutput);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::GetDiagnosticsParams);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::GetDiagnosticsOutput);
