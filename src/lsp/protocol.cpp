/*
 * Instantiates the protocol records, turns enum values and positions into text, and builds the
 * reply to "initialize". The reply is assembled from the inside out: EveryFile makes the file
 * filter, HelperServerCapabilities puts it and the synchronisation settings into the capabilities,
 * HelperInitializeResult adds the server's name and version, and HelperInitializeReply converts
 * the result to JSON. The Format overloads for enums share EnumText and differ in their name
 * tables. Nothing here keeps changing state between calls.
 */
#include "lsp/protocol.h"

#include <array>
#include <string_view>

#include "core/record_impl.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DidOpenTextDocumentParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DidChangeTextDocumentParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DidCloseTextDocumentParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DidChangeWorkspaceFoldersParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DidChangeWatchedFilesParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::InitializeResult);
// These three are declared in position.h, but their instantiations, like the Format functions for
// Position and Range, are found here.
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::Position);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::Range);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::Location);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TextDocumentIdentifier);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::VersionedTextDocumentIdentifier);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TextDocumentItem);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TextDocumentContentChangePartial);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::WorkspaceFolder);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::WorkspaceFoldersChangeEvent);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::FileEvent);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::ShowMessageParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::CodeDescription);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DiagnosticRelatedInformation);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::Diagnostic);
// The filter records have lines of their own, while the Or_ unions that combine them have none.
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TextDocumentFilterLanguage);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TextDocumentFilterScheme);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TextDocumentFilterPattern);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::NotebookDocumentFilterNotebookType);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::NotebookDocumentFilterScheme);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::NotebookDocumentFilterPattern);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::NotebookCellTextDocumentFilter);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::NotebookCellLanguage);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::NotebookDocumentFilterWithCells);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::NotebookDocumentFilterWithNotebook);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::WorkDoneProgressOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TextDocumentRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::StaticRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::HoverOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DeclarationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DeclarationRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DefinitionOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TypeDefinitionOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TypeDefinitionRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::ImplementationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::ImplementationRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::ReferenceOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DocumentHighlightOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DocumentColorOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DocumentColorRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DocumentFormattingOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DocumentRangeFormattingOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::FoldingRangeOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::FoldingRangeRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::SelectionRangeOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::SelectionRangeRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::CallHierarchyOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::CallHierarchyRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::LinkedEditingRangeOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::LinkedEditingRangeRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::MonikerOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TypeHierarchyOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TypeHierarchyRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::InlineValueOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::InlineValueRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::InlineCompletionOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::MonikerRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DocumentSymbolOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::WorkspaceSymbolOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DiagnosticOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DiagnosticRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::NotebookDocumentSyncOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::NotebookDocumentSyncRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::ServerCompletionItemOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::CompletionOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::SignatureHelpOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::CodeLensOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DocumentLinkOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::DocumentOnTypeFormattingOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::ExecuteCommandOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::SaveOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::TextDocumentSyncOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::WorkspaceFoldersServerCapabilities);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::FileOperationPatternOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::FileOperationPattern);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::FileOperationFilter);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::FileOperationRegistrationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::FileOperationOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::WorkspaceOptions);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::ServerCapabilities);
QUILLMAR_INSTANTIATE_RECORD(quillmar::lsp::ServerInfo);

namespace quillmar::lsp {

namespace {

// The enum's number is the index. A number past the table, or one whose slot is nullptr, falls
// back to type and number: in the MessageType table with its five slots, 2 gives "Warning", 0
// gives "MessageType(0)" and 5 gives "MessageType(5)". The bound is tested first so that the table
// is not read out of range.
template <size_t N>
std::string EnumText(std::string_view type, uint32_t v, const std::array<const char*, N>& names) {
  if (v < N && names[v] != nullptr) return names[v];
  return std::string(type) + "(" + std::to_string(v) + ")";
}

// One filter with case ignored and matches left unset, so files and folders are both covered. The
// result is returned by value, so each capability filled from it has a copy of its own.
FileOperationRegistrationOptions EveryFile() {
  FileOperationFilter filter;
  filter.scheme = "file";
  filter.pattern.glob = "**";
  filter.pattern.options = FileOperationPatternOptions{true};
  // The outer braces build the record, the inner ones its filters list with a single element.
  return FileOperationRegistrationOptions{{filter}};
}

}  // namespace

std::string Format(const Position& p) { return std::to_string(p.line) + ":" + std::to_string(p.character); }

// A range from 0:4 to 2:0 prints as "0:4-2:0". The ends are printed as stored, without a check of
// their order.
std::string Format(const Range& r) { return Format(r.start) + "-" + Format(r.end); }

// This numbering starts at 0, so the table has no nullptr slot: 0 prints as "None", and 3 as
// "TextDocumentSyncKind(3)".
std::string Format(TextDocumentSyncKind v) {
  static constexpr std::array<const char*, 3> kNames = {"None", "Full", "Incremental"};
  return EnumText("TextDocumentSyncKind", static_cast<uint32_t>(v), kNames);
}

std::string Format(MessageType v) {
  static constexpr std::array<const char*, 5> kNames = {nullptr, "Error", "Warning", "Info", "Log"};
  return EnumText("MessageType", static_cast<uint32_t>(v), kNames);
}

// The leading nullptr lines the names up with numbers that start at 1. Without it, 0 would print
// as "Created" and each real kind under the name of the next one.
std::string Format(FileChangeType v) {
  static constexpr std::array<const char*, 4> kNames = {nullptr, "Created", "Changed", "Deleted"};
  return EnumText("FileChangeType", static_cast<uint32_t>(v), kNames);
}

std::string Format(DiagnosticSeverity v) {
  static constexpr std::array<const char*, 5> kNames = {nullptr, "Error", "Warning", "Information", "Hint"};
  return EnumText("DiagnosticSeverity", static_cast<uint32_t>(v), kNames);
}

// Tag 1 is the one with a name; 2 lies past the table and prints as "DiagnosticTag(2)".
std::string Format(DiagnosticTag v) {
  static constexpr std::array<const char*, 2> kNames = {nullptr, "Unnecessary"};
  return EnumText("DiagnosticTag", static_cast<uint32_t>(v), kNames);
}

// What is announced here has to agree with RegisterDocumentMethods, because the client sends the
// messages it is told the server wants. A capability added here needs its method there.
ServerCapabilities HelperServerCapabilities() {
  TextDocumentSyncOptions sync;
  sync.openClose = true;
  // With Incremental, didChange may carry changes that have a range, and those positions must be
  // resolved against the current text; with Full, the client would send whole texts.
  sync.change = TextDocumentSyncKind::Incremental;

  WorkspaceFoldersServerCapabilities folders;
  folders.supported = true;
  // The explicit std::string selects the text alternative of the union. A bare literal is a
  // pointer, and a pointer also converts to bool.
  folders.changeNotifications = std::string("workspaceFolders/changeNotifications");

  FileOperationOptions files;
  files.didCreate = EveryFile();
  files.didRename = EveryFile();
  files.didDelete = EveryFile();
  // The one request among the four; the others are notifications sent after the fact. willCreate
  // and willRename stay unset, so the client is not asked to send them.
  files.willDelete = EveryFile();

  ServerCapabilities caps;
  caps.textDocumentSync = core::ToJson(sync);
  caps.workspace = WorkspaceOptions{folders, files};
  return caps;
}

// The version is taken by value and moved into the record, which spares a copy for a caller
// passing a temporary. An empty version is accepted; its key is then left out of the reply.
InitializeResult HelperInitializeResult(std::string version) {
  return InitializeResult{HelperServerCapabilities(), ServerInfo{"quillmar Helper", std::move(version)}};
}

Json HelperInitializeReply(std::string version) { return core::ToJson(HelperInitializeResult(std::move(version))); }

}  // namespace quillmar::lsp
