// Wire records of the agent server proxy's methods.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/record.h"
#include "methods/acp_params.h"

namespace quillmar::agents {

using core::Json;

// An agent-protocol request forwarded as the app sent it (the untyped
// methods): the whole params object.
struct ACPRequestBody {
  // Starts as an empty object, so a body that was never decoded is sent as {} and not as null.
  Json value = Json::object();
  // Writes the stored value back whole, so fields the proxy knows nothing of reach the agent
  // unchanged.
  void ToJson(Json& out) const { out = value; }
  // Null params become {}; any other JSON, even an array or a number, is kept as it came. The
  // decode context is unnamed because this step has no way to fail.
  void FromJson(const Json& in, core::DecodeContext&) { value = in.is_null() ? Json::object() : in; }
  // The schema promises an object and names no properties, since those differ from method to
  // method.
  static Json JsonSchema(core::SchemaRegistry&) { return Json{{"type", "object"}}; }
  // The name follows Go's spelling of a string-keyed map, in the same style as the decode error
  // text the auth probe builds.
  static std::string JsonTypeName() { return "map[string]interface {}"; }
};
using ACPUntypedParams = methods::ACPParams<ACPRequestBody>;

// An app's session request forwarded as sent, whose texts the proxy reads
// (Fields, the ACP request's own names) decoded strictly first: absent or
// null is absent, any other JSON type fails the request as invalid params
// with the decoder's text, so a session id of 5 never selects the agent's
// current session.
template <class Texts>
struct ACPCheckedRequestBody : ACPRequestBody {
  // Decodes the same input twice: first into Texts, purely as a check, then whole into value. A
  // failed check returns before value is written, so the body stays {}.
  void FromJson(const Json& in, core::DecodeContext& dc) {
    // A throwaway: the decoded texts are dropped at the end, and just the success or error of
    // decoding them counts.
    Texts texts;
    if (auto s = core::FromJson(in, texts); !s) return dc.Fail(s.error());
    // Stores the original JSON rather than re-encoding texts, so fields that Texts doesn't name
    // are still forwarded.
    ACPRequestBody::FromJson(in, dc);
  }
};

// The texts of one ACP request (the record kName): the key kFirst and, for
// TwoTexts, kSecond.
template <const char* kName, const char* kFirst>
struct OneText {
  // Taken from the template argument, so each alias below carries the name of its own request
  // although they share this one struct.
  static constexpr const char* kRecordName = kName;
  std::string first;
  // The JSON key is the template argument, while the member is called first whatever the key.
  // NewSessionRequestTexts, for instance, reads "cwd" into first.
  static auto Fields() { return std::make_tuple(core::Field(kFirst, &OneText::first)); }
};
// The order of the arguments decides the member: LoadSessionRequestTexts reads "sessionId" into
// first and "cwd" into second, while ListSessionsRequestTexts reads "cursor" into first.
template <const char* kName, const char* kFirst, const char* kSecond>
struct TwoTexts {
  static constexpr const char* kRecordName = kName;
  std::string first, second;
  static auto Fields() {
    return std::make_tuple(core::Field(kFirst, &TwoTexts::first), core::Field(kSecond, &TwoTexts::second));
  }
};
namespace text_names {
// Named arrays are needed because a string literal can't be a template argument. Being inline,
// each has one address across the program, so an alias such as PromptRequestTexts is the same type
// wherever the header is included.
inline constexpr char kSessionId[] = "sessionId", kCwd[] = "cwd", kCursor[] = "cursor", kModeId[] = "modeId",
                      kConfigId[] = "configId", kAction[] = "action";
// Record names, passed as kName; the keys above are passed as kFirst and kSecond. Both kinds are
// plain char arrays, so the compiler won't notice if the two are swapped.
inline constexpr char kNewSession[] = "NewSessionRequest", kLoadSession[] = "LoadSessionRequest",
                      kResumeSession[] = "ResumeSessionRequest", kListSessions[] = "ListSessionsRequest",
                      kPrompt[] = "PromptRequest", kSteer[] = "ACPSteerRequest", kCancel[] = "CancelNotification",
                      kSetMode[] = "SetSessionModeRequest", kSetConfigOption[] = "SetSessionConfigOptionRequest",
                      kCodexGoalControl[] = "ACPCodexGoalControlRequest";
}  // namespace text_names
using NewSessionRequestTexts = OneText<text_names::kNewSession, text_names::kCwd>;
using LoadSessionRequestTexts = TwoTexts<text_names::kLoadSession, text_names::kSessionId, text_names::kCwd>;
using ResumeSessionRequestTexts = TwoTexts<text_names::kResumeSession, text_names::kSessionId, text_names::kCwd>;
using ListSessionsRequestTexts = TwoTexts<text_names::kListSessions, text_names::kCursor, text_names::kCwd>;
using PromptRequestTexts = OneText<text_names::kPrompt, text_names::kSessionId>;
using SteerRequestTexts = OneText<text_names::kSteer, text_names::kSessionId>;
using CancelNotificationTexts = OneText<text_names::kCancel, text_names::kSessionId>;
using SetSessionModeRequestTexts = TwoTexts<text_names::kSetMode, text_names::kSessionId, text_names::kModeId>;
using SetSessionConfigOptionRequestTexts =
    TwoTexts<text_names::kSetConfigOption, text_names::kSessionId, text_names::kConfigId>;
using CodexGoalControlRequestTexts =
    TwoTexts<text_names::kCodexGoalControl, text_names::kSessionId, text_names::kAction>;

using MetaMap = std::map<std::string, Json>;

// Serves both delete and close, whose params aliases below wrap this same record.
struct ACPSessionIDRequest {
  std::string sessionId{};
  MetaMap meta{};
  static auto Fields() {
    using S = ACPSessionIDRequest;
    // An empty meta map leaves "_meta" out, while "sessionId" is written even when it is empty.
    return std::make_tuple(core::Field("sessionId", &S::sessionId), core::Field("_meta", &S::meta).OmitEmpty());
  }
};
// With no meta to report, this encodes as an object without keys.
struct ACPMetaResponse {
  MetaMap meta{};
  static auto Fields() { return std::make_tuple(core::Field("_meta", &ACPMetaResponse::meta).OmitEmpty()); }
};
// An empty tuple of fields makes this an object without keys. It is a type of its own, apart from
// ACPEmptyOutput, so either can gain fields without changing the other.
struct ACPRestartServerOutput {
  static auto Fields() { return std::make_tuple(); }
};
struct ACPEmptyOutput {
  static auto Fields() { return std::make_tuple(); }
};

// Neither field is marked OmitEmpty, so an empty title is sent as an empty text rather than
// dropped.
struct SessionRenameRequest {
  std::string sessionId{};
  std::string title{};
  static auto Fields() {
    return std::make_tuple(core::Field("sessionId", &SessionRenameRequest::sessionId),
                           core::Field("title", &SessionRenameRequest::title));
  }
};
struct MCPSettingsRequest {
  std::string sessionId{};
  static auto Fields() { return std::make_tuple(core::Field("sessionId", &MCPSettingsRequest::sessionId)); }
};
// One input of a server. The value is optional so that code can tell an input not yet set from one
// set to an empty text.
struct MCPInputVariable {
  std::string name{};
  std::string description{};
  std::optional<std::string> value{};
  static auto Fields() {
    using S = MCPInputVariable;
    return std::make_tuple(core::Field("name", &S::name), core::Field("description", &S::description),
                           core::Field("value", &S::value).OmitEmpty());
  }
};
// The three flags are written even when false, so a reader need not treat a missing key as false;
// the variables list is the one field left out when empty.
struct MCPSettingsServerInputs {
  std::string serverID{};
  std::string serverName{};
  std::string serverURL{};
  std::vector<MCPInputVariable> variables{};
  bool requiresOAuth = false;
  bool isAuthenticated = false;
  bool disabled = false;
  std::string source{};
  static auto Fields() {
    using S = MCPSettingsServerInputs;
    return std::make_tuple(core::Field("serverID", &S::serverID), core::Field("serverName", &S::serverName),
                           core::Field("serverURL", &S::serverURL), core::Field("variables", &S::variables).OmitEmpty(),
                           core::Field("requiresOAuth", &S::requiresOAuth),
                           core::Field("isAuthenticated", &S::isAuthenticated), core::Field("disabled", &S::disabled),
                           core::Field("source", &S::source));
  }
};
// Both lists keep their keys when empty, unlike the variables list inside each server entry.
struct MCPSettingsResponse {
  std::vector<MCPSettingsServerInputs> mcpServers{};
  bool allowCustomMCPServers = false;
  bool hasLocalMCPServers = false;
  std::vector<std::string> localMCPServerNames{};
  static auto Fields() {
    using S = MCPSettingsResponse;
    return std::make_tuple(core::Field("mcpServers", &S::mcpServers),
                           core::Field("allowCustomMCPServers", &S::allowCustomMCPServers),
                           core::Field("hasLocalMCPServers", &S::hasLocalMCPServers),
                           core::Field("localMCPServerNames", &S::localMCPServerNames));
  }
};
// Picks the server by its name, whereas the two secret and input requests below pick it by ID and
// URL. The flag carries the wanted state, so repeating a request asks for the same result instead
// of toggling.
struct MCPSetServerDisabledRequest {
  std::string sessionId{};
  std::string serverName{};
  bool disabled = false;
  static auto Fields() {
    using S = MCPSetServerDisabledRequest;
    return std::make_tuple(core::Field("sessionId", &S::sessionId), core::Field("serverName", &S::serverName),
                           core::Field("disabled", &S::disabled));
  }
};
// Carries no variable name: the request addresses a server as a whole, by ID and URL together.
struct MCPDeleteSecretsRequest {
  std::string sessionId{};
  std::string serverID{};
  std::string serverURL{};
  static auto Fields() {
    using S = MCPDeleteSecretsRequest;
    return std::make_tuple(core::Field("sessionId", &S::sessionId), core::Field("serverID", &S::serverID),
                           core::Field("serverURL", &S::serverURL));
  }
};
// Here value is a plain string and not optional as in MCPInputVariable, so an empty text is sent
// as a value in its own right.
struct MCPSetInputVariableRequest {
  std::string sessionId{};
  std::string serverID{};
  std::string serverURL{};
  std::string variableName{};
  std::string value{};
  static auto Fields() {
    using S = MCPSetInputVariableRequest;
    return std::make_tuple(core::Field("sessionId", &S::sessionId), core::Field("serverID", &S::serverID),
                           core::Field("serverURL", &S::serverURL), core::Field("variableName", &S::variableName),
                           core::Field("value", &S::value));
  }
};

using ACPDeleteSessionParams = methods::ACPParams<ACPSessionIDRequest>;
using ACPCloseSessionParams = methods::ACPParams<ACPSessionIDRequest>;
using ACPRenameSessionParams = methods::ACPParams<SessionRenameRequest>;
using ACPMCPSettingsParams = methods::ACPParams<MCPSettingsRequest>;
using ACPMCPSetServerDisabledParams = methods::ACPParams<MCPSetServerDisabledRequest>;
using ACPMCPDeleteSecretsParams = methods::ACPParams<MCPDeleteSecretsRequest>;
using ACPMCPSetInputVariableParams = methods::ACPParams<MCPSetInputVariableRequest>;

// "quillmar/acp/serverDidExit".
struct ACPAgentServerDidExitParams {
  std::string agentServer{};
  std::string error{};
  static auto Fields() {
    using S = ACPAgentServerDidExitParams;
    // An empty error text drops the key, so its presence tells the app that there is a text to
    // show.
    return std::make_tuple(core::Field("agentServer", &S::agentServer), core::Field("error", &S::error).OmitEmpty());
  }
};

// The entries NotifySessionResolved builds fill in the name alone; reason and message stay empty
// and are left out, giving {"serverName": "x"}.
struct MCPServerStatus {
  std::string serverName{};
  std::string reason{};
  std::string message{};
  static auto Fields() {
    using S = MCPServerStatus;
    return std::make_tuple(core::Field("serverName", &S::serverName), core::Field("reason", &S::reason).OmitEmpty(),
                           core::Field("message", &S::message).OmitEmpty());
  }
};
// "quillmar/mcpServers/sessionResolved".
struct MCPServersSessionResolvedParams {
  std::string agentServer{};
  std::string sessionId{};
  std::vector<MCPServerStatus> injected{};
  // Kept as raw JSON, so entries from the injector pass through in whatever shape it gave them. It
  // stays unset when there are none; NotifySessionResolved never stores an empty list here.
  std::optional<std::vector<Json>> unavailable{};
  static auto Fields() {
    using S = MCPServersSessionResolvedParams;
    // Neither list is marked OmitEmpty, so the app finds both keys whether or not a server was
    // resolved.
    return std::make_tuple(core::Field("agentServer", &S::agentServer), core::Field("sessionId", &S::sessionId),
                           core::Field("injected", &S::injected), core::Field("unavailable", &S::unavailable));
  }
};

}  // namespace quillmar::agents

// These lines stand outside the namespace and so spell out full names. The plain records with
// Fields above are listed one by one; the request body and the text templates are not, so a new
// plain record needs its own line here to match.
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPSessionIDRequest);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPMetaResponse);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPRestartServerOutput);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPEmptyOutput);
QUILLMAR_EXTERN_RECORD(quillmar::agents::SessionRenameRequest);
QUILLMAR_EXTERN_RECORD(quillmar::agents::MCPSettingsRequest);
QUILLMAR_EXTERN_RECORD(quillmar::agents::MCPInputVariable);
QUILLMAR_EXTERN_RECORD(quillmar::agents::MCPSettingsServerInputs);
QUILLMAR_EXTERN_RECORD(quillmar::agents::MCPSettingsResponse);
QUILLMAR_EXTERN_RECORD(quillmar::agents::MCPSetServerDisabledRequest);
QUILLMAR_EXTERN_RECORD(quillmar::agents::MCPDeleteSecretsRequest);
QUILLMAR_EXTERN_RECORD(quillmar::agents::MCPSetInputVariableRequest);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPAgentServerDidExitParams);
QUILLMAR_EXTERN_RECORD(quillmar::agents::MCPServerStatus);
QUILLMAR_EXTERN_RECORD(quillmar::agents::MCPServersSessionResolvedParams);
