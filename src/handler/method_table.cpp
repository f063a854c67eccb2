#include "handler/method_table.h"

#include "engagement/telemetry.h"
#include "handler/registry.h"
#include "handler/skills.h"
#include "methods/client_messages.h"
#include "methods/core_methods.h"

namespace quillmar::handler {

using core::Result;
using core::Status;

namespace {

// A params record is required: JSON null is refused before the handler runs.
core::Error NullParams() { return ParamsError("params must be an object, not null"); }

// A typed operation of the central handler bound to it.
template <class In, class Out>
TypedHandler<In, Out> Bind(QuillmarHandler& h,
                           Result<Out> (QuillmarHandler::*fn)(const core::Context&, const In*, rpc::Request&)) {
  return [&h, fn](const core::Context& ctx, const In* in, rpc::Request& req) { return (h.*fn)(ctx, in, req); };
}

#define QUILLMAR_TRY(expr)          \
  do {                              \
    if (auto _s = (expr); !_s) return _s; \
  } while (0)

}  // namespace

Status RegisterMethods(QuillmarHandler& h) {
  using namespace methods;
  // Document synchronisation and workspace files: serialized, first.
  QUILLMAR_TRY((registerLSPMethod<protocol::DidOpenTextDocumentParams, core::Json>(
      h, {"", "", "textDocument/didOpen"}, Bind(h, &QuillmarHandler::TextDocumentDidOpen))));
  QUILLMAR_TRY((registerLSPMethod<protocol::DidChangeTextDocumentParams, core::Json>(
      h, {"", "", "textDocument/didChange"}, Bind(h, &QuillmarHandler::TextDocumentDidChange))));
  QUILLMAR_TRY((registerLSPMethod<protocol::DidCloseTextDocumentParams, core::Json>(
      h, {"", "", "textDocument/didClose"}, Bind(h, &QuillmarHandler::TextDocumentDidClose))));
  QUILLMAR_TRY((registerLSPMethod<protocol::DidChangeWorkspaceFoldersParams, core::Json>(
      h, {"", "", "workspace/didChangeWorkspaceFolders"}, Bind(h, &QuillmarHandler::WorkspaceDidChangeWorkspaceFolders))));
  QUILLMAR_TRY((registerLSPMethod<protocol::DidChangeWatchedFilesParams, core::Json>(
      h, {"", "", "workspace/didChangeWatchedFiles"}, Bind(h, &QuillmarHandler::WorkspaceDidChangeWatchedFiles))));
  QUILLMAR_TRY((registerLSPMethod<lsptypes::DeleteFilesParams, core::Json>(
      h, {"", "", "workspace/willDeleteFiles"}, Bind(h, &QuillmarHandler::WorkspaceWillDeleteFiles))));
  QUILLMAR_TRY((registerLSPMethod<lsptypes::DeleteFilesParams, core::Json>(
      h, {"", "", "workspace/didDeleteFiles"}, Bind(h, &QuillmarHandler::WorkspaceDidDeleteFiles))));
  QUILLMAR_TRY((registerLSPMethod<lsptypes::CreateFilesParams, core::Json>(
      h, {"", "", "workspace/didCreateFiles"}, Bind(h, &QuillmarHandler::WorkspaceDidCreateFiles))));
  QUILLMAR_TRY((registerLSPMethod<lsptypes::RenameFilesParams, core::Json>(
      h, {"", "", "workspace/didRenameFiles"}, Bind(h, &QuillmarHandler::WorkspaceDidRenameFiles))));

  QUILLMAR_TRY((registerExtensionMethod<RuntimeFilesParams, RuntimeFilesOutput>(
      h, {"", "Method to get a list of runtime filepath", "quillmar/runtimeFiles"},
      [](const core::Context&, const RuntimeFilesParams*, rpc::Request&) -> Result<RuntimeFilesOutput> {
        return RuntimeFilesOutput{};
      })));
  QUILLMAR_TRY((registerExtensionMethod<engagement::RecordTelemetryInput, engagement::RecordTelemetryOutput>(
      h, {"", "record usage telemetry", "quillmar/recordTelemetry"},
      [&h](const core::Context& ctx, const engagement::RecordTelemetryInput* in,
           rpc::Request&) -> Result<engagement::RecordTelemetryOutput> {
        if (!in) return core::Fail(NullParams());
        return h.telemetry().recordTelemetry(ctx, *in);
      })));
  QUILLMAR_TRY((registerExtensionMethod<HelloIn, HelloOut>(
      h, {"", "simple ping/pong endpoint for verification", "quillmar/hello"},
      [](const core::Context&, const HelloIn* in, rpc::Request&) -> Result<HelloOut> {
        if (!in) return core::Fail(NullParams());
        return HelloOut{in->ping};
      })));
  QUILLMAR_TRY((registerExtensionMethod<ListSkillsParams, ListSkillsOutput>(
      h, {"", "list all installed skills from workspace and user directories", "quillmar/listSkills"},
      [&h](const core::Context&, const ListSkillsParams* in, rpc::Request&) -> Result<ListSkillsOutput> {
        return ListSkills(in ? *in : ListSkillsParams{}, *h.GetWorkspaceFolders());
      })));
  QUILLMAR_TRY((registerExtensionMethod<AbortParams, AbortOutput>(
      h, {"", "aborts a long-running operation", "quillmar/abort"},
      [&h](const core::Context&, const AbortParams* in, rpc::Request&) -> Result<AbortOutput> {
        if (!in) return core::Fail(NullParams());
        h.Abort(in->operationId);
        return AbortOutput{};
      })));

  QUILLMAR_TRY((registerExtensionMethod<GetUserConfigParams, GetUserConfigOutput>(
      h, {"", "retrieves the current user configuration", "quillmar/getUserConfig"},
      [](const core::Context&, const GetUserConfigParams*, rpc::Request&) -> Result<GetUserConfigOutput> {
        return GetUserConfigOutput{};
      })));

  // Messages the helper sends to its clients, documented in the same place.
  QUILLMAR_TRY(publishClientSideTypes<ACPNavDidChangeParams>(h, "quillmar/acpNav/didChange",
                                                             "notifies the client when ACP navigation state changes"));
  QUILLMAR_TRY(publishClientSideTypes<LocalInferenceDidChangeParams>(
      h, "quillmar/localInference/didChange", "notifies the client when local on-device inference state changes"));
  QUILLMAR_TRY(publishClientSideTypes<SearchSymbolDefinitionsParams>(
      h, "quillmar/searchSymbolDefinitions", "allows the helper to lookup project symbols using the editor"));
  QUILLMAR_TRY(publishClientSideTypes<SearchSymbolDefinitionsOutput>(
      h, "quillmar/searchSymbolDefinitionsresp", "allows the helper to lookup project symbols using the editor"));
  QUILLMAR_TRY(publishClientSideTypes<GetDiagnosticsParams>(
      h, "quillmar/getDiagnostics", "allows the helper to retrieve diagnostic information for a given file path"));
  QUILLMAR_TRY(publishClientSideTypes<GetDiagnosticsOutput>(
      h, "quillmar/getDiagnosticsresp", "allows the helper to retrieve diagnostic information for a given file path"));
  QUILLMAR_TRY(publishClientSideTypes<MCPOAuthURLParams>(
      h, "quillmar/mcpOAuthURL", "notifies the client to open an OAuth URL in the browser for MCP server authentication"));
  QUILLMAR_TRY(publishClientSideTypes<ACPElicitationParams>(
      h, "quillmar/acp/elicitation/create", "requests structured user input via ACP elicitation protocol"));
  QUILLMAR_TRY(publishClientSideTypes<ACPElicitationOutput>(
      h, "quillmar/acp/elicitation/createresp", "publishes the response schema for ACP elicitation requests"));
  QUILLMAR_TRY(publishClientSideTypes<ACPApprovalsDidChangeParams>(
      h, "quillmar/acp/approvals/didChange", "pushes the full pending approval set to every surface on change"));
  QUILLMAR_TRY(publishClientSideTypes<ACPCompactionNotification>(h, "quillmar/acp/compaction_update",
                                                                 "notifies the client of a compaction update"));
  QUILLMAR_TRY(publishClientSideTypes<ACPTurnEndedNotification>(h, "quillmar/acp/turn_ended",
                                                                "notifies every surface that an ACP turn has ended"));
  QUILLMAR_TRY(publishClientSideTypes<MCPServersDidChangeParams>(
      h, "quillmar/mcpServers/didChange", "notifies every surface that the user's MCP connector set changed"));
  return {};
}

Result<std::shared_ptr<QuillmarHandler>> New() {
  auto h = std::make_shared<QuillmarHandler>();
  if (auto s = RegisterMethods(*h); !s) return core::Fail(s.error());
  return h;
}

}  // namespace quillmar::handler
