// The per-agent cache of session configuration: what an agent last
// reported (options, modes, commands, prompt capabilities, agent
// information), kept as the app sent it so the app can show it before the
// agent starts again.
#include <string>

#include "core/gofmt.h"
#include "nav/store.h"
#include "nav/util.h"

namespace quillmar::nav {

using core::Context;
using core::Error;
using core::Fail;
using core::RawJson;
using core::Result;

namespace {

// The text of raw, or fallback when raw is empty or only white space.
std::string rawJSONOrDefault(const RawJson& raw, const char* fallback) {
  if (trimSpace(raw.text()).empty()) return fallback;
  return raw.text();
}

Result<RawJson> storedRaw(const std::string& text) {
  auto raw = RawJson::FromText(text);
  if (!raw) return Fail(raw.error());
  return *raw;
}

}  // namespace

Result<std::optional<methods::ACPNavConfigCacheEntry>> Store::GetConfigCache(const Context& ctx,
                                                                            const std::string& agentServer) {
  std::string name = normalizeAgentServerName(agentServer);
  auto fail = [&](const Error& e) { return Fail(Error::Wrap(e, "getting ACP config cache for " + core::GoQuote(name))); };
  if (!db) return fail(sqlite::ErrConnDone());
  auto row = db->QueryRow(ctx,
                          "SELECT agent_server, config_options_json, modes_json, available_commands_json,"
                          " prompt_capabilities_json, agent_info_json, cached_at"
                          " FROM acp_config_cache WHERE agent_server = ?",
                          {name});
  std::string stored, options, modes, commands, prompt, info, cachedAt;
  core::Status st;
  if (row) st = row->Scan(stored, options, modes, commands, prompt, info, cachedAt);
  const Error& err = row ? (st ? Error() : st.error()) : row.error();
  if (err) {
    if (err.Is(sqlite::ErrNoRows())) return std::optional<methods::ACPNavConfigCacheEntry>();
    return fail(err);
  }
  methods::ACPNavConfigCacheEntry entry;
  entry.AgentServer = stored;
  entry.CachedAt = cachedAt;
  struct Column {
    const std::string* text;
    RawJson* dest;
  } columns[] = {{&options, &entry.ConfigOptions},
                 {&modes, &entry.Modes},
                 {&commands, &entry.AvailableCommands},
                 {&prompt, &entry.PromptCapabilities},
                 {&info, &entry.AgentInfo}};
  for (auto& c : columns) {
    auto raw = storedRaw(*c.text);
    if (!raw) return fail(raw.error());
    *c.dest = std::move(*raw);
  }
  return std::optional<methods::ACPNavConfigCacheEntry>(std::move(entry));
}

Result<methods::ACPNavConfigCacheEntry> Store::UpsertConfigCache(const Context& ctx, const std::string& agentServer,
                                                                 const RawJson& configOptions, const RawJson& modes,
                                                                 const RawJson& availableCommands,
                                                                 const RawJson& promptCapabilities,
                                                                 const RawJson& agentInfo) {
  std::string name = normalizeAgentServerName(agentServer);
  auto fail = [&](const Error& e) {
    return Fail(Error::Wrap(e, "upserting ACP config cache for " + core::GoQuote(name)));
  };
  if (!db) return fail(sqlite::ErrConnDone());
  std::string options = rawJSONOrDefault(configOptions, "[]");
  std::string modesText = rawJSONOrDefault(modes, "null");
  std::string commands = rawJSONOrDefault(availableCommands, "[]");
  std::string prompt = rawJSONOrDefault(promptCapabilities, "null");
  std::string info = rawJSONOrDefault(agentInfo, "null");
  std::string now = nowString();
  auto r = db->Exec(ctx,
                    "INSERT INTO acp_config_cache (agent_server, config_options_json, modes_json,"
                    " available_commands_json, prompt_capabilities_json, agent_info_json, cached_at)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?)"
                    " ON CONFLICT(agent_server) DO UPDATE SET config_options_json = excluded.config_options_json,"
                    " modes_json = excluded.modes_json, available_commands_json = excluded.available_commands_json,"
                    " prompt_capabilities_json = excluded.prompt_capabilities_json,"
                    " agent_info_json = excluded.agent_info_json, cached_at = excluded.cached_at",
                    {name, options, modesText, commands, prompt, info, now});
  if (!r) return fail(r.error());
  methods::ACPNavConfigCacheEntry entry;
  entry.AgentServer = name;
  entry.CachedAt = now;
  struct Column {
    const std::string* text;
    RawJson* dest;
  } columns[] = {{&options, &entry.ConfigOptions},
                 {&modesText, &entry.Modes},
                 {&commands, &entry.AvailableCommands},
                 {&prompt, &entry.PromptCapabilities},
                 {&info, &entry.AgentInfo}};
  for (auto& c : columns) {
    auto raw = storedRaw(*c.text);
    if (!raw) return fail(raw.error());
    *c.dest = std::move(*raw);
  }
  return entry;
}

}  // namespace quillmar::nav
