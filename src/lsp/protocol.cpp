#include "lsp/protocol.h"

#include <array>
#include <string_view>

namespace quillmar::lsp {

namespace {

template <size_t N>
std::string EnumText(std::string_view type, uint32_t v, const std::array<const char*, N>& names) {
  if (v < N && names[v] != nullptr) return names[v];
  return std::string(type) + "(" + std::to_string(v) + ")";
}

FileOperationRegistrationOptions EveryFile() {
  FileOperationFilter filter;
  filter.scheme = "file";
  filter.pattern.glob = "**";
  filter.pattern.options = FileOperationPatternOptions{true};
  return FileOperationRegistrationOptions{{filter}};
}

}  // namespace

std::string Format(const Position& p) { return std::to_string(p.line) + ":" + std::to_string(p.character); }

std::string Format(const Range& r) { return Format(r.start) + "-" + Format(r.end); }

std::string Format(TextDocumentSyncKind v) {
  static constexpr std::array<const char*, 3> kNames = {"None", "Full", "Incremental"};
  return EnumText("TextDocumentSyncKind", static_cast<uint32_t>(v), kNames);
}

std::string Format(MessageType v) {
  static constexpr std::array<const char*, 5> kNames = {nullptr, "Error", "Warning", "Info", "Log"};
  return EnumText("MessageType", static_cast<uint32_t>(v), kNames);
}

std::string Format(FileChangeType v) {
  static constexpr std::array<const char*, 4> kNames = {nullptr, "Created", "Changed", "Deleted"};
  return EnumText("FileChangeType", static_cast<uint32_t>(v), kNames);
}

std::string Format(DiagnosticSeverity v) {
  static constexpr std::array<const char*, 5> kNames = {nullptr, "Error", "Warning", "Information", "Hint"};
  return EnumText("DiagnosticSeverity", static_cast<uint32_t>(v), kNames);
}

std::string Format(DiagnosticTag v) {
  static constexpr std::array<const char*, 2> kNames = {nullptr, "Unnecessary"};
  return EnumText("DiagnosticTag", static_cast<uint32_t>(v), kNames);
}

ServerCapabilities HelperServerCapabilities() {
  TextDocumentSyncOptions sync;
  sync.openClose = true;
  sync.change = TextDocumentSyncKind::Incremental;

  WorkspaceFoldersServerCapabilities folders;
  folders.supported = true;
  folders.changeNotifications = std::string("workspaceFolders/changeNotifications");

  FileOperationOptions files;
  files.didCreate = EveryFile();
  files.didRename = EveryFile();
  files.didDelete = EveryFile();
  files.willDelete = EveryFile();

  ServerCapabilities caps;
  caps.textDocumentSync = core::ToJson(sync);
  caps.workspace = WorkspaceOptions{folders, files};
  return caps;
}

InitializeResult HelperInitializeResult(std::string version) {
  return InitializeResult{HelperServerCapabilities(), ServerInfo{"quillmar Helper", std::move(version)}};
}

}  // namespace quillmar::lsp
