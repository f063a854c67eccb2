// Records of the agents area that travel on the wire: what the helper sends
// every surface about agent sessions and approvals, and the elicitation
// request an agent makes of the user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::agents {

// What an agent asks the user through an elicitation (also the body of the
// agent's "_quillmar/elicitation" request).
struct ElicitationRequest {
  static constexpr const char* kTypeName = "methods.ElicitationRequest";
  std::string sessionId{};
  std::string mode{};  // "form" or "url"
  std::string message{};
  std::string elicitationId{};
  core::RawJson requestedSchema{};
  std::string url{};
  core::Json meta{};  // an object, or null when absent
  static auto Fields() {
    using S = ElicitationRequest;
    return std::make_tuple(core::Field("sessionId", &S::sessionId).OmitEmpty(), core::Field("mode", &S::mode),
                           core::Field("message", &S::message), core::Field("elicitationId", &S::elicitationId),
                           core::Field("requestedSchema", &S::requestedSchema).OmitEmpty(),
                           core::Field("url", &S::url).OmitEmpty(), core::Field("_meta", &S::meta).OmitEmpty());
  }
};

// An agent's elicitation request: the agent-server selector beside the
// request's own keys.
struct ACPElicitationParams {
  static constexpr const char* kTypeName = "methods.ACPElicitationParams";
  std::string agentServer;
  ElicitationRequest request;
  static auto Fields() {
    return std::make_tuple(core::Field("agentServer", &ACPElicitationParams::agentServer).OmitEmpty(),
                           core::Embed(&ACPElicitationParams::request));
  }
};

struct ACPElicitationOutput {
  static constexpr const char* kTypeName = "methods.ACPElicitationOutput";
  std::string action;
  core::Json content;
  static auto Fields() {
    return std::make_tuple(core::Field("action", &ACPElicitationOutput::action),
                           core::Field("content", &ACPElicitationOutput::content).OmitEmpty());
  }
};

// A permission request's tool call and options, as the agent sent them.
struct ACPApprovalPermission {
  static constexpr const char* kTypeName = "methods.ACPApprovalPermission";
  core::RawJson toolCall{};
  core::RawJson options{};
  static auto Fields() {
    return std::make_tuple(core::Field("toolCall", &ACPApprovalPermission::toolCall),
                           core::Field("options", &ACPApprovalPermission::options));
  }
};

// One request of an agent that waits for the user.
struct ACPApproval {
  static constexpr const char* kTypeName = "methods.ACPApproval";
  std::string agentServer{};
  std::string sessionId{};
  std::string kind{};  // "permission" or "elicitation"
  std::string id{};    // the tool call id, or the elicitation id
  std::optional<ACPApprovalPermission> permission{};
  std::optional<ElicitationRequest> elicitation{};
  std::string createdAt{};  // RFC 3339, UTC, whole seconds
  static auto Fields() {
    using S = ACPApproval;
    return std::make_tuple(
        core::Field("agentServer", &S::agentServer), core::Field("sessionId", &S::sessionId),
        core::Field("kind", &S::kind), core::Field("id", &S::id), core::Field("permission", &S::permission).OmitEmpty(),
        core::Field("elicitation", &S::elicitation).OmitEmpty(), core::Field("createdAt", &S::createdAt).OmitEmpty());
  }
};

// The whole pending set, in arrival order ([] when nothing is pending).
struct ACPApprovalsDidChangeParams {
  static constexpr const char* kTypeName = "methods.ACPApprovalsDidChangeParams";
  std::vector<ACPApproval> pending;
  static auto Fields() { return std::make_tuple(core::Field("pending", &ACPApprovalsDidChangeParams::pending)); }
};

// An answer to one pending request.
struct ACPApprovalsRespondParams {
  static constexpr const char* kTypeName = "methods.ACPApprovalsRespondParams";
  std::string agentServer{};
  std::string sessionId{};
  std::string kind{};
  std::string id{};
  std::string optionId{};
  std::vector<std::string> overrideRules{};
  std::string action{};
  core::Json content{};
  static auto Fields() {
    using S = ACPApprovalsRespondParams;
    return std::make_tuple(
        core::Field("agentServer", &S::agentServer), core::Field("sessionId", &S::sessionId),
        core::Field("kind", &S::kind), core::Field("id", &S::id), core::Field("optionId", &S::optionId).OmitEmpty(),
        core::Field("overrideRules", &S::overrideRules).OmitEmpty(), core::Field("action", &S::action).OmitEmpty(),
        core::Field("content", &S::content).OmitEmpty());
  }
};

struct ACPApprovalsRespondOutput {
  static constexpr const char* kTypeName = "methods.ACPApprovalsRespondOutput";
  std::string outcome;  // "accepted", "invalid" or "already_resolved"
  static auto Fields() { return std::make_tuple(core::Field("outcome", &ACPApprovalsRespondOutput::outcome)); }
};

struct ACPCompactionNotification {
  static constexpr const char* kTypeName = "methods.ACPCompactionNotification";
  std::string sessionId;
  std::string id;
  std::string phase;
  std::string summary;
  static auto Fields() {
    using S = ACPCompactionNotification;
    return std::make_tuple(core::Field("sessionId", &S::sessionId).OmitEmpty(), core::Field("id", &S::id),
                           core::Field("phase", &S::phase), core::Field("summary", &S::summary).OmitEmpty());
  }
};

struct ACPTurnEndedNotification {
  static constexpr const char* kTypeName = "methods.ACPTurnEndedNotification";
  std::string sessionId;
  static auto Fields() { return std::make_tuple(core::Field("sessionId", &ACPTurnEndedNotification::sessionId)); }
};

}  // namespace quillmar::agents

QUILLMAR_EXTERN_RECORD(quillmar::agents::ElicitationRequest);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPElicitationParams);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPApprovalPermission);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPApproval);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPApprovalsRespondParams);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPApprovalsRespondOutput);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPElicitationOutput);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPApprovalsDidChangeParams);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPCompactionNotification);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPTurnEndedNotification);
