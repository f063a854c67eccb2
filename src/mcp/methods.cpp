#include "mcp/methods.h"

#include "mcp/records.h"
#include "mcp/secrets_server.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPOAuthURLParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersDidChangeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::UpsertSecretParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::UpsertSecretOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::DeleteSecretParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::DeleteSecretOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::ListSecretsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::SecretSummary);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::ListSecretsOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::GetSecretParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::GetSecretOutput);

namespace quillmar::mcp {

core::Status RegisterSecretsMethods(handler::MethodTable& t, SecretsServer& secrets) {
  using handler::NullParams;
  using handler::registerExtensionMethod;
  QUILLMAR_TRY_STATUS((registerExtensionMethod<UpsertSecretParams, UpsertSecretOutput>(
      t, "quillmar/upsertSecret", {.description = "Add or update a quillmar secret", .nullParams = NullParams::Refused},
      [&secrets](const core::Context& ctx, const UpsertSecretParams* in) { return secrets.UpsertSecret(ctx, *in); })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<DeleteSecretParams, DeleteSecretOutput>(
      t, "quillmar/deleteSecret", {.description = "Delete a quillmar secret", .nullParams = NullParams::Refused},
      [&secrets](const core::Context& ctx, const DeleteSecretParams* in) { return secrets.DeleteSecret(ctx, *in); })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<ListSecretsParams, ListSecretsOutput>(
      t, "quillmar/listSecrets", {.description = "List quillmar secrets", .nullParams = NullParams::Refused},
      [&secrets](const core::Context& ctx, const ListSecretsParams* in) { return secrets.ListSecrets(ctx, *in); })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<GetSecretParams, GetSecretOutput>(
      t, "quillmar/getSecret", {.description = "Get a single quillmar secret", .nullParams = NullParams::Refused},
      [&secrets](const core::Context& ctx, const GetSecretParams* in) { return secrets.GetSecret(ctx, *in); })));
  return {};
}

core::Status PublishOAuthMessages(handler::MethodTable& t) {
  return t.Publish<MCPOAuthURLParams>(
      "quillmar/mcpOAuthURL", "notifies the client to open an OAuth URL in the browser for MCP server authentication");
}

core::Status PublishConnectorMessages(handler::MethodTable& t) {
  return t.Publish<MCPServersDidChangeParams>("quillmar/mcpServers/didChange",
                                              "notifies every surface that the user's MCP connector set changed");
}

}  // namespace quillmar::mcp
