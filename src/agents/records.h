// Records of the agents area that travel on the wire: what the helper sends
// every surface about agent sessions and approvals, and the elicitation
// request an agent makes of the user.
#pragma once

#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::agents {

// An agent's elicitation request (selector and request in one object).
struct ACPElicitationParams {
  static constexpr const char* kTypeName = "methods.ACPElicitationParams";
  std::string agentServer;
  core::Json request;
  static auto Fields() {
    return std::make_tuple(core::Field("agentServer", &ACPElicitationParams::agentServer).OmitEmpty());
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

struct ACPApprovalsDidChangeParams {
  static constexpr const char* kTypeName = "methods.ACPApprovalsDidChangeParams";
  std::vector<core::Json> pending;
  static auto Fields() { return std::make_tuple(core::Field("pending", &ACPApprovalsDidChangeParams::pending)); }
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

QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPElicitationParams);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPElicitationOutput);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPApprovalsDidChangeParams);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPCompactionNotification);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPTurnEndedNotification);
