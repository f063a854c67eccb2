#include "handler/method_table.h"

#include "agents/catalogue.h"
#include "agents/methods.h"
#include "engagement/methods.h"
#include "handler/methods.h"
#include "lsp/methods.h"
#include "mcp/methods.h"
#include "models/methods.h"
#include "models/voice/methods.h"
#include "nav/methods.h"
#include "remote/methods.h"
#include "workspace/git/methods.h"
#include "workspace/github/methods.h"
#include "workspace/methods.h"

namespace quillmar::handler {

// The order of registration is the order of the API document. Each area
// adds its rows from its own methods.cpp; a new area adds one call here, at
// the place its rows take in the table.
core::Status RegisterMethods(QuillmarHandler& h) {
  api::MethodTable& t = h.table_;
  QUILLMAR_TRY_STATUS(lsp::RegisterDocumentMethods(t, *h.documents_));
  QUILLMAR_TRY_STATUS(RegisterRuntimeFilesMethod(t));
  QUILLMAR_TRY_STATUS(workspace::RegisterFileSearchMethods(t, *h.fileSearch_));
  QUILLMAR_TRY_STATUS(engagement::RegisterTelemetryMethods(t, *h.telemetry_));
  QUILLMAR_TRY_STATUS(RegisterHelloMethod(t));
  QUILLMAR_TRY_STATUS(agents::RegisterSkillsMethods(t, h.folders_));
  QUILLMAR_TRY_STATUS(mcp::RegisterSignInMethods(t, *h.mcpServers_));
  QUILLMAR_TRY_STATUS(RegisterAbortMethod(t, *h.aborts_));
  QUILLMAR_TRY_STATUS(RegisterUserConfigMethod(t));
  QUILLMAR_TRY_STATUS(mcp::RegisterSecretsMethods(t, *h.secrets_));
  QUILLMAR_TRY_STATUS(workspace::github::RegisterGitHubMethods(t, *h.githubServer_));
  QUILLMAR_TRY_STATUS(workspace::git::RegisterGitMethods(t, *h.gitServer_));
  QUILLMAR_TRY_STATUS(mcp::RegisterConnectorMethods(t, *h.mcpServers_));
  QUILLMAR_TRY_STATUS(models::RegisterLocalInferenceMethods(t, *h.localInference_));
  QUILLMAR_TRY_STATUS(
      nav::RegisterNavMethods(t, *h.navServer_, {.invalidateFileSearch = [fs = h.fileSearch_] { fs->Invalidate(); }}));
  QUILLMAR_TRY_STATUS(agents::RegisterAgentServerMethods(t, *h.catalogue_));
  QUILLMAR_TRY_STATUS(nav::RegisterNavPreferenceMethods(t, *h.navServer_));
  // Messages the helper sends to its clients are documented among the
  // methods, each group at its place in the table.
  QUILLMAR_TRY_STATUS(nav::PublishNavMessages(t));
  QUILLMAR_TRY_STATUS(models::PublishInferenceMessages(t));
  QUILLMAR_TRY_STATUS(lsp::PublishEditorMessages(t));
  QUILLMAR_TRY_STATUS(mcp::PublishOAuthMessages(t));
  QUILLMAR_TRY_STATUS(agents::RegisterProxyMethods(t, *h.proxy_));
  QUILLMAR_TRY_STATUS(agents::PublishElicitationMessages(t));
  QUILLMAR_TRY_STATUS(agents::RegisterApprovalMethods(t, *h.proxy_));
  QUILLMAR_TRY_STATUS(agents::PublishSessionMessages(t));
  QUILLMAR_TRY_STATUS(mcp::PublishConnectorMessages(t));
  // Session resume, then the remote access rows, then the terminals.
  QUILLMAR_TRY_STATUS(remote::RegisterResumeMethod(t, *h.sessionLog_));
  h.SetupRemoteAccess();
  QUILLMAR_TRY_STATUS(remote::RegisterRemoteAccessMethods(t, h.remoteAccess_.get()));
  QUILLMAR_TRY_STATUS(remote::RegisterTerminalMethods(t, *h.terminals_));
  QUILLMAR_TRY_STATUS(models::voice::RegisterVoiceInputMethods(t, *h.voiceInput_));
  return {};
}

core::Result<std::shared_ptr<QuillmarHandler>> New() {
  auto h = std::make_shared<QuillmarHandler>();
  if (auto s = RegisterMethods(*h); !s) return core::Fail(s.error());
  return h;
}

}  // namespace quillmar::handler
