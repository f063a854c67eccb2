// The app's configuration: the `initialize` request's initialization
// options. Never changed in place: a new Config is built and published whole.
#pragma once

#include <map>
#include <string>

#include "agents/config.h"
#include "core/record.h"

namespace quillmar::handler {

struct ClientCapabilitiesConfig {
  bool mcpOAuthDeepLink = false;
  static auto Fields() {
    return std::make_tuple(core::Field("mcpOAuthDeepLink", &ClientCapabilitiesConfig::mcpOAuthDeepLink).OmitEmpty());
  }
};

struct Config {
  std::string corvelHost;
  std::string corvelHostVersion;
  std::string corvelVersion;
  std::string corvelEnvironment;
  bool engagementMetricsEnabled = false;
  ClientCapabilitiesConfig clientCapabilities;
  std::string sessionId;
  agents::AgentServerMap agentServers;

  static auto Fields() {
    return std::make_tuple(core::Field("corvelHost", &Config::corvelHost).OmitEmpty(),
                           core::Field("corvelHostVersion", &Config::corvelHostVersion).OmitEmpty(),
                           core::Field("corvelVersion", &Config::corvelVersion).OmitEmpty(),
                           core::Field("corvelEnvironment", &Config::corvelEnvironment).OmitEmpty(),
                           core::Field("engagementMetricsEnabled", &Config::engagementMetricsEnabled).OmitEmpty(),
                           core::Field("clientCapabilities", &Config::clientCapabilities),
                           core::Field("sessionId", &Config::sessionId).OmitEmpty(),
                           core::Field("agentServers", &Config::agentServers).OmitEmpty());
  }
};

// Decodes the initialization options: absent or null give an empty Config;
// anything but an object fails ("Initialize.initializationOptions was not a
// map: %T"); keys match without regard to case; a value of the wrong type
// fails the whole decoding.
core::Result<Config> fromInitializationOptions(const core::Json& options);

// "testing" and "development" (exact) switch on request validation and
// DEBUG logging.
inline bool IsDevEnvironment(const std::string& env) { return env == "testing" || env == "development"; }

}  // namespace quillmar::handler

QUILLMAR_EXTERN_RECORD(quillmar::handler::ClientCapabilitiesConfig);
QUILLMAR_EXTERN_RECORD(quillmar::handler::Config);
