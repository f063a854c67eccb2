// Agent configurations from the agent registry: the registry document is
// fetched at every resolution, the agent's distribution becomes a
// configuration, and the last one fetched per agent is kept in a cache file
// that stands in when a later fetch fails.
#include <mutex>

#include "agents/registry.h"
#include "agents/registry_config_internal.h"
#include "core/dirs.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_impl.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPRegistryPackageDistribution);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPRegistryDistribution);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPRegistryAgent);
QUILLMAR_INSTANTIATE_RECORD(quillmar::agents::ACPAgentRegistry);

namespace quillmar::agents {

namespace {

using core::Error;
using core::Fail;

std::mutex& urlMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::string& urlSetting() {
  static auto* url = new std::string("https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json");
  return *url;
}

// The registry client: the shared redirect policy, and the document cut at
// its limit rather than failed, so that an overlong one fails to decode.
std::shared_ptr<net::HTTPClient> registryHTTPClient(net::Clock::duration timeout) {
  net::HTTPClientOptions o = RegistryHTTPClientOptions(timeout);
  o.maxBodyBytes = kMaxRegistryDocumentBytes;
  o.cutBodyAtLimit = true;
  return net::NewHTTPClient(std::move(o));
}

// Reads the first JSON value of a stream and leaves whatever follows it, as
// a stream decoder does: no value at all is "EOF", a value cut short is
// "unexpected EOF", a syntax error inside the value is named as usual.
core::Result<core::Json> decodeFirstJsonValue(std::string_view text) {
  size_t start = 0;
  while (start < text.size() &&
         (text[start] == ' ' || text[start] == '\n' || text[start] == '\r' || text[start] == '\t'))
    ++start;
  if (start == text.size()) return Fail("EOF");
  size_t end = text.size();
  if (text[start] == '{' || text[start] == '[') {
    // The value ends where its outermost bracket closes; brackets inside
    // strings do not count. Malformed text is left to the decoder.
    size_t depth = 0;
    bool inString = false, escaped = false;
    for (size_t i = start; i < text.size(); ++i) {
      char c = text[i];
      if (inString) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        end = i + 1;
        break;
      }
    }
  }
  core::JsonDecoded d = core::DecodeJsonText(text.substr(0, end));
  if (!d.ok) return Fail(d.error == "unexpected end of JSON input" ? "unexpected EOF" : d.error);
  return std::move(d.value);
}

}  // namespace

std::string RegistryURL() {
  std::lock_guard lk(urlMu());
  return urlSetting();
}

void SetRegistryURL(std::string url) {
  std::lock_guard lk(urlMu());
  urlSetting() = std::move(url);
}

std::optional<AgentServerConfig> AgentServerConfigFromRegistryDistribution(const ACPRegistryDistribution& dist) {
  if (dist.npx && !dist.npx->package.empty()) {
    AgentServerConfig c{.type = "registry", .command = "npx", .args = {"-y", dist.npx->package}, .env = dist.npx->env};
    c.args.insert(c.args.end(), dist.npx->args.begin(), dist.npx->args.end());
    return c;
  }
  if (dist.uvx && !dist.uvx->package.empty()) {
    AgentServerConfig c{.type = "registry", .command = "uvx", .args = {dist.uvx->package}, .env = dist.uvx->env};
    c.args.insert(c.args.end(), dist.uvx->args.begin(), dist.uvx->args.end());
    return c;
  }
  if (!dist.binary.empty()) return AgentServerConfig{.type = "registry", .binary = dist.binary};
  return std::nullopt;
}

AgentServerConfig CloneAgentServerConfig(const AgentServerConfig& config) { return config; }

core::Result<AgentServerConfig> FetchRegistryAgentServerConfig(const core::Context& ctx, const std::string& url,
                                                               const std::string& registryId) {
  if (auto s = CheckRegistryURLString(url); !s) return Fail(Error::Wrap(s.error(), "acpproxy: fetch ACP registry"));

  std::string body;
  net::HTTPRequest req;
  req.url = url;
  req.onBody = [&body](std::string_view piece) -> core::Status {
    body.append(piece);
    return {};
  };
  auto resp = registryHTTPClient(kRegistryFetchTimeout)->Do(ctx, req);
  if (!resp) return Fail(Error::Wrap(resp.error(), "acpproxy: fetch ACP registry"));
  if (resp->status < 200 || resp->status > 299)
    return Fail("acpproxy: fetch ACP registry: HTTP " + std::to_string(resp->status));

  auto doc = decodeFirstJsonValue(body);
  if (!doc) return Fail(Error::Wrap(doc.error(), "acpproxy: decode ACP registry"));
  body.clear();
  body.shrink_to_fit();
  ACPAgentRegistry registry;
  if (auto s = core::FromJson(*doc, registry); !s) return Fail(Error::Wrap(s.error(), "acpproxy: decode ACP registry"));

  for (const auto& agent : registry.agents) {
    if (agent.id != registryId) continue;
    // Only the first agent of an id counts, usable or not.
    if (auto config = AgentServerConfigFromRegistryDistribution(agent.distribution)) return std::move(*config);
    return Fail("acpproxy: ACP registry agent " + core::GoQuote(registryId) + " has no supported distribution");
  }
  return Fail("acpproxy: ACP registry agent " + core::GoQuote(registryId) + " not found");
}

core::Result<std::string> CachedRegistryAgentServerConfigPath(const std::string& registryId) {
  auto dir = nav::AgentsCacheDir();
  if (!dir) return Fail(dir.error());
  return core::JoinPath(core::JoinPath(*dir, nav::SafePathPart(registryId)), kRegistryConfigFileName);
}

core::Result<AgentServerConfig> LoadCachedRegistryAgentServerConfig(const std::string& registryId) {
  auto path = CachedRegistryAgentServerConfigPath(registryId);
  if (!path) return Fail(path.error());
  auto text = core::ReadWholeFile(*path);
  if (!text) return Fail(text.error());
  auto json = core::ParseJson(*text);
  if (!json) return Fail(json.error());
  AgentServerConfig config;
  if (auto s = core::FromJson(*json, config); !s) return Fail(s.error());
  return config;
}

core::Status SaveCachedRegistryAgentServerConfig(const std::string& registryId, const AgentServerConfig& config) {
  auto path = CachedRegistryAgentServerConfigPath(registryId);
  if (!path) return Fail(path.error());
  std::string dir = path->substr(0, path->find_last_of('/'));
  if (int e = core::MkdirAll(dir, 0755); e != 0) return Fail(Error::Errno("mkdir", dir, e));
  // Every save writes a temporary file of its own, so two saves of one id
  // at the same time each rename a whole file into place.
  core::AtomicWriteOptions options;
  options.mode = 0644;
  options.tempPrefix = std::string(kRegistryConfigFileName) + ".tmp-";
  auto written = core::AtomicWrite(*path, core::DumpJson(core::ToJson(config)), options);
  if (!written) return Fail(written.error().cause);
  return {};
}

core::Result<AgentServerConfig> RegistryAgentServerConfig(const core::Context& ctx, const std::string& registryId) {
  auto fetched = FetchRegistryAgentServerConfig(ctx, RegistryURL(), registryId);
  if (!fetched) {
    auto cached = LoadCachedRegistryAgentServerConfig(registryId);
    if (!cached) return Fail(AgentInstallError{registryId, fetched.error()}.ToError());
    core::log::Warn("acpproxy: using cached ACP registry config after fetch failure",
                    {{"agent", registryId}, {"err", fetched.error()}});
    return std::move(*cached);
  }
  if (auto s = SaveCachedRegistryAgentServerConfig(registryId, *fetched); !s)
    core::log::Debug("acpproxy: failed to cache ACP registry config", {{"agent", registryId}, {"err", s.error()}});
  return CloneAgentServerConfig(*fetched);
}

}  // namespace quillmar::agents
