// The documents the editor has open and the workspace's files: the three
// text-synchronisation notifications keep the overlay of open documents
// current, the workspace-folder notification keeps the folder list, and the
// file notifications tell file search that its index is stale.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "lsp/lsptypes.h"
#include "lsp/overlay.h"
#include "lsp/protocol.h"
#include "lsp/workspace_folders.h"

namespace quillmar::lsp {

class DocumentServer {
 public:
  // What the document layer tells file search: a document opened or closed,
  // or the file set changed. Given when the server is built; nothing is
  // told while there is none. Never called with a lock of the document
  // layer or of the folder list held.
  class FileSearchHooks {
   public:
    virtual ~FileSearchHooks() = default;
    virtual void DidOpen(const lsp::DocumentURI& uri) = 0;
    virtual void DidClose(const lsp::DocumentURI& uri) = 0;
    virtual void Invalidate() = 0;
  };

  explicit DocumentServer(std::shared_ptr<WorkspaceFolderList> folders,
                          std::shared_ptr<FileSearchHooks> fileSearch = nullptr);
  DocumentServer(const DocumentServer&) = delete;
  DocumentServer& operator=(const DocumentServer&) = delete;

  // Replaces the file search told of changes (tests, before any message).
  void SetFileSearch(std::shared_ptr<FileSearchHooks> fs) { fileSearch_ = std::move(fs); }

  // "textDocument/didOpen", "textDocument/didChange", "textDocument/didClose".
  core::Status TextDocumentDidOpen(const core::Context& ctx, const lsp::DidOpenTextDocumentParams& params);
  core::Status TextDocumentDidChange(const core::Context& ctx, const lsp::DidChangeTextDocumentParams& params);
  core::Status TextDocumentDidClose(const core::Context& ctx, const lsp::DidCloseTextDocumentParams& params);
  // "workspace/didChangeWorkspaceFolders": removed folders (by "uri") leave
  // the list, added ones are appended (nothing changes without params);
  // then file search is invalidated.
  void WorkspaceDidChangeWorkspaceFolders(const lsp::DidChangeWorkspaceFoldersParams* params);
  // The file notifications only invalidate file search; open documents keep
  // their overlays (the editor still holds their text).
  void FilesChanged();

  // The editor's text of an open document (its latest version), else the
  // file on disk; for a file that cannot be read, the failure of reading it.
  core::Result<std::string> ReadFile(const core::Context& ctx, const lsp::DocumentURI& uri);
  // The overlay of open documents over the file cache.
  OverlayFS& cachedFS() { return *cachedFS_; }
  // Takes the lock of one document's URI (made on first use and kept) and
  // gives the function that releases it.
  std::function<void()> LockDoc(const std::string& uri);
  // The path of a "file://" URI; any other text unchanged. Fails for a file
  // URI that names no path.
  static core::Result<std::string> UriToPath(const std::string& uri);

 private:
  std::shared_ptr<WorkspaceFolderList> folders_;
  std::shared_ptr<OverlayFS> cachedFS_ = std::make_shared<OverlayFS>(std::make_shared<Cache>());
  std::mutex docLocksMu_;
  std::map<std::string, std::mutex> docLocks_;  // entries are never removed
  std::shared_ptr<FileSearchHooks> fileSearch_;
};

}  // namespace quillmar::lsp
