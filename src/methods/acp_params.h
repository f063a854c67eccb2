// Params of the agent-server methods: an agent-server selector and a request
// of the agent protocol read from one JSON object.
#pragma once

#include <string>
#include <vector>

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

namespace quillmar::methods {

// An agent's MCP capabilities from its answer to initialisation: which
// transports of MCP servers it accepts besides stdio.
struct McpCapabilities {
  core::Json meta;  // "_meta", passed along; null when absent
  bool acp = false;
  bool http = false;
  bool sse = false;
  static auto Fields() {
    return std::make_tuple(
        core::Field("_meta", &McpCapabilities::meta).OmitEmpty(), core::Field("acp", &McpCapabilities::acp).OmitEmpty(),
        core::Field("http", &McpCapabilities::http).OmitEmpty(), core::Field("sse", &McpCapabilities::sse).OmitEmpty());
  }
};

// A name and value pair of an MCP server description (environment variable
// or HTTP header).
struct McpNameValue {
  std::string name;
  std::string value;
  static auto Fields() {
    return std::make_tuple(core::Field("name", &McpNameValue::name), core::Field("value", &McpNameValue::value));
  }
};

// One entry of a session request's "mcpServers": a stdio server, or an HTTP
// or SSE server ("type" "http" / "sse").
struct McpServer {
  enum class Kind { Stdio, Http, Sse };
  Kind kind = Kind::Stdio;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<McpNameValue> env;
  std::string url;
  std::vector<McpNameValue> headers;

  void ToJson(core::Json& out) const {
    auto pairs = [](const std::vector<McpNameValue>& v) {
      core::Json a = core::Json::array();
      for (const auto& p : v) a.push_back({{"name", p.name}, {"value", p.value}});
      return a;
    };
    if (kind == Kind::Stdio) {
      out = {{"name", name}, {"command", command}, {"args", args}, {"env", pairs(env)}};
    } else {
      out = {{"type", kind == Kind::Http ? "http" : "sse"}, {"name", name}, {"url", url}, {"headers", pairs(headers)}};
    }
  }
};

}  // namespace quillmar::methods

QUILLMAR_EXTERN_RECORD(quillmar::methods::ACPAgentServerParams);
QUILLMAR_EXTERN_RECORD(quillmar::methods::McpCapabilities);
QUILLMAR_EXTERN_RECORD(quillmar::methods::McpNameValue);
