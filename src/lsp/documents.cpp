/*
 * Turns the editor's open, change and close notifications into modifications of one overlay, which
 * later reads and changes then start from. A change holds its document's lock while its edits are
 * folded into the current text and the result is stored with the editor's version number. File
 * search, when there is one, hears of an open or close before the overlay is modified, and of a
 * folder change after the list is updated.
 */
#include "lsp/documents.h"

#include <set>

#include "lsp/mapper.h"

namespace quillmar::lsp {

using core::Error;
using core::Result;

namespace {

// "<internal error>: <what>", wrapping the internal error.
Error Internal(const std::string& what) {
  return Error::WrapWithText(ErrInternal(), ErrInternal().text() + ": " + what);
}

// "<prefix>: <cause>: <internal error>", wrapping both.
Error InternalWithCause(const std::string& prefix, const Error& cause) {
  return Error::WrapWithText(Error::Join({cause, ErrInternal()}),
                             prefix + ": " + cause.text() + ": " + ErrInternal().text());
}

// The document's text after the changes, each range taken against the text
// the changes before it produced.
Result<std::string> ChangedText(const core::Context& ctx, OverlayFS& fs, const lsp::DocumentURI& uri,
                                const std::vector<lsp::TextDocumentContentChangePartial>& changes) {
  if (changes.empty()) return core::Fail(Internal("no content changes provided"));
  // A lone change without a range is the whole new text, so nothing is read to compute it.
  if (changes.size() == 1 && !changes[0].range) return changes[0].text;
  for (const auto& c : changes) {
    // Checked before reading, so a mixed list is refused whole and the loop below can dereference
    // every range.
    if (!c.range) return core::Fail(Internal("a change without a range among several changes"));
  }

  auto fh = fs.ReadFile(ctx, uri);
  if (!fh) return core::Fail(fh.error());
  auto content = (*fh)->Content();
  if (!content) return core::Fail(Internal("file not found (" + content.error().text() + ")"));

  // A copy, since the view belongs to the handle and the text is rewritten below.
  std::string text(*content);
  for (const auto& c : changes) {
    // A new mapper per change, because positions count in the text as it now stands. With "abc",
    // inserting "X" at 0:0 gives "Xabc", and a second change deleting 0:0 to 0:1 then removes that
    // "X". The move empties text until the end of the round refills it.
    lsp::Mapper m(uri, std::move(text));
    auto offsets = m.RangeOffsets(*c.range);
    if (!offsets) return core::Fail(InternalWithCause("failed to get range offsets", offsets.error()));
    auto next = Apply(m.content(), {Edit{offsets->first, offsets->second, c.text}});
    if (!next) return core::Fail(InternalWithCause("failed to apply change", next.error()));
    text = std::move(*next);
  }
  return text;
}

// Releases a document lock when it goes out of scope.
struct DocUnlock {
  // Must hold a callable, as the destructor calls it unconditionally. A copy of the guard would
  // unlock twice.
  std::function<void()> release;
  ~DocUnlock() { release(); }
};

}  // namespace

DocumentServer::DocumentServer(std::shared_ptr<WorkspaceFolderList> folders,
                               std::shared_ptr<FileSearchHooks> fileSearch)
    : folders_(std::move(folders)), fileSearch_(std::move(fileSearch)) {}

// The map's mutex is held just for the lookup, so waiting for one busy document does not hold up
// others. The function returned must run exactly once, on the thread that took the lock and while
// the server lives. The mutex is not recursive: a thread must not ask for the same URI again
// before releasing it.
std::function<void()> DocumentServer::LockDoc(const std::string& uri) {
  std::mutex* m;
  {
    std::lock_guard lk(docLocksMu_);
    m = &docLocks_[uri];  // map nodes stay put, and entries are never removed
  }
  m->lock();
  return [m] { m->unlock(); };
}

Result<std::string> DocumentServer::UriToPath(const std::string& uri) {
  // The prefix must match exactly, in lower case; a plain path such as "/tmp/a" takes the other
  // way out.
  if (uri.size() > 6 && uri.rfind("file://", 0) == 0) return lsp::DocumentURI(uri).TryPath();
  return uri;
}

Result<std::string> DocumentServer::ReadFile(const core::Context& ctx, const lsp::DocumentURI& uri) {
  auto fh = cachedFS_->ReadFile(ctx, uri);
  if (!fh) return core::Fail(fh.error());
  auto content = (*fh)->Content();
  if (!content) return core::Fail(content.error());
  // Copied because the view is valid only while the local handle lives.
  return std::string(*content);
}

core::Status DocumentServer::TextDocumentDidOpen(const core::Context& ctx,
                                                 const lsp::DidOpenTextDocumentParams& params) {
  const auto& item = params.textDocument;
  if (fileSearch_) fileSearch_->DidOpen(item.uri);
  Modification m{item.uri, Action::Open, false, item.version, item.text, item.languageId};
  return cachedFS_->ApplyModifications(ctx, {std::move(m)});
}

core::Status DocumentServer::TextDocumentDidChange(const core::Context& ctx,
                                                   const lsp::DidChangeTextDocumentParams& params) {
  const auto& uri = params.textDocument.uri;
  // The read, the computation and the store are one step per document.
  DocUnlock unlock{LockDoc(uri.str())};

  auto text = ChangedText(ctx, *cachedFS_, uri, params.contentChanges);
  if (!text) return core::Fail(text.error());

  // The document must be readable (as ReadFile reads it); its text is not
  // needed.
  auto fh = cachedFS_->ReadFile(ctx, uri);
  // This still matters after a full replacement, which ChangedText accepts without reading
  // anything.
  if (!fh) return core::Fail(fh.error());
  if (auto c = (*fh)->Content(); !c) return core::Fail(c.error());

  Modification m{uri, Action::Change, false, params.textDocument.version, std::move(*text), ""};
  return cachedFS_->ApplyModifications(ctx, {std::move(m)});
}

core::Status DocumentServer::TextDocumentDidClose(const core::Context& ctx,
                                                  const lsp::DidCloseTextDocumentParams& params) {
  const auto& uri = params.textDocument.uri;
  if (fileSearch_) fileSearch_->DidClose(uri);
  Modification m;
  m.URI = uri;
  m.action = Action::Close;
  return cachedFS_->ApplyModifications(ctx, {std::move(m)});
}

void DocumentServer::WorkspaceDidChangeWorkspaceFolders(const lsp::DidChangeWorkspaceFoldersParams* params) {
  if (params) {
    folders_->Update([params](const WorkspaceFolders& current) {
      std::set<std::string> removed;
      for (const auto& f : params->event.removed) removed.insert(f.uri);
      WorkspaceFolders next;
      for (const auto& f : current) {
        if (!removed.count(f.uri)) next.push_back(f);
      }
      // Appended after the removal, so a folder named in both lists survives and moves to the end:
      // [a, b] with a removed and [a, c] added becomes [b, a, c].
      for (const auto& f : params->event.added) next.push_back(f);
      return next;
    });
  }
  // Called once Update has returned, which keeps the hook outside the folder list's lock, and also
  // when params is null.
  FilesChanged();
}

void DocumentServer::FilesChanged() {
  if (fileSearch_) fileSearch_->Invalidate();
}

}  // namespace quillmar::lsp
