// The per-agent cache of session configuration: what an agent last
// reported (options, modes, commands, prompt capabilities, agent
// information), kept as the app sent it so the app can show it before the
// agent starts again.
#include <array>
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
  // Trimming serves only the test; text that is not blank is returned with its white space as
  // sent.
  if (trimSpace(raw.text()).empty()) return fallback;
  return raw.text();
}

// Turns stored text back into RawJson. Text that FromText refuses is passed on as an error, not
// replaced by a default.
Result<RawJson> storedRaw(const std::string& text) {
  auto raw = RawJson::FromText(text);
  if (!raw) return Fail(raw.error());
  return *raw;
}

// An entry from the stored texts of its five values, in the order config
// options, modes, available commands, prompt capabilities, agent info.
Result<nav::ACPNavConfigCacheEntry> cacheEntry(const std::string& agentServer, const std::string& cachedAt,
                                               const std::array<std::string, 5>& texts) {
  nav::ACPNavConfigCacheEntry entry;
  entry.AgentServer = agentServer;
  entry.CachedAt = cachedAt;
  // The order must match the texts both callers pass: texts[1], for example, lands in Modes. A
  // sixth value needs a change here, in the array size and in both callers.
  RawJson* dests[] = {&entry.ConfigOptions, &entry.Modes, &entry.AvailableCommands, &entry.PromptCapabilities,
                      &entry.AgentInfo};
  for (size_t i = 0; i < texts.size(); i++) {
    // One unreadable text fails the whole entry, so a half-filled one is not returned.
    auto raw = storedRaw(texts[i]);
    if (!raw) return Fail(raw.error());
    *dests[i] = std::move(*raw);
  }
  return entry;
}

}  // namespace

// Separates three outcomes: an error, an empty optional when nothing is cached for the agent, and
// the entry. The name is normalised as in UpsertConfigCache, so a blank name and "default" both
// find the row of "quillmar".
Result<std::optional<nav::ACPNavConfigCacheEntry>> Store::GetConfigCache(const Context& ctx,
                                                                         const std::string& agentServer) {
  std::string name = normalizeAgentServerName(agentServer);
  // Captures name by reference and puts the normalised form in the message, so errors show the key
  // that was looked up.
  auto fail = [&](const Error& e) {
    return Fail(Error::Wrap(e, "getting ACP config cache for " + core::GoQuote(name)));
  };
  if (!db) return fail(sqlite::ErrConnDone());
  std::string stored, options, modes, commands, prompt, info, cachedAt;
  // The columns fill the variables after the bound name by position, so the SELECT list and those
  // variables must keep the same order.
  auto found = queryOptionalRow(ctx, *db,
                                "SELECT agent_server, config_options_json, modes_json, available_commands_json,"
                                " prompt_capabilities_json, agent_info_json, cached_at"
                                " FROM acp_config_cache WHERE agent_server = ?",
                                {name}, stored, options, modes, commands, prompt, info, cachedAt);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<nav::ACPNavConfigCacheEntry>();
  auto entry = cacheEntry(stored, cachedAt, {options, modes, commands, prompt, info});
  if (!entry) return fail(entry.error());
  return std::optional<nav::ACPNavConfigCacheEntry>(std::move(*entry));
}

// Stores the five values as one snapshot: a blank argument overwrites the stored value with its
// default instead of keeping it. A caller that wants to change one value has to pass the other
// four again.
Result<nav::ACPNavConfigCacheEntry> Store::UpsertConfigCache(const Context& ctx, const std::string& agentServer,
                                                             const RawJson& configOptions, const RawJson& modes,
                                                             const RawJson& availableCommands,
                                                             const RawJson& promptCapabilities,
                                                             const RawJson& agentInfo) {
  std::string name = normalizeAgentServerName(agentServer);
  auto fail = [&](const Error& e) {
    return Fail(Error::Wrap(e, "upserting ACP config cache for " + core::GoQuote(name)));
  };
  if (!db) return fail(sqlite::ErrConnDone());
  // The two lists fall back to an empty array and the other three to null, so each column holds
  // JSON text even when the agent reported nothing. Blank modes, for example, are stored as the
  // four characters null.
  std::string options = rawJSONOrDefault(configOptions, "[]");
  std::string modesText = rawJSONOrDefault(modes, "null");
  std::string commands = rawJSONOrDefault(availableCommands, "[]");
  std::string prompt = rawJSONOrDefault(promptCapabilities, "null");
  std::string info = rawJSONOrDefault(agentInfo, "null");
  // The same time goes into the row and into the returned entry, so CachedAt agrees with the
  // database.
  std::string now = nowString();
  // In SQLite, excluded stands for the row the INSERT tried to add. When the agent already has a
  // row, its other columns are all overwritten, so there is one row per agent. A new column has to
  // be added to the insert list, the values and the update list alike.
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
  // Built from the texts just written rather than read back, so the caller sees the defaults that
  // were filled in, and the normalised name.
  auto entry = cacheEntry(name, now, {options, modesText, commands, prompt, info});
  if (!entry) return fail(entry.error());
  return std::move(*entry);
}

}  // namespace quillmar::nav
