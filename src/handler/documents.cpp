// The documents the editor has open and the workspace's files: the three
// text-synchronisation notifications keep the overlay of open documents
// current, the workspace-folder notification keeps the folder list, and the
// file notifications tell file search that its index is stale.
#include "handler/registry.h"
#include "lsp/mapper.h"

namespace quillmar::handler {

using core::Error;
using core::Json;
using core::Result;

namespace {

Error NullParams() { return ParamsError("params must be an object, not null"); }

// "<internal error>: <what>", wrapping the internal error.
Error Internal(const std::string& what) {
  // The internal error is wrapped as well as quoted, so it can still be found in the chain behind
  // the longer text.
  return Error::WrapWithText(lsp::ErrInternal(), lsp::ErrInternal().text() + ": " + what);
}

// "<prefix>: <cause>: <internal error>", wrapping both.
Error InternalWithCause(const std::string& prefix, const Error& cause) {
  return Error::WrapWithText(Error::Join({cause, lsp::ErrInternal()}),
                             prefix + ": " + cause.text() + ": " + lsp::ErrInternal().text());
}

// The document's text after the changes, each range taken against the text
// the changes before it produced.
Result<std::string> ChangedText(const core::Context& ctx, lsp::OverlayFS& fs, const protocol::DocumentURI& uri,
                                const std::vector<protocol::TextDocumentContentChangePartial>& changes) {
  // An empty list is an error, not a change that leaves the text as it was.
  if (changes.empty()) return core::Fail(Internal("no content changes provided"));
  // A lone change without a range carries the whole new text, so the old text is neither read nor
  // needed.
  if (changes.size() == 1 && !changes[0].range) return changes[0].text;
  // With several changes each must have a range. This is checked before anything is read, so a
  // mixed list is refused whole and never half applied.
  for (const auto& c : changes) {
    if (!c.range) return core::Fail(Internal("a change without a range among several changes"));
  }

  auto fh = fs.ReadFile(ctx, uri);
  if (!fh) return core::Fail(fh.error());
  auto content = (*fh)->Content();
  if (!content) return core::Fail(Internal("file not found (" + content.error().text() + ")"));

  std::string text(*content);
  for (const auto& c : changes) {
    // The mapper is rebuilt for each change because line and column positions count against the
    // text as it stands by then. Take "abc": a first change inserting "X" at 0:0 gives "Xabc", so
    // a second change with the range 0:1 to 0:2 replaces "a", not "b".
    protocol::Mapper m(uri, std::move(text));
    auto offsets = m.RangeOffsets(*c.range);
    if (!offsets) return core::Fail(InternalWithCause("failed to get range offsets", offsets.error()));
    auto next = lsp::Apply(m.content(), {lsp::Edit{offsets->first, offsets->second, c.text}});
    if (!next) return core::Fail(InternalWithCause("failed to apply change", next.error()));
    // The text was moved into the mapper above, so it must be set again here before the next pass
    // or the return reads it.
    text = std::move(*next);
  }
  return text;
}

// Releases a document lock when it goes out of scope.
struct DocUnlock {
  // Must hold a callable: invoking an empty std::function throws, and a throw out of the
  // destructor ends the process.
  std::function<void()> release;
  ~DocUnlock() { release(); }
};

}  // namespace

// Two locks in turn: mx_ guards only the map lookup and is let go before the document's own mutex
// is awaited, so a wait on one document does not hold up users of mx_. The caller owns the
// document's lock until it calls the returned function, which it must do exactly once.
std::function<void()> QuillmarHandler::lockDoc(const std::string& uri) {
  std::mutex* m;
  {
    std::lock_guard lk(mx_);
    m = &docLocks_[uri];  // map nodes stay put, and entries are never removed
  }
  m->lock();
  return [m] { m->unlock(); };
}

Result<std::string> QuillmarHandler::uriToPath(const std::string& uri) {
  if (uri.size() > 6 && uri.rfind("file://", 0) == 0) return protocol::DocumentURI(uri).TryPath();
  return uri;
}

Result<std::string> QuillmarHandler::ReadFile(const core::Context& ctx, const protocol::DocumentURI& uri) {
  auto fh = cachedFS_->ReadFile(ctx, uri);
  if (!fh) return core::Fail(fh.error());
  // Getting a handle does not mean the content is readable, so its error is checked separately.
  // The result is an owned copy that does not depend on the handle.
  auto content = (*fh)->Content();
  if (!content) return core::Fail(content.error());
  return std::string(*content);
}

Result<Json> QuillmarHandler::TextDocumentDidOpen(const core::Context& ctx,
                                                  const protocol::DidOpenTextDocumentParams* params, rpc::Request&) {
  if (!params) return core::Fail(NullParams());
  const auto& item = params->textDocument;
  if (fileSearch_) fileSearch_->DidOpen(item.uri);
  lsp::Modification m{item.uri, lsp::Action::Open, false, item.version, item.text, item.languageId};
  if (auto s = cachedFS_->ApplyModifications(ctx, {std::move(m)}); !s) return core::Fail(s.error());
  return Json(nullptr);
}

Result<Json> QuillmarHandler::TextDocumentDidChange(const core::Context& ctx,
                                                    const protocol::DidChangeTextDocumentParams* params, rpc::Request&) {
  if (!params) return core::Fail(NullParams());
  const auto& uri = params->textDocument.uri;
  // The read, the computation and the store are one step per document.
  DocUnlock unlock{lockDoc(uri.str())};

  auto text = ChangedText(ctx, *cachedFS_, uri, params->contentChanges);
  if (!text) return core::Fail(text.error());

  // The document must be readable (as ReadFile of the handler reads it); its
  // text is not needed.
  auto fh = cachedFS_->ReadFile(ctx, uri);
  if (!fh) return core::Fail(fh.error());
  if (auto c = (*fh)->Content(); !c) return core::Fail(c.error());

  // The overlay is handed the complete new text, not the edits. A change notification carries no
  // language id, hence the empty string.
  lsp::Modification m{uri, lsp::Action::Change, false, params->textDocument.version, std::move(*text), ""};
  if (auto s = cachedFS_->ApplyModifications(ctx, {std::move(m)}); !s) return core::Fail(s.error());
  return Json(nullptr);
}

Result<Json> QuillmarHandler::TextDocumentDidClose(const core::Context& ctx,
                                                   const protocol::DidCloseTextDocumentParams* params, rpc::Request&) {
  if (!params) return core::Fail(NullParams());
  const auto& uri = params->textDocument.uri;
  if (fileSearch_) fileSearch_->DidClose(uri);
  lsp::Modification m;
  m.URI = uri;
  m.action = lsp::Action::Close;
  if (auto s = cachedFS_->ApplyModifications(ctx, {std::move(m)}); !s) return core::Fail(s.error());
  return Json(nullptr);
}

Result<Json> QuillmarHandler::WorkspaceDidChangeWorkspaceFolders(const core::Context&,
                                                                 const protocol::DidChangeWorkspaceFoldersParams* params,
                                                                 rpc::Request&) {
  // Null params are accepted here: the folder list stays as it is, but the search index is still
  // dropped.
  if (params) {
    // Held from reading the current list until the new one is set, so that two notifications
    // cannot overwrite each other's changes.
    std::lock_guard lk(mx_);
    std::set<std::string> removed;
    for (const auto& f : params->event.removed) removed.insert(f.uri);
    auto next = std::make_shared<WorkspaceFolders>();
    // Folders are matched by URI alone; the name plays no part. Kept folders hold their order and
    // added ones follow: A, B with A removed and C added becomes B, C.
    for (const auto& f : *workspaceFolders_) {
      if (!removed.count(f.uri)) next->push_back(f);
    }
    for (const auto& f : params->event.added) next->push_back(f);
    SetWorkspaceFoldersLocked(std::move(next));
  }
  if (fileSearch_) fileSearch_->Invalidate();
  return Json(nullptr);
}

Result<Json> QuillmarHandler::WorkspaceDidChangeWatchedFiles(const core::Context&,
                                                             const protocol::DidChangeWatchedFilesParams*,
                                                             rpc::Request&) {
  // The params are not read: whichever file changed, the whole index counts as stale.
  if (fileSearch_) fileSearch_->Invalidate();
  return Json(nullptr);
}

Result<Json> QuillmarHandler::WorkspaceWillDeleteFiles(const core::Context&, const lsptypes::DeleteFilesParams* params,
                                                       rpc::Request&) {
  // Nothing has been deleted yet, so the index stays valid until the did-delete notification. The
  // null reply means that no workspace edit is asked for.
  if (!params) return core::Fail(NullParams());
  return Json(nullptr);
}

// The params are never looked at, so null is accepted, unlike in the create and rename
// notifications.
Result<Json> QuillmarHandler::WorkspaceDidDeleteFiles(const core::Context&, const lsptypes::DeleteFilesParams*,
                                                      rpc::Request&) {
  // Open documents keep their overlays: the editor still holds their text.
  if (fileSearch_) fileSearch_->Invalidate();
  return Json(nullptr);
}

Result<Json> QuillmarHandler::WorkspaceDidCreateFiles(const core::Context&, const lsptypes::CreateFilesParams* params,
                                                      rpc::Request&) {
  if (!params) return core::Fail(NullParams());
  if (fileSearch_) fileSearch_->Invalidate();
  return Json(nullptr);
}

Result<Json> QuillmarHandler::WorkspaceDidRenameFiles(const core::Context&, const lsptypes::RenameFilesParams* params,
                                                      rpc::Request&) {
  if (!params) return core::Fail(NullParams());
  // Only the index is told. In the protocol an open document that is renamed arrives as a close of
  // the old URI and an open of the new one, which move the overlay.
  if (fileSearch_) fileSearch_->Invalidate();
  return Json(nullptr);
}

}  // namespace quillmar::handler
