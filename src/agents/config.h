// The configured form of an agent server, the normalisation of the
// configured map, the configuration supplier the proxy reads on every start
// and session call, and the one convention for a failed call to an agent.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/record.h"

namespace quillmar::agents {

using core::Json;

// The built-in agent servers.
inline constexpr const char* kDefaultAgentServer = "quillmar";
inline constexpr const char* kLocalAgentServer = "local";

// One downloadable build for one platform target.
struct AgentServerBinaryDistribution {
  std::string archive{};
  std::string sha256{};
  std::string cmd{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  static auto Fields() {
    using S = AgentServerBinaryDistribution;
    return std::make_tuple(core::Field("archive", &S::archive), core::Field("sha256", &S::sha256).OmitEmpty(),
                           core::Field("cmd", &S::cmd), core::Field("args", &S::args).OmitEmpty(),
                           core::Field("env", &S::env).OmitEmpty());
  }
  friend bool operator==(const AgentServerBinaryDistribution&, const AgentServerBinaryDistribution&) = default;
};

// One agent server as configured (the app's "agentServers" values and the
// registry cache file use the same keys).
struct AgentServerConfig {
  std::string type{};
  std::string command{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  std::map<std::string, AgentServerBinaryDistribution> binary{};
  std::map<std::string, std::string> defaultConfigOptions{};
  static auto Fields() {
    using S = AgentServerConfig;
    return std::make_tuple(core::Field("type", &S::type).OmitEmpty(), core::Field("command", &S::command).OmitEmpty(),
                           core::Field("args", &S::args).OmitEmpty(), core::Field("env", &S::env).OmitEmpty(),
                           core::Field("binary", &S::binary).OmitEmpty(),
                           core::Field("default_config_options", &S::defaultConfigOptions).OmitEmpty());
  }
  friend bool operator==(const AgentServerConfig&, const AgentServerConfig&) = default;
};

using AgentServerMap = std::map<std::string, AgentServerConfig>;

// An installed registry build, ready to run.
struct PreparedBinary {
  std::string program{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
};

// "{{SELF}}" and "{{$SELF}}": a built-in entry that names the helper itself.
bool IsSelfPlaceholder(const std::string& command);

// A blank name and "default" are the built-in agent server "quillmar"; every
// other name (" default", "Default") is its own.
std::string NormalizeAgentServerName(const std::string& name);

// A new map that always holds "quillmar"; the input is not changed. The
// built-in entries drop a self-placeholder command with its arguments, and
// "local" gets the type "local" when it has none; other entries are kept as
// configured. When several names mean "quillmar", the last in key order wins.
AgentServerMap NormalizeAgentServers(const AgentServerMap& configured);

// Environment variables an agent server gets from another subsystem.
using AgentServerEnvProvider =
    std::function<core::Result<std::map<std::string, std::string>>(const core::Context&, const std::string& name)>;
// Whether an agent server is ready for a session call.
using AgentServerReadinessProvider = std::function<core::Result<bool>(const core::Context&, const std::string& name)>;
// MCP servers to add to a new session, and the statuses of the user's
// connectors that could not be offered (both raw JSON lists).
struct MCPInjection {
  std::vector<Json> servers{};
  std::vector<Json> unavailable{};
};
using MCPServerInjector = std::function<core::Result<MCPInjection>(const core::Context&, const std::string& name,
                                                                   const Json& mcpCapabilities)>;

struct HandlerConfig {
  // The working directory of new agents and of sessions without their own.
  std::string workingDir{};
  // The configured agent servers, not yet normalised.
  AgentServerMap agentServers;
  // Each may be absent.
  AgentServerEnvProvider envProvider{};
  AgentServerReadinessProvider ready{};
  MCPServerInjector mcpInjector{};
};

// Called afresh for every validation, start, readiness check and injection.
using ConfigFn = std::function<HandlerConfig()>;

// The agent's own error object in err's chain: a wire error that is not one
// of the application's.
std::optional<core::WireError> FindACPRequestError(const core::Error& err);

// An agent's error object passes unchanged (code, message and data, as a
// wire error the method table sends as it is); any other error becomes
// "<context>: <error>" wrapping it. No error gives no error.
core::Error PreserveACPError(const std::string& context, const core::Error& err);

}  // namespace quillmar::agents

QUILLMAR_EXTERN_RECORD(quillmar::agents::AgentServerBinaryDistribution);
QUILLMAR_EXTERN_RECORD(quillmar::agents::AgentServerConfig);
