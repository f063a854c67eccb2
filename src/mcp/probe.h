// The connection test: a short-lived MCP session with a connector (a child
// process speaking one JSON-RPC message per line, or streamable HTTP) that
// performs the handshake, lists the tools and keeps nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/record.h"

namespace quillmar::mcp {

struct ProbeResult {
  bool ok = false;
  int toolCount = 0;
  std::vector<std::string> toolNames;
  std::string error;
  std::optional<core::TimePoint> checkedAt;  // set when the probe succeeded
};

struct ProbeInput {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string bearerToken;
};

// Never fails: a failure is a result with ok false and error set. The whole
// probe is bounded by 30 seconds from its start.
ProbeResult ProbeServer(const core::Context& ctx, const ProbeInput& in);

// A message without id: {"jsonrpc":"2.0","method":...,"params":...}.
std::string marshalNotification(const std::string& method, const core::Json& params);

// A reply read from the server.
struct ProbeReply {
  int64_t id = 0;
  std::optional<core::Json> result;
  bool hasError = false;
  int64_t errorCode = 0;
  std::string errorMessage;
};
// One line or body decoded as a reply; nullopt when it is none (an id that is
// not an integer included).
std::optional<ProbeReply> DecodeProbeReply(std::string_view text);
// The first "data:" line of an event stream that holds the reply to id.
std::optional<ProbeReply> parseSSEForID(std::string_view body, int64_t id);

}  // namespace quillmar::mcp
