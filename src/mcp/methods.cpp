#include "mcp/methods.h"

#include "mcp/connector_records.h"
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
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersListParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersListOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersUpsertParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersUpsertOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersDeleteParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersDeleteOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersSetEnabledParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersSetEnabledOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersSignOutParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersSignOutOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersTestConnectionParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersTestConfigParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersTestConnectionOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersSetTarnServerDisabledParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersSetTarnServerDisabledOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServerStatus);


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

core::Status RegisterConnectorMethods(handler::MethodTable& t, Server& srv) {
  using handler::registerExtensionMethod;
  auto opts = [](const char* description) { return handler::Options{.description = description, .concurrent = true}; };
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersListParams, MCPServersListOutput>(
      t, "quillmar/mcpServers/list", opts("list user MCP servers"),
      [&srv](const core::Context& ctx, const MCPServersListParams*) -> core::Result<MCPServersListOutput> {
        auto list = srv.List(ctx);
        if (!list) return core::Fail(list.error());
        return MCPServersListOutput{std::move(*list)};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersUpsertParams, MCPServersUpsertOutput>(
      t, "quillmar/mcpServers/upsert", opts("add or replace a user MCP server"),
      [&srv](const core::Context&, const MCPServersUpsertParams* in) -> core::Result<MCPServersUpsertOutput> {
        if (auto s = srv.Upsert(in ? in->server : MCPServerEntry{}); !s) return core::Fail(s.error());
        return MCPServersUpsertOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersDeleteParams, MCPServersDeleteOutput>(
      t, "quillmar/mcpServers/delete", opts("delete a user MCP server"),
      [&srv](const core::Context& ctx, const MCPServersDeleteParams* in) -> core::Result<MCPServersDeleteOutput> {
        if (auto s = srv.Delete(ctx, in ? in->name : ""); !s) return core::Fail(s.error());
        return MCPServersDeleteOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersSetEnabledParams, MCPServersSetEnabledOutput>(
      t, "quillmar/mcpServers/setEnabled", opts("enable or disable a user MCP server"),
      [&srv](const core::Context&, const MCPServersSetEnabledParams* in) -> core::Result<MCPServersSetEnabledOutput> {
        MCPServersSetEnabledParams p = in ? *in : MCPServersSetEnabledParams{};
        if (auto s = srv.SetEnabled(p.name, p.enabled); !s) return core::Fail(s.error());
        return MCPServersSetEnabledOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersSignOutParams, MCPServersSignOutOutput>(
      t, "quillmar/mcpServers/signOut", opts("sign out (clear OAuth tokens) for a user MCP server"),
      [&srv](const core::Context& ctx, const MCPServersSignOutParams* in) -> core::Result<MCPServersSignOutOutput> {
        if (auto s = srv.SignOut(ctx, in ? in->name : ""); !s) return core::Fail(s.error());
        return MCPServersSignOutOutput{};
      })));
  auto toWire = [](const Server::TestOutcome& o) {
    return MCPServersTestConnectionOutput{o.ok, o.toolCount, o.toolNames, o.error};
  };
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersTestConnectionParams, MCPServersTestConnectionOutput>(
      t, "quillmar/mcpServers/testConnection", opts("run a transient probe against a user MCP server"),
      [&srv, toWire](const core::Context& ctx,
                     const MCPServersTestConnectionParams* in) -> core::Result<MCPServersTestConnectionOutput> {
        auto r = srv.TestConnection(ctx, in ? in->name : "");
        if (!r) return core::Fail(r.error());
        return toWire(*r);
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersTestConfigParams, MCPServersTestConnectionOutput>(
      t, "quillmar/mcpServers/testConfig", opts("run a transient probe against an inline (unsaved) MCP server config"),
      [&srv, toWire](const core::Context& ctx,
                     const MCPServersTestConfigParams* in) -> core::Result<MCPServersTestConnectionOutput> {
        return toWire(srv.TestConfig(ctx, in ? in->server : MCPServerEntry{}));
      })));
  QUILLMAR_TRY_STATUS(
      (registerExtensionMethod<MCPServersSetTarnServerDisabledParams, MCPServersSetTarnServerDisabledOutput>(
          t, "quillmar/mcpServers/setTarnServerDisabled",
          opts("enable/disable a tarn MCP server globally via user settings"),
          [&srv](const core::Context&, const MCPServersSetTarnServerDisabledParams* in)
              -> core::Result<MCPServersSetTarnServerDisabledOutput> {
            MCPServersSetTarnServerDisabledParams p = in ? *in : MCPServersSetTarnServerDisabledParams{};
            if (auto s = srv.SetTarnServerDisabled(p.serverName, p.disabled); !s) return core::Fail(s.error());
            return MCPServersSetTarnServerDisabledOutput{};
          })));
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
