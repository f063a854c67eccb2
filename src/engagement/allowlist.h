// What engagement reports may say: every text that leaves the machine passes
// one of these pure functions first. An empty result means "leave it out".
#pragma once

#include <string>
#include <string_view>

namespace quillmar::engagement {

// Surrounding white space trimmed, then cut to its first 128 code points.
std::string bounded(std::string_view s);

// "vs", "vscode" or "desktop" (trimmed, lower-cased); anything else "unknown".
std::string normalizeSurface(std::string_view host);
// "testing", "development" or "production" (trimmed, lower-cased); else "unknown".
std::string normalizeEnvironment(std::string_view env);

// A phone's origin: "remote:" DEVICE "/" CONNECTION, both non-empty.
struct RemoteOrigin {
  bool remote = false;
  std::string deviceID;
  std::string connectionID;
};
RemoteOrigin remoteOrigin(std::string_view origin);

// "claude", "codex", "quillmar" or "custom", from the agent server and name.
std::string agentFamily(std::string_view agentServer, std::string_view agentName);
// "Codex", "Claude", "Quillmar"; nothing for "custom".
std::string publicAgentName(std::string_view family);
// 1 to 32 bytes of digits and dots (after trimming); else nothing.
std::string publicVersion(std::string_view version);
// One of the agent protocol's stop reasons, exactly; else nothing.
std::string publicStopReason(std::string_view reason);
// One of twelve levels after trimming, lower-casing and "-"/" " to "_".
std::string publicThinkingLevel(std::string_view level);
// A known model name, or a model family with its variant; else nothing.
std::string publicModelName(std::string_view name);

}  // namespace quillmar::engagement
