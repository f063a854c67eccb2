/*
 * Connects the document layer to the method table. RegisterDocumentMethods adds the incoming
 * methods, whose handlers forward to the DocumentServer and answer null on success;
 * PublishEditorMessages adds the messages that go the other way, with a name and a description but
 * no handler. Both stop at the first row that fails and return its status, and the rows added
 * before it are not taken back here. The file-operation and editor-message records are
 * instantiated here as well.
 */
#include "lsp/methods.h"

#include "core/record_impl.h"
#include "lsp/editor_messages.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::FileRename);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::FileDelete);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::FileCreate);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::RenameFilesParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DeleteFilesParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::CreateFilesParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::SearchSymbolDefinitionsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::SymbolDefinition);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::SearchSymbolDefinitionsOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::GetDiagnosticsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::GetDiagnosticsOutput);

namespace quillmar::lsp {

using api::NullParams;
using core::Json;
using core::Result;

namespace {

// A notification answered with null when its operation succeeds.
Result<Json> Done(const core::Status& s) {
  if (!s) return core::Fail(s.error());
  return Json(nullptr);
}

}  // namespace

// The handlers capture docs by reference, so the DocumentServer has to outlive the table and any
// call made through it.
core::Status RegisterDocumentMethods(api::MethodTable& t, DocumentServer& docs) {
  using api::registerLSPMethod;
  // The open, change and close handlers dereference p without a test, so null params have to be
  // turned away before the handler runs.
  const api::Options refuseNull{.nullParams = NullParams::Refused};
  // The extra parentheses are needed: without them the preprocessor would split the macro argument
  // at the comma between the two template arguments.
  QUILLMAR_TRY_STATUS((registerLSPMethod<lsp::DidOpenTextDocumentParams, Json>(
      t, "textDocument/didOpen", refuseNull,
      [&docs](const core::Context& ctx, const lsp::DidOpenTextDocumentParams* p) {
        return Done(docs.TextDocumentDidOpen(ctx, *p));
      })));
  QUILLMAR_TRY_STATUS((registerLSPMethod<lsp::DidChangeTextDocumentParams, Json>(
      t, "textDocument/didChange", refuseNull,
      [&docs](const core::Context& ctx, const lsp::DidChangeTextDocumentParams* p) {
        return Done(docs.TextDocumentDidChange(ctx, *p));
      })));
  QUILLMAR_TRY_STATUS((registerLSPMethod<lsp::DidCloseTextDocumentParams, Json>(
      t, "textDocument/didClose", refuseNull,
      [&docs](const core::Context& ctx, const lsp::DidCloseTextDocumentParams* p) {
        return Done(docs.TextDocumentDidClose(ctx, *p));
      })));
  // Registered with the default options. The pointer is handed on as it is, not dereferenced, so
  // telling null params apart is left to WorkspaceDidChangeWorkspaceFolders.
  QUILLMAR_TRY_STATUS((registerLSPMethod<lsp::DidChangeWorkspaceFoldersParams, Json>(
      t, "workspace/didChangeWorkspaceFolders", {},
      [&docs](const core::Context&, const lsp::DidChangeWorkspaceFoldersParams* p) -> Result<Json> {
        docs.WorkspaceDidChangeWorkspaceFolders(p);
        return Json(nullptr);
      })));
  // The changes listed in the message are not read: FilesChanged takes no argument, so the
  // notification serves as a bare signal that something on disk changed.
  QUILLMAR_TRY_STATUS((registerLSPMethod<lsp::DidChangeWatchedFilesParams, Json>(
      t, "workspace/didChangeWatchedFiles", {},
      [&docs](const core::Context&, const lsp::DidChangeWatchedFilesParams*) -> Result<Json> {
        docs.FilesChanged();
        return Json(nullptr);
      })));
  // A request: answered null, nothing changes.
  QUILLMAR_TRY_STATUS((registerLSPMethod<lsp::DeleteFilesParams, Json>(
      t, "workspace/willDeleteFiles", refuseNull,
      [](const core::Context&, const lsp::DeleteFilesParams*) -> Result<Json> { return Json(nullptr); })));
  // Takes the same params type as willDeleteFiles but the default options; since the handler does
  // not touch its pointer, it does not depend on null being refused.
  QUILLMAR_TRY_STATUS((registerLSPMethod<lsp::DeleteFilesParams, Json>(
      t, "workspace/didDeleteFiles", {}, [&docs](const core::Context&, const lsp::DeleteFilesParams*) -> Result<Json> {
        docs.FilesChanged();
        return Json(nullptr);
      })));
  QUILLMAR_TRY_STATUS((registerLSPMethod<lsp::CreateFilesParams, Json>(
      t, "workspace/didCreateFiles", refuseNull,
      [&docs](const core::Context&, const lsp::CreateFilesParams*) -> Result<Json> {
        docs.FilesChanged();
        return Json(nullptr);
      })));
  QUILLMAR_TRY_STATUS((registerLSPMethod<lsp::RenameFilesParams, Json>(
      t, "workspace/didRenameFiles", refuseNull,
      [&docs](const core::Context&, const lsp::RenameFilesParams*) -> Result<Json> {
        docs.FilesChanged();
        return Json(nullptr);
      })));
  return {};
}

// Each message takes two rows, one for the request and one for its answer. The answer's name is
// the request's name with "resp" added, and both rows share one description.
core::Status PublishEditorMessages(api::MethodTable& t) {
  QUILLMAR_TRY_STATUS(t.Publish<SearchSymbolDefinitionsParams>(
      "quillmar/searchSymbolDefinitions", "allows the helper to lookup project symbols using the editor"));
  QUILLMAR_TRY_STATUS(t.Publish<SearchSymbolDefinitionsOutput>(
      "quillmar/searchSymbolDefinitionsresp", "allows the helper to lookup project symbols using the editor"));
  QUILLMAR_TRY_STATUS(t.Publish<GetDiagnosticsParams>(
      "quillmar/getDiagnostics", "allows the helper to retrieve diagnostic information for a given file path"));
  QUILLMAR_TRY_STATUS(t.Publish<GetDiagnosticsOutput>(
      "quillmar/getDiagnosticsresp", "allows the helper to retrieve diagnostic information for a given file path"));
  return {};
}

}  // namespace quillmar::lsp
