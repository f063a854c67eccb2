/*
 * Binds JSON method names to calls on a SecretsServer and a Server, and declares two notifications
 * with their payload types. Each handler is a thin adapter: it takes the decoded params, calls the
 * service, and turns the returned status or value into an output record or an error. The handlers
 * hold the services by reference, so both services must outlive the method table. OAuth sign-in is
 * split over two methods: one runs the whole flow and blocks until it ends, while the other passes
 * the redirect URL to the callback broker from a separate request.
 */
#include "mcp/methods.h"

#include "core/log.h"
#include "core/record_impl.h"
#include "mcp/connector_records.h"
#include "mcp/oauth_flow.h"
#include "mcp/records.h"
#include "mcp/resolve.h"
#include "mcp/secrets_server.h"
#include "methods/errors.h"
#include "methods/request_client.h"

// These are the params and results of the secrets and connector rows, plus the payloads of the two
// published notifications. SecretSummary and MCPServerStatus are listed too, although no row names
// them as its own params or result.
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
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersAuthenticateParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::MCPServersAuthenticateOutput);

namespace quillmar::mcp {

// Each handler passes the SecretsServer result straight through, so errors reach the caller with
// no added prefix. The lambdas capture the server by reference and run long after this function
// returns, so the server must stay alive as long as the table can dispatch.
core::Status RegisterSecretsMethods(api::MethodTable& t, SecretsServer& secrets) {
  using api::NullParams;
  using api::registerExtensionMethod;
  // The extra parentheses around the call are required: without them the preprocessor would take
  // the comma between the template arguments as a separator of macro arguments.
  // NullParams::Refused is what lets the handler dereference the params pointer without a check;
  // drop it and a JSON null could reach the dereference.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<UpsertSecretParams, UpsertSecretOutput>(
      t, "quillmar/upsertSecret", {.description = "Add or update a quillmar secret", .nullParams = NullParams::Refused},
      [&secrets](const core::Context& ctx, const UpsertSecretParams* in) { return secrets.UpsertSecret(ctx, *in); })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<DeleteSecretParams, DeleteSecretOutput>(
      t, "quillmar/deleteSecret", {.description = "Delete a quillmar secret", .nullParams = NullParams::Refused},
      [&secrets](const core::Context& ctx, const DeleteSecretParams* in) { return secrets.DeleteSecret(ctx, *in); })));
  // Listing also refuses null params, because the handler dereferences them to pass them on. The
  // connector list below differs: it ignores its params and so accepts null.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<ListSecretsParams, ListSecretsOutput>(
      t, "quillmar/listSecrets", {.description = "List quillmar secrets", .nullParams = NullParams::Refused},
      [&secrets](const core::Context& ctx, const ListSecretsParams* in) { return secrets.ListSecrets(ctx, *in); })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<GetSecretParams, GetSecretOutput>(
      t, "quillmar/getSecret", {.description = "Get a single quillmar secret", .nullParams = NullParams::Refused},
      [&secrets](const core::Context& ctx, const GetSecretParams* in) { return secrets.GetSecret(ctx, *in); })));
  return {};
}

// The Server calls that return only a status are mapped to an empty output record, so success is
// told by the absence of an error. Errors are forwarded without a prefix, unlike in the sign-in
// methods.
core::Status RegisterConnectorMethods(api::MethodTable& t, Server& srv) {
  using api::registerExtensionMethod;
  // Every connector row but the list needs its params: JSON null is refused before it runs.
  auto opts = [](const char* description) {
    return api::Options{.description = description, .nullParams = api::NullParams::Refused};
  };
  // This row leaves nullParams at its default, and the handler leaves the params pointer unnamed,
  // so it can never dereference a null one. Keep it that way if the row gains options.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersListParams, MCPServersListOutput>(
      t, "quillmar/mcpServers/list", {.description = "list user MCP servers"},
      [&srv](const core::Context& ctx, const MCPServersListParams*) -> core::Result<MCPServersListOutput> {
        auto list = srv.List(ctx);
        if (!list) return core::Fail(list.error());
        // The list is a local that is not used again, so its contents are moved into the output
        // instead of copied.
        return MCPServersListOutput{std::move(*list)};
      })));
  // The whole server definition comes in the params and goes to Upsert as it is; checks on it
  // belong to that call, whose error is returned unchanged.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersUpsertParams, MCPServersUpsertOutput>(
      t, "quillmar/mcpServers/upsert", opts("add or replace a user MCP server"),
      [&srv](const core::Context&, const MCPServersUpsertParams* in) -> core::Result<MCPServersUpsertOutput> {
        if (auto s = srv.Upsert(in->server); !s) return core::Fail(s.error());
        return MCPServersUpsertOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersDeleteParams, MCPServersDeleteOutput>(
      t, "quillmar/mcpServers/delete", opts("delete a user MCP server"),
      [&srv](const core::Context& ctx, const MCPServersDeleteParams* in) -> core::Result<MCPServersDeleteOutput> {
        if (auto s = srv.Delete(ctx, in->name); !s) return core::Fail(s.error());
        return MCPServersDeleteOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersSetEnabledParams, MCPServersSetEnabledOutput>(
      t, "quillmar/mcpServers/setEnabled", opts("enable or disable a user MCP server"),
      [&srv](const core::Context&, const MCPServersSetEnabledParams* in) -> core::Result<MCPServersSetEnabledOutput> {
        if (auto s = srv.SetEnabled(in->name, in->enabled); !s) return core::Fail(s.error());
        return MCPServersSetEnabledOutput{};
      })));
  // Starts from a connector name and leaves the URL and identity to the Server, whereas
  // quillmar/mcpOAuthInitiate is given the server URL and ID by its caller.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersAuthenticateParams, MCPServersAuthenticateOutput>(
      t, "quillmar/mcpServers/authenticate", opts("initiate OAuth flow for a user MCP server"),
      [&srv](const core::Context& ctx,
             const MCPServersAuthenticateParams* in) -> core::Result<MCPServersAuthenticateOutput> {
        if (auto s = srv.Authenticate(ctx, in->name); !s) return core::Fail(s.error());
        return MCPServersAuthenticateOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersSignOutParams, MCPServersSignOutOutput>(
      t, "quillmar/mcpServers/signOut", opts("sign out (clear OAuth tokens) for a user MCP server"),
      [&srv](const core::Context& ctx, const MCPServersSignOutParams* in) -> core::Result<MCPServersSignOutOutput> {
        if (auto s = srv.SignOut(ctx, in->name); !s) return core::Fail(s.error());
        return MCPServersSignOutOutput{};
      })));
  // The output is filled by position, so the fields of MCPServersTestConnectionOutput must stay in
  // the order ok, toolCount, toolNames, error. Both probe methods share this mapping and therefore
  // answer with the same shape.
  auto toWire = [](const Server::TestOutcome& o) {
    return MCPServersTestConnectionOutput{o.ok, o.toolCount, o.toolNames, o.error};
  };
  // There are two levels of failure here. An error from TestConnection itself becomes a method
  // error, while an outcome whose ok is false is still a normal result, with the reason in its
  // error field.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersTestConnectionParams, MCPServersTestConnectionOutput>(
      t, "quillmar/mcpServers/testConnection", opts("run a transient probe against a user MCP server"),
      [&srv, toWire](const core::Context& ctx,
                     const MCPServersTestConnectionParams* in) -> core::Result<MCPServersTestConnectionOutput> {
        auto r = srv.TestConnection(ctx, in->name);
        if (!r) return core::Fail(r.error());
        return toWire(*r);
      })));
  // TestConfig returns an outcome directly, not a Result, so this handler has no error path: a
  // failed probe shows only in the ok and error fields.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPServersTestConfigParams, MCPServersTestConnectionOutput>(
      t, "quillmar/mcpServers/testConfig", opts("run a transient probe against an inline (unsaved) MCP server config"),
      [&srv, toWire](const core::Context& ctx, const MCPServersTestConfigParams* in)
          -> core::Result<MCPServersTestConnectionOutput> { return toWire(srv.TestConfig(ctx, in->server)); })));
  // SetTarnServerDisabled takes a disabled flag, the opposite sense of the enabled flag in
  // setEnabled above; swapping the two conventions would invert the user's choice.
  QUILLMAR_TRY_STATUS(
      (registerExtensionMethod<MCPServersSetTarnServerDisabledParams, MCPServersSetTarnServerDisabledOutput>(
          t, "quillmar/mcpServers/setTarnServerDisabled",
          opts("enable/disable a tarn MCP server globally via user settings"),
          [&srv](const core::Context&, const MCPServersSetTarnServerDisabledParams* in)
              -> core::Result<MCPServersSetTarnServerDisabledOutput> {
            if (auto s = srv.SetTarnServerDisabled(in->serverName, in->disabled); !s) return core::Fail(s.error());
            return MCPServersSetTarnServerDisabledOutput{};
          })));
  return {};
}

// Errors from the flow, the callback and the deletion are wrapped with a short prefix here, so a
// client can tell which step failed. The plain checks on the params return their message as it is.
core::Status RegisterSignInMethods(api::MethodTable& t, Server& srv) {
  using api::registerExtensionMethod;
  auto opts = [](const char* description) {
    return api::Options{.description = description, .nullParams = api::NullParams::Refused};
  };
  QUILLMAR_TRY_STATUS((registerExtensionMethod<InitiateMCPOAuthParams, InitiateMCPOAuthOutput>(
      t, "quillmar/mcpOAuthInitiate", opts("Initiate OAuth flow for MCP server authentication"),
      [&srv](const core::Context& ctx, const InitiateMCPOAuthParams* in) -> core::Result<InitiateMCPOAuthOutput> {
        const InitiateMCPOAuthParams& p = *in;
        // Base attributes for every log line of this sign-in. Later lines copy them before adding
        // a URL or an error, so an extra field never leaks into the next message. The first line
        // is logged before the params are checked, so refused requests are logged as well.
        core::log::Attrs attrs = {
            {"server_id", p.serverID}, {"server_name", p.serverName}, {"server_url", p.serverURL}};
        core::log::Info("Initiating MCP OAuth flow", attrs);
        if (p.serverURL.empty()) return core::Fail("server URL is required");
        if (p.serverID.empty()) return core::Fail("server ID is required");
        // The server ID names keychain items, whose attributes end at a NUL.
        if (auto s = methods::RefuseNUL("serverID", p.serverID); !s) return core::Fail(s.error());
        MCPOAuthFlowInput flow;
        flow.serverURL = p.serverURL;
        flow.serverID = p.serverID;
        flow.store = srv.secrets();
        // The callback captures ctx, attrs and p by reference. That holds only because
        // RunMCPOAuthFlow is called below while this frame is still alive; a flow that kept the
        // callback after returning would be left with dangling references.
        flow.onAuthURL = [&](const std::string& url) {
          auto a = attrs;
          a.push_back({"auth_url", url});
          core::log::Info("Notifying client to open OAuth URL", a);
          // A client that can't be notified does not end the flow: the failure is only logged, and
          // the callback has no way to report it to the flow.
          if (auto s =
                  methods::NotifyClient(ctx, "quillmar/mcpOAuthURL", core::ToJson(MCPOAuthURLParams{p.serverID, url}));
              !s) {
            auto w = attrs;
            w.push_back({"error", s.error()});
            core::log::Warn("Failed to notify client of OAuth URL", w);
          }
        };
        // Runs in this request until the flow ends, so the output record is sent only after the
        // sign-in has succeeded. The success message below is skipped when this fails.
        if (auto s = RunMCPOAuthFlow(ctx, flow); !s) return core::Fail(core::Error::Wrap(s.error(), "MCP OAuth flow"));
        core::log::Info("Successfully completed MCP OAuth flow and stored token", attrs);
        // In the Language Server Protocol, type 3 of window/showMessage is an informational
        // message.
        core::Json msg = {{"type", 3}, {"message", "quillmar: Successfully signed in to " + p.serverName + " MCP"}};
        // The sign-in is already complete here, so the message is sent under a context that
        // ignores cancellation of the request, and a failure to send it is only logged. Returning
        // an error instead would report a finished sign-in as failed.
        if (auto s = methods::NotifyClient(core::WithoutCancel(ctx), "window/showMessage", msg); !s) {
          auto w = attrs;
          w.push_back({"error", s.error()});
          core::log::Warn("Failed to notify client of OAuth completion", w);
        }
        return InitiateMCPOAuthOutput{};
      })));
  // Uses only the callback broker and captures no Server. The error returned here concerns the
  // delivery of the URL; the outcome of the flow itself is answered by the request that started
  // it.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<MCPOAuthCallbackParams, MCPOAuthCallbackOutput>(
      t, "quillmar/mcpOAuthCallback", opts("Complete a pending MCP OAuth flow with a deep-link redirect callback URL"),
      [](const core::Context&, const MCPOAuthCallbackParams* in) -> core::Result<MCPOAuthCallbackOutput> {
        if (auto s = CallbackBroker().deliver(in->url); !s)
          return core::Fail(core::Error::Wrap(s.error(), "MCP OAuth callback"));
        return MCPOAuthCallbackOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<DeleteMCPSecretsParams, DeleteMCPSecretsOutput>(
      t, "quillmar/deleteMcpSecrets", opts("Delete secrets for an MCP server"),
      [&srv](const core::Context& ctx, const DeleteMCPSecretsParams* in) -> core::Result<DeleteMCPSecretsOutput> {
        const DeleteMCPSecretsParams& p = *in;
        if (auto s = methods::RefuseNUL("serverID", p.serverID); !s) return core::Fail(s.error());
        auto key = NewServerKey(p.serverURL, p.serverID);
        // Both ways to fail, building the key and deleting it, are folded into one status so that
        // they share the outer prefix below. A bad key reads as a failed deletion caused by
        // "server key". The explicit core::Status gives both arms of the conditional the same
        // type.
        core::Status s = key ? srv.secrets()->Delete(ctx, *key)
                             : core::Status(core::Fail(core::Error::Wrap(key.error(), "server key")));
        if (!s) return core::Fail(core::Error::Wrap(s.error(), "failed to delete MCP secrets"));
        core::log::Info("Successfully deleted MCP server secrets",
                        {{"server_id", p.serverID}, {"server_url", p.serverURL}});
        return DeleteMCPSecretsOutput{};
      })));
  return {};
}

// The name and payload type must match what the onAuthURL callback above sends, since the name is
// written out separately in both places.
core::Status PublishOAuthMessages(api::MethodTable& t) {
  return t.Publish<MCPOAuthURLParams>(
      "quillmar/mcpOAuthURL", "notifies the client to open an OAuth URL in the browser for MCP server authentication");
}

// Ties the change notice to MCPServersDidChangeParams, so that record defines what a client can
// expect in the message.
core::Status PublishConnectorMessages(api::MethodTable& t) {
  return t.Publish<MCPServersDidChangeParams>("quillmar/mcpServers/didChange",
                                              "notifies every surface that the user's MCP connector set changed");
}

}  // namespace quillmar::mcp
