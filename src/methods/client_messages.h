// Records of the messages the helper sends to its clients, published in the
// API description beside the methods it serves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::methods {

using core::Json;

// "quillmar/acpNav/didChange": the whole navigation state.
struct ACPNavDidChangeParams {
  // Held as raw JSON, so this record imposes no shape on the state and a change inside it needs no
  // change here.
  Json state;
  // Each Field pairs a JSON key with a member pointer. The key is a separate string, so renaming
  // the C++ member leaves the wire format alone.
  static auto Fields() { return std::make_tuple(core::Field("state", &ACPNavDidChangeParams::state)); }
};

// "quillmar/localInference/didChange": the local inference state.
struct LocalInferenceDidChangeParams {
  Json state;
  static auto Fields() { return std::make_tuple(core::Field("state", &LocalInferenceDidChangeParams::state)); }
};

struct SearchSymbolDefinitionsParams {
  // A plain string, so an unset symbol is the empty string, whereas type below can tell "not
  // given" from "given but empty".
  std::string symbol;
  std::optional<std::string> type;  // always written, null when absent
  static auto Fields() {
    return std::make_tuple(core::Field("symbol", &SearchSymbolDefinitionsParams::symbol),
                           core::Field("type", &SearchSymbolDefinitionsParams::type));
  }
};

// No field here is marked OmitEmpty, so false, 0 and empty strings are written too, and a client
// can read every key without checking for its presence.
struct SymbolDefinition {
  std::string name, type, path;
  bool async = false;
  std::string receiver, signature, comment, body;
  // The initialisers matter: plain integers in a default-made record would otherwise hold
  // indeterminate values, and these fields are written even when nobody set them.
  uint32_t startLine = 0, endLine = 0, startCol = 0, endCol = 0, startOffset = 0, endOffset = 0;
  bool isTest = false;
  // The tuple repeats the member list by hand, so a new member needs a Field here as well before
  // it takes part in the coding.
  static auto Fields() {
    using S = SymbolDefinition;
    return std::make_tuple(core::Field("name", &S::name), core::Field("type", &S::type), core::Field("path", &S::path),
                           core::Field("async", &S::async), core::Field("receiver", &S::receiver),
                           core::Field("signature", &S::signature), core::Field("comment", &S::comment),
                           core::Field("body", &S::body), core::Field("startLine", &S::startLine),
                           core::Field("endLine", &S::endLine), core::Field("startCol", &S::startCol),
                           core::Field("endCol", &S::endCol), core::Field("startOffset", &S::startOffset),
                           core::Field("endOffset", &S::endOffset), core::Field("isTest", &S::isTest));
  }
};

struct SearchSymbolDefinitionsOutput {
  std::vector<SymbolDefinition> defs;
  static auto Fields() { return std::make_tuple(core::Field("defs", &SearchSymbolDefinitionsOutput::defs)); }
};

struct GetDiagnosticsParams {
  std::string uri;
  // Written even when 0, unlike waitMs, which is dropped at 0. A default record therefore sends
  // uri and severity alone.
  int severity = 0;
  int32_t waitMs = 0;
  static auto Fields() {
    return std::make_tuple(core::Field("uri", &GetDiagnosticsParams::uri),
                           core::Field("severity", &GetDiagnosticsParams::severity),
                           core::Field("waitMs", &GetDiagnosticsParams::waitMs).OmitEmpty());
  }
};

struct GetDiagnosticsOutput {
  // The elements are raw JSON, so a diagnostic can carry keys that this record does not know
  // about.
  std::vector<Json> diagnostics;
  static auto Fields() { return std::make_tuple(core::Field("diagnostics", &GetDiagnosticsOutput::diagnostics)); }
};

struct MCPOAuthURLParams {
  std::string serverID;
  std::string authURL;
  static auto Fields() {
    return std::make_tuple(core::Field("serverID", &MCPOAuthURLParams::serverID),
                           core::Field("authURL", &MCPOAuthURLParams::authURL));
  }
};

// An agent's elicitation request (selector and request in one object).
struct ACPElicitationParams {
  std::string agentServer;
  Json request;
  static auto Fields() {
    return std::make_tuple(core::Field("agentServer", &ACPElicitationParams::agentServer).OmitEmpty());
  }
};

struct ACPElicitationOutput {
  std::string action;
  Json content;
  // The action is written in every case and content only when it is not empty, so an answer may
  // consist of the action alone.
  static auto Fields() {
    return std::make_tuple(core::Field("action", &ACPElicitationOutput::action),
                           core::Field("content", &ACPElicitationOutput::content).OmitEmpty());
  }
};

struct ACPApprovalsDidChangeParams {
  std::vector<Json> pending;
  // Without OmitEmpty the key is written for an empty list too, so "nothing pending" is stated and
  // not left to be inferred.
  static auto Fields() { return std::make_tuple(core::Field("pending", &ACPApprovalsDidChangeParams::pending)); }
};

struct ACPCompactionNotification {
  std::string sessionId;
  std::string id;
  std::string phase;
  std::string summary;
  // The id and phase are written even when empty. The sessionId and summary disappear when empty,
  // so a reader must accept a message without them.
  static auto Fields() {
    using S = ACPCompactionNotification;
    return std::make_tuple(core::Field("sessionId", &S::sessionId).OmitEmpty(), core::Field("id", &S::id),
                           core::Field("phase", &S::phase), core::Field("summary", &S::summary).OmitEmpty());
  }
};

struct ACPTurnEndedNotification {
  std::string sessionId;
  static auto Fields() { return std::make_tuple(core::Field("sessionId", &ACPTurnEndedNotification::sessionId)); }
};

struct MCPServersDidChangeParams {
  // An empty tuple means no fields: the message says that something changed but not what.
  static auto Fields() { return std::tuple<>(); }
};

}  // namespace quillmar::methods
