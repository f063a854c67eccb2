// The older home of the agent-server settings: rows of agent_servers and
// two metadata keys (the default agent server and the seeding flag). The
// configuration file has taken their place; these operations remain so the
// rows can be read once and moved into it, and so the database can serve
// as the agent-server store until the file store is installed.
#include <string>

#include "core/gofmt.h"
#include "nav/store.h"
#include "nav/util.h"

namespace quillmar::nav {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr const char* kDefaultAgentServerKey = "default_agent_server";
constexpr const char* kAgentServersSeededKey = "agent_servers_seeded";

std::string quoteName(const std::string& name) { return core::GoQuote(name); }

// Inserts one row per server inside the caller's transaction and leaves the commit to the caller.
// It stops at the first error, so the caller must not commit after a failure. The servers should
// have been through normalizeAgentServers, since names and commands are written as they come. Type
// is not among the columns, so ListAgentServers returns it empty.
Status insertAgentServers(const Context& ctx, sqlite::Tx& tx, const ACPAgentServers& servers) {
  // Taken once, so the rows of one call share the same created_at and updated_at.
  std::string now = nowString();
  for (const auto& [name, cfg] : servers) {
    auto args = marshalJSONField(cfg.Args, core::Json::array());
    if (!args) return Fail(Error::Wrap(args.error(), "encoding args for agent server " + quoteName(name)));
    auto env = marshalJSONField(cfg.Env, core::Json::object());
    if (!env) return Fail(Error::Wrap(env.error(), "encoding env for agent server " + quoteName(name)));
    auto binary = marshalJSONField(cfg.Binary, core::Json::object());
    if (!binary) return Fail(Error::Wrap(binary.error(), "encoding binary config for agent server " + quoteName(name)));
    auto options = marshalJSONField(cfg.DefaultConfigOptions, core::Json::object());
    if (!options) {
      return Fail(Error::Wrap(options.error(), "encoding default config options for agent server " + quoteName(name)));
    }
    auto r = tx.Exec(ctx,
                     "INSERT INTO agent_servers (name, command, args_json, env_json, binary_json,"
                     " default_config_options_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     {name, cfg.Command, *args, *env, *binary, *options, now, now});
    if (!r) return Fail(Error::Wrap(r.error(), "inserting agent server " + quoteName(name)));
  }
  return {};
}

}  // namespace

// Builds a new map and leaves the input alone. One unusable entry fails the whole set, so callers
// run this before they open a transaction.
Result<ACPAgentServers> normalizeAgentServers(const ACPAgentServers& servers) {
  ACPAgentServers out;
  for (const auto& [rawName, cfg] : servers) {
    std::string name = normalizeAgentServerName(rawName);
    ACPAgentServerConfig entry = cfg;
    entry.Command = trimSpace(entry.Command);
    // Either a command or a binary distribution is enough, and the built-in server needs neither.
    // The command was trimmed above, so one of only spaces counts as missing: "custom" with
    // command "  " and no binary fails, while "default" with the same values passes as "quillmar".
    if (entry.Command.empty() && entry.Binary.empty() && name != kBuiltinAgentServer) {
      return Fail("agent server " + quoteName(name) + " command is required");
    }
    // Of two names that normalise alike, the one sorting last is kept.
    out[name] = std::move(entry);
  }
  return out;
}

// Returns an empty string when no default was ever recorded, which differs from a recorded blank
// value: that one normalises to "quillmar".
Result<std::string> Store::GetDefaultAgentServer(const Context& ctx) {
  if (!db) return Fail(Error::Wrap(sqlite::ErrConnDone(), "getting default agent server"));
  std::string value;
  auto found = queryOptionalRow(ctx, *db, "SELECT value FROM metadata WHERE key = ?", {kDefaultAgentServerKey}, value);
  if (!found) return Fail(Error::Wrap(found.error(), "getting default agent server"));
  if (!*found) return std::string();
  return normalizeAgentServerName(value);
}

Result<ACPAgentServers> Store::ListAgentServers(const Context& ctx) {
  if (!db) return Fail(Error::Wrap(sqlite::ErrConnDone(), "listing agent servers"));
  auto rows = db->Query(ctx,
                        "SELECT name, command, args_json, env_json, binary_json, default_config_options_json"
                        " FROM agent_servers ORDER BY name");
  if (!rows) return Fail(Error::Wrap(rows.error(), "listing agent servers"));
  ACPAgentServers out;
  for (;;) {
    auto more = rows->Next();
    // Next has three outcomes: an error, a false value at the end of the rows, and a true value
    // when a row is ready to scan.
    if (!more) return Fail(more.error());
    if (!*more) break;
    std::string name, command, args, env, binary, options;
    if (auto st = rows->Scan(name, command, args, env, binary, options); !st) {
      return Fail(Error::Wrap(st.error(), "scanning agent server"));
    }
    ACPAgentServerConfig cfg;
    cfg.Command = command;
    // A JSON column that cannot be decoded fails the whole listing, with the server's name in the
    // error, so callers do not get a partial set.
    if (auto st = decodeJSONField(args, cfg.Args); !st) {
      return Fail(Error::Wrap(st.error(), "decoding args for agent server " + quoteName(name)));
    }
    if (auto st = decodeJSONField(env, cfg.Env); !st) {
      return Fail(Error::Wrap(st.error(), "decoding env for agent server " + quoteName(name)));
    }
    if (auto st = decodeJSONField(binary, cfg.Binary); !st) {
      return Fail(Error::Wrap(st.error(), "decoding binary config for agent server " + quoteName(name)));
    }
    if (auto st = decodeJSONField(options, cfg.DefaultConfigOptions); !st) {
      return Fail(Error::Wrap(st.error(), "decoding default config options for agent server " + quoteName(name)));
    }
    // The name is used as stored; SetAgentServers and SeedAgentServersIfNeeded normalise it before
    // writing.
    out[name] = std::move(cfg);
  }
  return out;
}

// Replaces the whole set rather than merging: a server absent from the argument is gone
// afterwards. The rows, the seeding flag and the default change in one transaction, so a reader
// does not see the new servers with the old default.
Status Store::SetAgentServers(const Context& ctx, const ACPAgentServers& servers,
                              const std::optional<std::string>& defaultName) {
  // Checked before the transaction begins, so an invalid entry fails without any row being
  // deleted.
  auto normalized = normalizeAgentServers(servers);
  if (!normalized) return Fail(normalized.error());
  if (!db) return Fail(sqlite::ErrConnDone());
  // Immediate takes SQLite's write lock at the start instead of at the first write.
  auto tx = db->Begin(ctx, sqlite::TxMode::Immediate);
  if (!tx) return Fail(Error::Wrap(tx.error(), "starting tx"));
  if (auto r = tx->Exec(ctx, "DELETE FROM agent_servers"); !r) {
    return Fail(Error::Wrap(r.error(), "clearing agent servers"));
  }
  if (auto st = insertAgentServers(ctx, *tx, *normalized); !st) return st;
  // Setting the servers also counts as seeding, even with an empty set, so a later
  // SeedAgentServersIfNeeded leaves them alone. The flag may already be there, hence the replace.
  if (auto r =
          tx->Exec(ctx, "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, 'true')", {kAgentServersSeededKey});
      !r) {
    return Fail(Error::Wrap(r.error(), "recording agent server seed marker"));
  }
  // Without a value the stored default stays. A blank value is not the same as none: it is
  // recorded as "quillmar".
  if (defaultName) {
    if (auto r = tx->Exec(ctx, "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                          {kDefaultAgentServerKey, normalizeAgentServerName(*defaultName)});
        !r) {
      return Fail(Error::Wrap(r.error(), "recording default agent server"));
    }
  }
  return tx->Commit();
}

// The flag alone decides whether to seed; the rows are not counted. A set that was emptied on
// purpose through SetAgentServers therefore stays empty.
Status Store::SeedAgentServersIfNeeded(const Context& ctx, const ACPAgentServers& servers) {
  if (!db) return Fail(sqlite::ErrConnDone());
  int64_t one = 0;
  auto seeded = queryOptionalRow(ctx, *db, "SELECT 1 FROM metadata WHERE key = ?", {kAgentServersSeededKey}, one);
  if (!seeded) return Fail(Error::Wrap(seeded.error(), "checking agent server seed marker"));
  if (*seeded) return {};
  auto normalized = normalizeAgentServers(servers);
  if (!normalized) return Fail(normalized.error());
  auto tx = db->Begin(ctx, sqlite::TxMode::Immediate);
  if (!tx) return Fail(Error::Wrap(tx.error(), "starting tx"));
  if (auto s = insertAgentServers(ctx, *tx, *normalized); !s) return s;
  // Written in the same transaction as the rows, so the flag is not set unless the servers were
  // stored too.
  if (auto r = tx->Exec(ctx, "INSERT INTO metadata (key, value) VALUES (?, 'true')", {kAgentServersSeededKey}); !r) {
    return Fail(Error::Wrap(r.error(), "recording agent server seed marker"));
  }
  return tx->Commit();
}

}  // namespace quillmar::nav
