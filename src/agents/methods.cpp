/*
 * Connects the agent method names the app uses to the code that answers them, and enters the
 * messages sent to the app. A handler row takes the agent server's name and the request out of the
 * decoded params and passes them to a Handler method, either as raw JSON or through typed records
 * that are converted on the way in and out. Small templates build the row shapes that recur. Rows
 * hold the Handler by reference, so it must outlive the method table. Registration stops at the
 * first failure and leaves the rows added before it in place.
 */
#include "agents/methods.h"

#include "agents/config.h"
#include "agents/proxy.h"
#include "agents/proxy_records.h"
#include "agents/records.h"
#include "agents/skills.h"
#include "core/record_impl.h"

// The record code for these types is generated here, once for the program; config.h, for one,
// declares its two records extern and relies on this list. A record declared extern but not
// instantiated fails at link time, so a new one needs a line here too.
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ListSkillsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::SkillSummary);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ListSkillsOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ElicitationRequest);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPElicitationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPApprovalPermission);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPApproval);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPApprovalsRespondParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPApprovalsRespondOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::AgentServerBinaryDistribution);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::AgentServerConfig);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPElicitationOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPApprovalsDidChangeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPCompactionNotification);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPTurnEndedNotification);

QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPSessionIDRequest);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPMetaResponse);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPRestartServerOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPEmptyOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::SessionRenameRequest);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::MCPSettingsRequest);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::MCPInputVariable);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::MCPSettingsServerInputs);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::MCPSettingsResponse);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::MCPSetServerDisabledRequest);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::MCPDeleteSecretsRequest);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::MCPSetInputVariableRequest);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPAgentServerDidExitParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::MCPServerStatus);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::MCPServersSessionResolvedParams);

namespace quillmar::agents {

// The shared pointer is moved into the row, which keeps the folder list alive as long as the row
// exists. The folders are read on each request, not at registration.
core::Status RegisterSkillsMethods(api::MethodTable& t, std::shared_ptr<lsp::WorkspaceFolderList> folders) {
  return api::registerExtensionMethod<ListSkillsParams, ListSkillsOutput>(
      t, "quillmar/listSkills", {.description = "list all installed skills from workspace and user directories"},
      [folders = std::move(folders)](const core::Context&, const ListSkillsParams* in) {
        return ListSkills(in ? *in : ListSkillsParams{}, *folders->Get());
      });
}

// Publish is given a record type, a name and a description but no function, so these entries
// describe messages and answer nothing. The reply to an elicitation has a record of its own and
// therefore a second name.
core::Status PublishElicitationMessages(api::MethodTable& t) {
  QUILLMAR_TRY_STATUS(t.Publish<ACPElicitationParams>("quillmar/acp/elicitation/create",
                                                      "requests structured user input via ACP elicitation protocol"));
  QUILLMAR_TRY_STATUS(t.Publish<ACPElicitationOutput>("quillmar/acp/elicitation/createresp",
                                                      "publishes the response schema for ACP elicitation requests"));
  return {};
}

core::Status PublishSessionMessages(api::MethodTable& t) {
  // The same record is the answer of "quillmar/acp/approvals/list", so a surface can load the
  // pending set once and then follow the pushes with the same decoding.
  QUILLMAR_TRY_STATUS(t.Publish<ACPApprovalsDidChangeParams>(
      "quillmar/acp/approvals/didChange", "pushes the full pending approval set to every surface on change"));
  QUILLMAR_TRY_STATUS(t.Publish<ACPCompactionNotification>("quillmar/acp/compaction_update",
                                                           "notifies the client of a compaction update"));
  QUILLMAR_TRY_STATUS(t.Publish<ACPTurnEndedNotification>("quillmar/acp/turn_ended",
                                                          "notifies every surface that an ACP turn has ended"));
  return {};
}

namespace {
using api::Options;
using UntypedFn = core::Result<Json> (Handler::*)(const core::Context&, const std::string&, const Json&);

// Wraps a Handler method of the common raw JSON shape as a table row. Body decides just how the
// incoming request is decoded; the method gets the JSON in request.value whichever Body is used.
// The member pointer is copied into the row, while the Handler is held by reference.
template <class Body = ACPRequestBody>
api::TypedHandler<methods::ACPParams<Body>, Json> Untyped(Handler& h, UntypedFn fn) {
  return [&h, fn](const core::Context& ctx, const methods::ACPParams<Body>* in) -> core::Result<Json> {
    // Params may be absent, which arrives as a null pointer; an empty record then stands in, so
    // the Handler method is still called.
    methods::ACPParams<Body> p = in ? *in : methods::ACPParams<Body>{};
    return (h.*fn)(ctx, p.selector.agentServer, p.request.value);
  };
}

// An untyped row whose request texts are decoded strictly (Texts).
template <class Texts>
core::Status AddChecked(api::MethodTable& t, Handler& h, const char* name, UntypedFn fn, bool noDeadline) {
  using Params = methods::ACPParams<ACPCheckedRequestBody<Texts>>;
  auto call = Untyped<ACPCheckedRequestBody<Texts>>(h, fn);
  // Both branches register an unserialized row with the same decoding and differ just in the
  // deadline. Pass true for a call that may have to wait on the agent for as long as it takes.
  if (noDeadline) {
    return api::registerUnserializedExtensionMethodUntypedNoDeadline<Params, Json>(t, name, {}, call);
  }
  return api::registerUnserializedExtensionMethodUntyped<Params, Json>(t, name, {}, call);
}

// The agent's answer as the typed result record.
template <class Out>
core::Result<Out> As(core::Result<Json> got) {
  if (!got) return core::Fail(got.error());
  Out out{};
  // A null answer is accepted and leaves the record at its defaults. Any other JSON must decode
  // into Out, or the decoding error becomes the row's error.
  if (!got->is_null()) {
    if (auto s = core::FromJson(*got, out); !s) return core::Fail(s.error());
  }
  return out;
}

// A typed row that forwards its request to the agent's extension method.
template <class Req, class Out>
core::Status AddExtension(api::MethodTable& t, Handler& h, const char* name, const char* extension,
                          const char* contextText, const char* description) {
  // The app calls name, while the agent is called by extension. The two texts are captured as
  // plain pointers, so they must live as long as the row; the callers pass string literals.
  return api::registerExtensionMethod<methods::ACPParams<Req>, Out>(
      t, name, {.description = description},
      [&h, extension, contextText](const core::Context& ctx, const methods::ACPParams<Req>* in) -> core::Result<Out> {
        methods::ACPParams<Req> p = in ? *in : methods::ACPParams<Req>{};
        Out out{};
        // The decoder writes into the local out by reference, so it must have run before
        // CallExtension returns. The JSON that comes back is not used here, just whether the call
        // succeeded.
        auto got = h.CallExtension(ctx, p.selector.agentServer, extension, contextText, core::ToJson(p.request),
                                   [&out](const Json& raw) { return core::FromJson(raw, out); });
        if (!got) return core::Fail(got.error());
        return out;
      });
}
}  // namespace

core::Status RegisterProxyMethods(api::MethodTable& t, Handler& h) {
  using api::registerExtensionMethod;
  using api::registerExtensionMethodUntyped;
  using api::registerUnserializedExtensionMethodUntyped;
  using api::registerUnserializedExtensionMethodUntypedNoDeadline;
  // For rows that need no strict check of their request texts: initialize, authenticate and
  // logout. They run without a deadline.
  auto noDeadline = [&](const char* name, UntypedFn fn) {
    return registerUnserializedExtensionMethodUntypedNoDeadline<ACPUntypedParams, Json>(t, name, {}, Untyped(h, fn));
  };
  QUILLMAR_TRY_STATUS(noDeadline("quillmar/acp/initialize", &Handler::Initialize));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<methods::ACPAgentServerParams, ACPRestartServerOutput>(
      t, "quillmar/acp/server/restart", {.description = "restarts the ACP agent subprocess"},
      [&h](const core::Context& ctx, const methods::ACPAgentServerParams* in) -> core::Result<ACPRestartServerOutput> {
        // Restart takes the server's name alone, without a request body; absent params give an
        // empty name.
        if (auto s = h.RestartServer(ctx, in ? in->agentServer : std::string{}); !s) return core::Fail(s.error());
        return ACPRestartServerOutput{};
      })));
  QUILLMAR_TRY_STATUS(noDeadline("quillmar/acp/authenticate", &Handler::Authenticate));
  QUILLMAR_TRY_STATUS(noDeadline("quillmar/acp/logout", &Handler::Logout));
  // The session family: the texts the proxy reads are decoded strictly.
  using ListBody = ACPCheckedRequestBody<ListSessionsRequestTexts>;
  // The texts type must fit the method it is paired with, since it decides which request fields
  // are checked before the Handler sees the JSON. The final true leaves out the deadline: opening,
  // loading or resuming a session may have to start an agent first.
  QUILLMAR_TRY_STATUS(AddChecked<NewSessionRequestTexts>(t, h, "quillmar/acp/session/new", &Handler::NewSession, true));
  QUILLMAR_TRY_STATUS(
      AddChecked<LoadSessionRequestTexts>(t, h, "quillmar/acp/session/load", &Handler::LoadSession, true));
  QUILLMAR_TRY_STATUS(
      AddChecked<ResumeSessionRequestTexts>(t, h, "quillmar/acp/session/resume", &Handler::ResumeSession, true));
  // Listing is registered directly because AddChecked makes unserialized rows and this one is not.
  // Its texts are checked in the same strict way through ListBody.
  QUILLMAR_TRY_STATUS((registerExtensionMethodUntyped<methods::ACPParams<ListBody>, Json>(
      t, "quillmar/acp/session/list", {}, Untyped<ListBody>(h, &Handler::ListSessions))));
  // A prompt lasts as long as the agent's turn, so a deadline would cut off long work.
  QUILLMAR_TRY_STATUS(AddChecked<PromptRequestTexts>(t, h, "quillmar/acp/session/prompt", &Handler::Prompt, true));
  QUILLMAR_TRY_STATUS(AddChecked<SteerRequestTexts>(t, h, "quillmar/acp/_session/steering", &Handler::Steer, true));
  QUILLMAR_TRY_STATUS(AddChecked<CodexGoalControlRequestTexts>(t, h, "quillmar/acp/_codex/session/goal_control",
                                                               &Handler::CodexGoalControl, false));
  // This row and the mode and option rows around it pass false and so keep the deadline, unlike
  // the prompt.
  QUILLMAR_TRY_STATUS(
      AddChecked<CancelNotificationTexts>(t, h, "quillmar/acp/session/cancel", &Handler::Cancel, false));
  QUILLMAR_TRY_STATUS(
      AddChecked<SetSessionModeRequestTexts>(t, h, "quillmar/acp/session/set_mode", &Handler::SetMode, false));
  QUILLMAR_TRY_STATUS(AddChecked<SetSessionConfigOptionRequestTexts>(t, h, "quillmar/acp/session/set_config_option",
                                                                     &Handler::SetConfigOption, false));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<ACPDeleteSessionParams, ACPMetaResponse>(
      t, "quillmar/acp/session/delete", {.description = "deletes an ACP session"},
      [&h](const core::Context& ctx, const ACPDeleteSessionParams* in) {
        ACPDeleteSessionParams p = in ? *in : ACPDeleteSessionParams{};
        // DeleteSession takes JSON like the raw rows do, so the typed request is turned back into
        // JSON, and As decodes the answer into the typed result.
        Json req = core::ToJson(p.request);
        return As<ACPMetaResponse>(h.DeleteSession(ctx, p.selector.agentServer, req));
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<ACPCloseSessionParams, ACPMetaResponse>(
      t, "quillmar/acp/session/close",
      {.description = "closes an ACP session's agent-side resources, keeping it reopenable"},
      [&h](const core::Context& ctx, const ACPCloseSessionParams* in) {
        ACPCloseSessionParams p = in ? *in : ACPCloseSessionParams{};
        return As<ACPMetaResponse>(h.CloseSession(ctx, p.selector.agentServer, core::ToJson(p.request)));
      })));
  // In the extension rows the app's name is "quillmar/acp/" followed by the agent's own:
  // "_quillmar/rename_session" is reached as "quillmar/acp/_quillmar/rename_session". Keep both
  // texts in step when adding one.
  QUILLMAR_TRY_STATUS((AddExtension<SessionRenameRequest, ACPEmptyOutput>(
      t, h, "quillmar/acp/_quillmar/rename_session", "_quillmar/rename_session", "acpproxy: rename session",
      "renames an ACP session when the agent supports the extension")));
  QUILLMAR_TRY_STATUS((AddExtension<MCPSettingsRequest, MCPSettingsResponse>(
      t, h, "quillmar/acp/_quillmar/mcp/settings", "_quillmar/mcp/settings", "acpproxy: mcp settings",
      "returns MCP settings for an ACP session")));
  QUILLMAR_TRY_STATUS((AddExtension<MCPSetServerDisabledRequest, ACPEmptyOutput>(
      t, h, "quillmar/acp/_quillmar/mcp/set_server_disabled", "_quillmar/mcp/set_server_disabled",
      "acpproxy: mcp set server disabled", "enables or disables an MCP server for an ACP session")));
  QUILLMAR_TRY_STATUS((AddExtension<MCPDeleteSecretsRequest, ACPEmptyOutput>(
      t, h, "quillmar/acp/_quillmar/mcp/delete_secrets", "_quillmar/mcp/delete_secrets", "acpproxy: mcp delete secrets",
      "deletes stored MCP secrets for an ACP session")));
  // Not built with AddExtension, because that helper registers typed rows through the form with a
  // deadline, and this call has neither typed records nor a deadline.
  QUILLMAR_TRY_STATUS((registerUnserializedExtensionMethodUntypedNoDeadline<ACPUntypedParams, Json>(
      t, "quillmar/acp/_quillmar/mcp/authenticate", {},
      [&h](const core::Context& ctx, const ACPUntypedParams* in) -> core::Result<Json> {
        ACPUntypedParams p = in ? *in : ACPUntypedParams{};
        Json req = p.request.value;
        // The server's name serves to pick the agent and is not part of the extension's request,
        // so it is removed from the copy that is sent on.
        req.erase("agentServer");
        auto got = h.CallExtension(ctx, p.selector.agentServer, "_quillmar/mcp/authenticate",
                                   "acpproxy: mcp authenticate", req, nullptr);
        if (!got) return got;
        // The agent's answer is dropped, which is why no decoder was passed above; success is an
        // empty object and a failure is returned as it came.
        return Json::object();
      })));
  QUILLMAR_TRY_STATUS((AddExtension<MCPSetInputVariableRequest, ACPEmptyOutput>(
      t, h, "quillmar/acp/_quillmar/mcp/set_input_variable", "_quillmar/mcp/set_input_variable",
      "acpproxy: mcp set input variable", "sets an MCP input variable for an ACP session")));
  return {};
}

core::Status RegisterApprovalMethods(api::MethodTable& t, Handler& h) {
  using api::registerUnserializedExtensionMethodUntyped;
  QUILLMAR_TRY_STATUS((registerUnserializedExtensionMethodUntyped<ACPApprovalsRespondParams, ACPApprovalsRespondOutput>(
      t, "quillmar/acp/approvals/respond", {},
      [&h](const core::Context&, const ACPApprovalsRespondParams* in) -> core::Result<ACPApprovalsRespondOutput> {
        ACPApprovalsRespondOutput out;
        // What became of the response is reported in the outcome field of a successful answer, so
        // callers have to read it and not rely on the absence of an error.
        out.outcome = h.RespondApproval(in ? *in : ACPApprovalsRespondParams{});
        return out;
      })));
  QUILLMAR_TRY_STATUS((registerUnserializedExtensionMethodUntyped<ACPRequestBody, ACPApprovalsDidChangeParams>(
      t, "quillmar/acp/approvals/list", {},
      [&h](const core::Context&, const ACPRequestBody*) -> core::Result<ACPApprovalsDidChangeParams> {
        // The request body is accepted but not read, so the answer is not narrowed to one server
        // or session.
        return ACPApprovalsDidChangeParams{h.ListApprovals()};
      })));
  return {};
}

}  // namespace quillmar::agents
