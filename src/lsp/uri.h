// Document URIs. A DocumentURI is empty or a "file" URI in one canonical form
// (path percent-escaped, a Windows drive letter lower-cased), enforced
// whenever one is read from JSON, so that one file spelled in different ways
// by the app ends up under one text.
//
// The protocol records keep the type names of the wire texts of decoding
// failures ("*protocol.DidOpenTextDocumentParams", "of type
// protocol.DocumentURI", "*lsptypes.CreateFilesParams") through their
// kTypeName, whatever namespace holds them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace quillmar::lsp {

class DocumentURI {
 public:
  static constexpr const char* kTypeName = "protocol.DocumentURI";

  DocumentURI() = default;
  // Takes text as it is, without checking or canonicalising it.
  explicit DocumentURI(std::string text) : text_(std::move(text)) {}

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

  // The file path the URI names (empty for the empty URI). A drive letter is
  // lower-cased and loses its leading slash (c:/x); a URI with a host gives a
  // UNC path (\\host\share\x). Fails with the URL parser's error, or with
  // "only file URIs are supported, got %q from %q" for another scheme.
  core::Result<std::string> TryPath() const;
  // TryPath, raising a fault (core::ErrorPanic) for a URI it cannot convert;
  // the request guard answers the request that met it with the error.
  std::string Path() const;

  // Reading hook of the JSON decoder: the value becomes ParseDocumentURI of
  // text (empty on failure) and the failure, if any, is returned.
  core::Status UnmarshalText(std::string_view text);

  // JSON hooks: a plain string; reading canonicalises or fails the read.
  void ToJson(core::Json& out) const { out = text_; }
  void FromJson(const core::Json& in, core::DecodeContext& dc);
  bool IsEmpty() const { return text_.empty(); }
  static core::Json JsonSchema(core::SchemaRegistry&) { return core::Json{{"type", "string"}}; }

  auto operator<=>(const DocumentURI&) const = default;
  bool operator==(const DocumentURI&) const = default;

 private:
  std::string text_;
};

// The canonical DocumentURI of text: "" gives the empty URI; text must begin
// with "file://" ("DocumentURI scheme is not 'file': %s" otherwise); the rest
// is percent-decoded (a missing third slash is supplied), a drive letter is
// lower-cased and the path is escaped again.
core::Result<DocumentURI> ParseDocumentURI(std::string_view text);

// The DocumentURI of a file path: a drive path (C:/x) becomes /c:/x, any other
// path is made absolute against the working directory and cleaned. Never fails.
DocumentURI URIFromPath(std::string_view path);

}  // namespace quillmar::lsp

template <>
struct std::hash<quillmar::lsp::DocumentURI> {
  size_t operator()(const quillmar::lsp::DocumentURI& u) const noexcept { return std::hash<std::string>{}(u.str()); }
};
