// Params of the agent-server methods: an agent-server selector and a request
// of the agent protocol read from one JSON object.
#pragma once

#include <string>

#include "core/record.h"

namespace quillmar::methods {

// The agent-server selector.
struct ACPAgentServerParams {
  std::string agentServer;
  static auto Fields() {
    return std::make_tuple(core::Field("agentServer", &ACPAgentServerParams::agentServer).OmitEmpty());
  }
};

// Two-pass decoding: the selector first (only "agentServer" is read), then
// the same object into the request by its own rules. The selector is set
// only when both passes succeed.
template <class Request>
core::Status DecodeACPParams(const core::Json& in, ACPAgentServerParams& selector, Request& request) {
  ACPAgentServerParams sel;
  if (auto s = core::FromJson(in, sel); !s) return s;
  if (!in.is_null() && !in.is_object())
    return core::Fail("json: cannot unmarshal " + core::JsonKindName(in) + " into Go value of type " +
                      core::TypeNameOf<ACPAgentServerParams>());
  if (auto s = core::FromJson(in, request); !s) return s;
  selector = std::move(sel);
  return {};
}

// A params record: the selector beside one embedded request. Encoding writes
// the keys of both side by side ("agentServer" left out when empty) unless
// kBare is set, in which case it encodes exactly as the request does.
template <class Request, bool kBare = false>
struct ACPParams {
  ACPAgentServerParams selector;
  Request request;

  void ToJson(core::Json& out) const {
    out = core::ToJson(request);
    if (kBare || selector.agentServer.empty()) return;
    core::Json merged = {{"agentServer", selector.agentServer}};
    for (auto& [k, v] : out.items()) merged[k] = v;
    out = std::move(merged);
  }
  void FromJson(const core::Json& in, core::DecodeContext& dc) {
    if (auto s = DecodeACPParams(in, selector, request); !s) dc.Fail(s.error());
  }
  static core::Json JsonSchema(core::SchemaRegistry& reg) { return core::SchemaOf<Request>(reg); }
};

}  // namespace quillmar::methods
