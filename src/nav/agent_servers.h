// The agent-server records shared by the configuration file, the legacy
// database rows, the navigation server and the wire, the one rule that
// normalises agent-server names, and the interfaces through which the
// navigation server reads and replaces the configured agent servers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/record.h"

namespace quillmar::nav {

// The built-in agent server; it needs no command.
inline constexpr const char* kBuiltinAgentServer = "quillmar";

// One downloadable archive for one platform.
struct ACPAgentServerBinaryDistribution {
  std::string Archive;
  std::string SHA256;
  std::string Cmd;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;

  static auto Fields() {
    using core::Field;
    using T = ACPAgentServerBinaryDistribution;
    return std::make_tuple(Field("archive", &T::Archive),            // address of the archive
                           Field("sha256", &T::SHA256).OmitEmpty(),  // expected SHA-256 of the archive as 64 hex digits
                           Field("cmd", &T::Cmd),                    // path of the program inside the unpacked archive
                           Field("args", &T::Args).OmitEmpty(),      // its arguments
                           Field("env", &T::Env).OmitEmpty());       // its environment
  }
};

// One agent server.
struct ACPAgentServerConfig {
  std::string Type;  // "registry", "custom" or "local"
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  // Keyed by target ("darwin-x86_64", "linux-x86_64", ...).
  std::map<std::string, ACPAgentServerBinaryDistribution> Binary;
  std::map<std::string, std::string> DefaultConfigOptions;

  static auto Fields() {
    using core::Field;
    using T = ACPAgentServerConfig;
    return std::make_tuple(Field("type", &T::Type).OmitEmpty(),        // registry, custom or local
                           Field("command", &T::Command).OmitEmpty(),  // program that starts the agent
                           Field("args", &T::Args).OmitEmpty(),        // its arguments
                           Field("env", &T::Env).OmitEmpty(),          // extra environment variables
                           Field("binary", &T::Binary).OmitEmpty(),    // downloadable archives, one per platform
                           Field("default_config_options", &T::DefaultConfigOptions)
                               .OmitEmpty());  // session configuration options applied by default
  }
};

// Agent servers by name.
using ACPAgentServers = std::map<std::string, ACPAgentServerConfig>;

// Trimmed; empty or exactly "default" becomes "quillmar". Every agent-server
// name the store keeps, looks up or compares goes through this.
std::string normalizeAgentServerName(std::string_view name);

// Where the configured agent servers and the default one are kept.
class AgentServerStore {
 public:
  virtual ~AgentServerStore() = default;
  virtual core::Result<std::string> GetDefaultAgentServer(const core::Context& ctx) = 0;
  virtual core::Result<ACPAgentServers> ListAgentServers(const core::Context& ctx) = 0;
  // Writes servers only while the store holds none.
  virtual core::Status SeedAgentServersIfNeeded(const core::Context& ctx, const ACPAgentServers& servers) = 0;
  // Replaces the set; an absent default keeps the stored one.
  virtual core::Status SetAgentServers(const core::Context& ctx, const ACPAgentServers& servers,
                                       const std::optional<std::string>& defaultName) = 0;
};

// A store that also records agent servers installed from the registry.
class InstalledRegistryAgentServerStore {
 public:
  virtual ~InstalledRegistryAgentServerStore() = default;
  virtual core::Status RecordInstalledRegistryAgentServer(const core::Context& ctx, const std::string& name,
                                                          const ACPAgentServerConfig& config) = 0;
};

}  // namespace quillmar::nav

QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPAgentServerBinaryDistribution);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPAgentServerConfig);
