// The pieces of registry configurations that tests reach directly: the
// registry document's records, the fetch of one agent, the conversion of a
// distribution and the per-agent cache file.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/config.h"
#include "agents/registry.h"
#include "core/context.h"
#include "core/error.h"
#include "core/record.h"

namespace quillmar::agents {

// The largest registry document read; a longer one is cut here and so fails
// to decode.
inline constexpr size_t kMaxRegistryDocumentBytes = 8u << 20;
// The whole fetch of the document: connecting, redirects and the body.
inline constexpr std::chrono::seconds kRegistryFetchTimeout{30};
// The cache file of one registry agent, in the agent's folder.
inline constexpr const char* kRegistryConfigFileName = "registry-config.json";

// A package handed to a launcher (npx or uvx).
struct ACPRegistryPackageDistribution {
  static constexpr const char* kRecordName = "acpRegistryPackageDistribution";
  static constexpr const char* kTypeName = "acpproxy.acpRegistryPackageDistribution";
  std::string package{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  static auto Fields() {
    using S = ACPRegistryPackageDistribution;
    return std::make_tuple(core::Field("package", &S::package), core::Field("args", &S::args).OmitEmpty(),
                           core::Field("env", &S::env).OmitEmpty());
  }
};

// How one registry agent is obtained.
struct ACPRegistryDistribution {
  static constexpr const char* kRecordName = "acpRegistryDistribution";
  static constexpr const char* kTypeName = "acpproxy.acpRegistryDistribution";
  std::map<std::string, AgentServerBinaryDistribution> binary{};
  std::optional<ACPRegistryPackageDistribution> npx{};
  std::optional<ACPRegistryPackageDistribution> uvx{};
  static auto Fields() {
    using S = ACPRegistryDistribution;
    return std::make_tuple(core::Field("binary", &S::binary).OmitEmpty(), core::Field("npx", &S::npx).OmitEmpty(),
                           core::Field("uvx", &S::uvx).OmitEmpty());
  }
};

struct ACPRegistryAgent {
  static constexpr const char* kRecordName = "acpRegistryAgent";
  static constexpr const char* kTypeName = "acpproxy.acpRegistryAgent";
  std::string id{};
  ACPRegistryDistribution distribution{};
  static auto Fields() {
    using S = ACPRegistryAgent;
    return std::make_tuple(core::Field("id", &S::id), core::Field("distribution", &S::distribution));
  }
};

// The registry document; keys other than these are ignored.
struct ACPAgentRegistry {
  static constexpr const char* kRecordName = "acpAgentRegistry";
  static constexpr const char* kTypeName = "acpproxy.acpAgentRegistry";
  std::vector<ACPRegistryAgent> agents{};
  static auto Fields() { return std::make_tuple(core::Field("agents", &ACPAgentRegistry::agents)); }
};

// The configuration a distribution gives, by the first that applies: npx
// with a package ("npx", "-y", the package, its arguments), uvx with a
// package ("uvx", the package, its arguments), else every binary target.
// Each has the type "registry". None applies: nothing.
std::optional<AgentServerConfig> AgentServerConfigFromRegistryDistribution(const ACPRegistryDistribution& dist);

// A copy that shares nothing with config (lists and maps are values here,
// so a copy is already deep; empty ones stay absent when encoded).
AgentServerConfig CloneAgentServerConfig(const AgentServerConfig& config);

// Fetches the registry document at url and returns the configuration of
// the first agent whose id is registryId.
core::Result<AgentServerConfig> FetchRegistryAgentServerConfig(const core::Context& ctx, const std::string& url,
                                                               const std::string& registryId);

// The cache file of registryId: the agents folder, the id as one folder
// name, "registry-config.json".
core::Result<std::string> CachedRegistryAgentServerConfigPath(const std::string& registryId);
core::Result<AgentServerConfig> LoadCachedRegistryAgentServerConfig(const std::string& registryId);
// Replaces the cache file as a whole (mode 0644), through a temporary file
// of its own beside it, so saves of one id at the same time never mix.
core::Status SaveCachedRegistryAgentServerConfig(const std::string& registryId, const AgentServerConfig& config);

}  // namespace quillmar::agents

QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPRegistryPackageDistribution);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPRegistryDistribution);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPRegistryAgent);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ACPAgentRegistry);
