/*
 * Brings configured agent servers into the form the rest of the helper uses and keeps an agent's
 * own errors recognizable. NormalizeAgentServers settles each name first, then reduces built-in
 * entries through BuiltIn and copies others unchanged.
 */
#include "agents/config.h"

namespace quillmar::agents {

bool IsSelfPlaceholder(const std::string& command) { return command == "{{SELF}}" || command == "{{$SELF}}"; }

std::string NormalizeAgentServerName(const std::string& name) {
  if (name.empty() || name == "default") return kDefaultAgentServer;
  return name;
}

namespace {
// A built-in entry: the configured type, variables, builds and defaults; the
// command and its arguments only when the command names a real program.
AgentServerConfig BuiltIn(const AgentServerConfig& in) {
  AgentServerConfig out;
  out.type = in.type;
  out.env = in.env;
  out.binary = in.binary;
  out.defaultConfigOptions = in.defaultConfigOptions;
  // Arguments go with the command: if it is empty or a placeholder, both are dropped.
  if (!in.command.empty() && !IsSelfPlaceholder(in.command)) {
    out.command = in.command;
    out.args = in.args;
  }
  return out;
}
}  // namespace

AgentServerMap NormalizeAgentServers(const AgentServerMap& configured) {
  AgentServerMap out;
  // Ensures a default entry even for an empty configuration. Names that normalize to it replace
  // this entry, and each other, without merging.
  out[kDefaultAgentServer] = AgentServerConfig{};
  for (const auto& [rawName, cfg] : configured) {
    std::string name = NormalizeAgentServerName(rawName);
    if (name == kDefaultAgentServer) {
      out[name] = BuiltIn(cfg);
    } else if (name == kLocalAgentServer) {
      AgentServerConfig local = BuiltIn(cfg);
      if (local.type.empty()) local.type = kLocalAgentServer;
      out[name] = std::move(local);
    } else {
      out[name] = cfg;
    }
  }
  return out;
}

std::optional<core::WireError> FindACPRequestError(const core::Error& err) {
  if (!err) return std::nullopt;
  // An application error is not returned itself, but its causes are still searched, depth first.
  if (const auto& w = err.wire(); w && !w->application) return w;
  for (const auto& c : err.causes())
    if (auto f = FindACPRequestError(c)) return f;
  return std::nullopt;
}

core::Error PreserveACPError(const std::string& context, const core::Error& err) {
  if (!err) return {};
  // The context is dropped here so the agent's error goes out as received.
  if (auto w = FindACPRequestError(err)) return core::Error::Wire(*w);
  return core::Error::Wrap(err, context);
}

}  // namespace quillmar::agents
