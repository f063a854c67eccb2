#include "handler/method_table.h"

#include "agents/methods.h"
#include "engagement/methods.h"
#include "handler/agent_servers.h"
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
  api::MethodTable& t = h.table();
  const Services& services = h.services();
  QUILLMAR_TRY_STATUS(lsp::RegisterDocumentMethods(t, h.documents()));
  QUILLMAR_TRY_STATUS(RegisterRuntimeFilesMethod(t));
  QUILLMAR_TRY_STATUS(workspace::RegisterFileSearchMethods(t, h.fileSearch()));
  QUILLMAR_TRY_STATUS(engagement::RegisterTelemetryMethods(t, h.telemetry()));
  QUILLMAR_TRY_STATUS(RegisterHelloMethod(t));
  QUILLMAR_TRY_STATUS(agents::RegisterSkillsMethods(t, services));
  QUILLMAR_TRY_STATUS(mcp::RegisterSignInMethods(t, h.mcpServers()));
  QUILLMAR_TRY_STATUS(RegisterAbortMethod(t, *services.aborts));
  QUILLMAR_TRY_STATUS(RegisterUserConfigMethod(t));
  QUILLMAR_TRY_STATUS(mcp::RegisterSecretsMethods(t, h.secrets()));
  QUILLMAR_TRY_STATUS(workspace::github::RegisterGitHubMethods(t, h.githubServer()));
  QUILLMAR_TRY_STATUS(workspace::git::RegisterGitMethods(t, h.gitServer()));
  QUILLMAR_TRY_STATUS(mcp::RegisterConnectorMethods(t, h.mcpServers()));
  QUILLMAR_TRY_STATUS(models::RegisterLocalInferenceMethods(t, h.localInference()));
  QUILLMAR_TRY_STATUS(nav::RegisterNavMethods(t, h.navServer(), h.navHooks()));
  QUILLMAR_TRY_STATUS(RegisterAgentServerMethods(t, h));
  QUILLMAR_TRY_STATUS(nav::RegisterNavPreferenceMethods(t, h.navServer()));
  // Messages the helper sends to its clients are documented among the
  // methods, each group at its place in the table.
  QUILLMAR_TRY_STATUS(nav::PublishNavMessages(t));
  QUILLMAR_TRY_STATUS(models::PublishInferenceMessages(t));
  QUILLMAR_TRY_STATUS(lsp::PublishEditorMessages(t));
  QUILLMAR_TRY_STATUS(mcp::PublishOAuthMessages(t));
  QUILLMAR_TRY_STATUS(agents::RegisterProxyMethods(t, h.proxy()));
  QUILLMAR_TRY_STATUS(agents::PublishElicitationMessages(t));
  QUILLMAR_TRY_STATUS(agents::RegisterApprovalMethods(t, h.proxy()));
  QUILLMAR_TRY_STATUS(agents::PublishSessionMessages(t));
  QUILLMAR_TRY_STATUS(mcp::PublishConnectorMessages(t));
  // Session resume, then the remote access rows, then the terminals.
  QUILLMAR_TRY_STATUS(remote::RegisterResumeMethod(t, h.sessionLog()));
  h.SetupRemoteAccess();
  QUILLMAR_TRY_STATUS(remote::RegisterRemoteAccessMethods(t, h.remoteAccess()));
  QUILLMAR_TRY_STATUS(remote::RegisterTerminalMethods(t, h.terminals()));
  QUILLMAR_TRY_STATUS(models::voice::RegisterVoiceInputMethods(t, h.voiceInput()));
  return {};
}

core::Result<std::shared_ptr<QuillmarHandler>> New() {
  auto h = std::make_shared<QuillmarHandler>();
  if (auto s = RegisterMethods(*h); !s) return core::Fail(s.error());
  return h;
}

}  // namespace quillmar::handler
