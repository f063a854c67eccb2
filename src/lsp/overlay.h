// The overlay of open documents: the text the editor holds for every document
// it has open, unsaved edits included, laid over the file cache. Reads give
// the editor's text of an open document, else the file on disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "lsp/filecache.h"
#include "lsp/uri.h"

namespace quillmar::lsp {

// The JSON-RPC internal error (-32603 "JSON RPC internal error"). Failures
// of text changes wrap it, so a client that sent the change as a request is
// answered with this error object alone.
const core::Error& ErrInternal();

// What a modification does to the overlay. Only Open, Change and Close are
// ever produced.
enum class Action : int { Unknown = 0, Open = 1, Change = 2, Close = 3, Save = 4, Create = 5, Delete = 6 };
// "Open", "Change", ...; "Unknown" for any other value.
std::string ToString(Action a);

// The kind of a document, from its language identifier at open.
enum class Kind : int { Unknown = 0, Go = 1, GoMod = 2, GoSum = 3, Tmpl = 4, GoWork = 5 };
// "go", "go.mod", "go.sum", "tmpl", "go.work"; any other value prints as
// "internal error: unknown file kind %d".
std::string ToString(Kind k);
// "go", "go.mod", "go.sum", "tmpl" or "gotmpl", "go.work"; Unknown otherwise.
Kind KindForLanguage(std::string_view languageId);

// One instruction to the overlay.
struct Modification {
  DocumentURI URI;
  Action action = Action::Unknown;
  bool OnDisk = false;
  int32_t Version = 0;
  std::string Text;
  std::string LanguageID;
};

// A file's metadata on disk (following symbolic links).
struct FileInfo {
  uint64_t size = 0;
  uint32_t mode = 0;
  ModTime modTime{};
};

// One open document. Its content never fails.
class Overlay final : public FileHandle {
 public:
  DocumentURI uri;
  std::string content;
  Hash hash;
  int32_t version = 0;
  Kind kind = Kind::Unknown;
  std::optional<FileInfo> fileInfo;  // absent when the path could not be examined
  bool saved = false;                // the disk held exactly this content

  const DocumentURI& URI() const override { return uri; }
  FileIdentity Identity() const override { return {uri, hash}; }
  core::Result<std::string_view> Content() const override { return std::string_view(content); }
};

// The overlay file system: one per process.
class OverlayFS final : public FileSource {
 public:
  explicit OverlayFS(std::shared_ptr<Cache> delegate) : delegate_(std::move(delegate)) {}

  // The open document's overlay, else the delegate's read.
  core::Result<FileHandlePtr> ReadFile(const core::Context& ctx, const DocumentURI& uri) override;

  // Applies the modifications in order under the overlay lock. A change or
  // close of a document that is not open fails with
  // "updateOverlays: modifying unopened overlay %v"; the modifications
  // before it stay applied.
  core::Status ApplyModifications(const core::Context& ctx, const std::vector<Modification>& mods);

  // The overlay of uri, if the document is open.
  std::shared_ptr<const Overlay> Get(const DocumentURI& uri);

  Cache& delegate() { return *delegate_; }

 private:
  std::shared_ptr<Cache> delegate_;
  std::mutex mu_;  // held through each whole update
  std::map<DocumentURI, std::shared_ptr<const Overlay>> overlays_;
};

// One replacement of the bytes [Start, End) of a text by New.
struct Edit {
  size_t Start = 0;
  size_t End = 0;
  std::string New;
  // "{Start:%d,End:%d,New:%q}"
  std::string String() const;
  bool operator==(const Edit&) const = default;
};

// The text with the edits applied. Edits out of order are applied in order
// of Start (then End). Fails with "diff has out-of-bounds edits" or
// "diff has overlapping edits".
core::Result<std::string> Apply(std::string_view text, const std::vector<Edit>& edits);

}  // namespace quillmar::lsp
