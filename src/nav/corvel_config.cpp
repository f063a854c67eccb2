/*
 * Keeps agent server settings in one JSON file and the details of installed registry agents in a
 * second file beside it. A registry entry in the first file holds little more than its type and
 * options; listing swaps in the matching install record when that record is usable. The store's
 * methods hold mu_ while they touch the files, and those that write also hold a file lock across
 * load, change and save. Every save of the configuration starts from the keys just loaded, so keys
 * this code does not know survive. Repair runs in three steps, with its resolver called between
 * two locked sections.
 */
#include "nav/corvel_config.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "nav/agent_installs.h"
#include "core/dirs.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/record.h"
#include "nav/store.h"
#include "nav/util.h"

namespace quillmar::nav {

using core::Context;
using core::Error;
using core::Fail;
using core::Json;
using core::Result;
using core::Status;

namespace {

constexpr const char* kConfigFileName = "corvel.json";
constexpr const char* kInstallsFileName = "corvel-registry-installs.json";
constexpr const char* kSchemaAddress = "https://quillmar.dev/assets/schemas/corvel/v1.json";
constexpr const char* kLocalAgentServer = "local";

// Joined into the errors of parseError, which only the loading of the configuration file uses.
// IsCorvelConfigParseError looks for it.
QUILLMAR_SENTINEL(ErrCorvelConfigParse, "corvel config: malformed file")

Error parseError(const std::string& path, const std::string& cause) {
  return Error::WrapWithText(Error::Join({Error::New(cause), ErrCorvelConfigParse()}),
                             "corvel config: parsing " + path + ": " + cause);
}

// Where and what the fault of a text that does not parse is: line, column
// and the reader's complaint (which quotes at most the one character it
// stopped at, never a token of the file such as an API key).
std::string syntaxFault(const std::string& text, const core::JsonDecoded& decoded) {
  size_t pos = std::min(decoded.errorOffset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + decoded.error;
}

// "/a/b.json" gives "/a", "/b.json" gives "/", and a bare "b.json" gives "", which callers take as
// having no folder to create or join.
std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads the whole file; nullopt when it does not exist.
Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  int err = 0;
  auto text = core::ReadWholeFile(path, &err);
  if (!text) {
    // Only a missing file counts as absent. Any other failure must stay an error, or a caller
    // would take an unreadable file for an empty one and save over it.
    if (err == ENOENT) return std::optional<std::string>();
    return Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// Replaces path (or the file its link names) with content: mode 0600, a
// temporary file in the same folder, flushed, renamed into place. A file
// that already holds content with mode 0600 is left as it is: a start that
// re-saves an unchanged document costs no flush to disk.
Status writeReplacing(const std::string& path, const std::string& content) {
  // The cheap checks come first: the content is read and compared only if mode and size already
  // match. A file with equal content but mode 0644 is still rewritten, which brings it to 0600.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 &&
                        static_cast<size_t>(st.st_size) == content.size()) {
    // A failed read here is not reported; it just falls through to the normal write.
    if (auto current = readIfPresent(path); current && *current && **current == content) return {};
  }
  auto slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  core::AtomicWriteOptions options{
      .mode = 0600, .tempPrefix = "." + base + ".", .tempSuffix = ".tmp", .followLink = true};
  auto r = core::AtomicWrite(path, content, options);
  if (!r) return Fail(r.error().cause);
  return {};
}

// Writes doc in its written form to path, creating the folder first. what
// names the file in the errors ("" for the configuration file itself,
// "registry installs " for the installs file).
Status writeDocument(const std::string& path, const Json& doc, const std::string& what) {
  std::string dir = folderOf(path);
  if (!dir.empty()) {
    if (int e = core::MkdirAll(dir, 0755)) {
      return Fail(Error::Wrap(Error::Errno("mkdir", dir, e), "corvel config: creating " + what + "directory"));
    }
  }
  if (auto st = writeReplacing(path, corvelWrittenForm(doc)); !st) {
    return Fail(Error::Wrap(st.error(), "corvel config: writing " + what + path));
  }
  return {};
}

// Adds the two managed entries to a listing only; nothing here reaches the file. The count checks
// come first because operator[] would otherwise change an entry the user has configured.
ACPAgentServers withManagedAgentServers(ACPAgentServers servers) {
  if (!servers.count(kBuiltinAgentServer)) servers[kBuiltinAgentServer].Type = "custom";
  if (!servers.count(kLocalAgentServer)) servers[kLocalAgentServer].Type = "local";
  return servers;
}

// Tells whether the record of an already normalized name can be used. A command is accepted
// without looking for it on disk, while a binary must have its program present for the running
// platform.
bool installedConfigAvailable(const std::string& name, const ACPAgentServers& installs) {
  auto it = installs.find(name);
  if (it == installs.end()) return false;
  const auto& record = it->second;
  if (!record.Command.empty()) return true;
  return !record.Binary.empty() && installedCorvelRegistryBinaryAvailable(name, record.Binary);
}

// A resolved or recorded configuration as the install record of name: type
// "registry" and the default options of the file's entry.
ACPAgentServerConfig asInstallRecord(ACPAgentServerConfig config, const std::map<std::string, std::string>& options) {
  config.Type = "registry";
  config.DefaultConfigOptions = options;
  return config;
}

// Joins configuration and install records by normalized name. A registry entry with no usable
// record is passed on as stored, so it still appears in the listing. If two raw names normalize to
// the same name, the one met later wins.
ACPAgentServers resolveCorvelConfigAgentServers(const ACPAgentServers& servers, const ACPAgentServers& installs) {
  ACPAgentServers out;
  for (const auto& [rawName, entry] : servers) {
    std::string name = normalizeAgentServerName(rawName);
    if (entry.Type == "registry" && installedConfigAvailable(name, installs)) {
      // at() cannot throw here, because installedConfigAvailable has just found the name. The
      // options come from the configuration, not from the record.
      out[name] = asInstallRecord(installs.at(name), entry.DefaultConfigOptions);
    } else {
      out[name] = entry;
    }
  }
  return out;
}

// Turns database rows into configuration entries. A row with binaries keeps only its options and
// becomes a registry entry, whose install record is looked up separately; every other row becomes
// custom. A "local" row without a command also turns custom here, but
// compactCorvelConfigAgentServers writes it as local again.
ACPAgentServers normalizeMigratedAgentServers(const ACPAgentServers& rows) {
  ACPAgentServers out;
  for (const auto& [rawName, row] : rows) {
    ACPAgentServerConfig entry;
    if (!row.Binary.empty()) {
      entry.Type = "registry";
      entry.DefaultConfigOptions = row.DefaultConfigOptions;
    } else {
      entry = row;
      entry.Type = "custom";
      entry.Binary.clear();
    }
    out[normalizeAgentServerName(rawName)] = std::move(entry);
  }
  return out;
}

// A registry agent without a usable install. It holds copies, since it is used after the lock it
// was gathered under is released; name is already normalized.
struct RepairCandidate {
  std::string name;
  ACPAgentServerConfig configured;
};

}  // namespace

std::string CorvelConfigPath() {
  // The variable is read on each call, and an empty value counts as unset.
  if (const char* p = ::getenv("QUILLMAR_CORVEL_CONFIG_PATH"); p && *p) return p;
  return core::QuillmarConfigFile(kConfigFileName);
}

// An empty configuration path gives an empty result, which the load and save of installs take as
// having no file to work on.
std::string corvelRegistryInstallsPath(const std::string& path) {
  if (path.empty()) return "";
  std::string dir = folderOf(path);
  return dir.empty() ? kInstallsFileName : core::JoinPath(dir, kInstallsFileName);
}

bool IsCorvelConfigParseError(const Error& err) { return err && err.Is(ErrCorvelConfigParse()); }

// Checks and tidies entries before they are saved; the first bad one fails the whole set. An entry
// with no type and command " foo " becomes custom with command "foo". Registry entries need no
// command, since theirs lives in the install record.
Result<ACPAgentServers> normalizeCorvelConfigAgentServers(const ACPAgentServers& servers) {
  ACPAgentServers out;
  for (const auto& [rawName, cfg] : servers) {
    std::string name = normalizeAgentServerName(rawName);
    ACPAgentServerConfig entry = cfg;
    entry.Type = trimSpace(entry.Type);
    entry.Command = trimSpace(entry.Command);
    if (entry.Type == "registry") {
      // taken as it is
    } else if (name == kLocalAgentServer) {
      // A type given for the local entry is kept, and its command may be empty.
      if (entry.Type.empty()) entry.Type = "local";
    } else {
      entry.Type = "custom";
      // The built-in agent may be listed without a command; any other custom entry needs a command
      // or a binary.
      if (entry.Command.empty() && entry.Binary.empty() && name != kBuiltinAgentServer) {
        return Fail("agent server " + core::GoQuote(name) + " command is required");
      }
    }
    out[name] = std::move(entry);
  }
  return out;
}

// Reduces entries to what the configuration file stores. It also undoes the join made for a
// listing: if a caller lists the agents and passes them back to SetAgentServers, the command,
// arguments and binaries of registry agents are dropped here and stay in the installs file alone.
ACPAgentServers compactCorvelConfigAgentServers(const ACPAgentServers& servers) {
  ACPAgentServers out;
  for (const auto& [rawName, entry] : servers) {
    std::string name = normalizeAgentServerName(rawName);
    ACPAgentServerConfig stored;
    // This test comes first, so a bare local entry is stored as local whatever type it carries.
    if (name == kLocalAgentServer && entry.Command.empty() && entry.Binary.empty()) {
      // Having binaries is enough to be stored as a registry entry, even if the type says
      // otherwise.
      stored.Type = "local";
    } else if (entry.Type == "registry" || !entry.Binary.empty()) {
      stored.Type = "registry";
      stored.DefaultConfigOptions = entry.DefaultConfigOptions;
    } else {
      stored.Type = trimSpace(entry.Type).empty() ? "custom" : entry.Type;
      stored.Command = entry.Command;
      stored.Args = entry.Args;
      stored.Env = entry.Env;
      stored.DefaultConfigOptions = entry.DefaultConfigOptions;
    }
    out[name] = std::move(stored);
  }
  return out;
}

// True when the record has a complete entry for the running platform and its program exists under
// the install root. An unsupported platform, or a missing archive or command, gives false rather
// than an error.
bool installedCorvelRegistryBinaryAvailable(const std::string& name,
                                            const std::map<std::string, ACPAgentServerBinaryDistribution>& binary) {
  auto target = RunningBinaryTarget();
  if (!target) return false;
  auto it = binary.find(*target);
  if (it == binary.end() || it->second.Archive.empty() || it->second.Cmd.empty()) return false;
  auto root = BinaryInstallRoot(name, it->second.Archive, it->second.SHA256);
  if (!root) return false;
  std::string folder = core::CleanPath(*root);
  std::string program = core::CleanPath(folder + "/" + it->second.Cmd);
  // The trailing slash makes the prefix test stop at a folder boundary: with folder "/a/b", the
  // program "/a/bc/run" does not match "/a/b/", though it would match "/a/b". The root folder is
  // left as "/" because "//" would match nothing.
  std::string below = folder == "/" ? folder : folder + "/";
  if (program != folder && program.compare(0, below.size(), below) != 0) return false;
  return pathExists(program);
}

// Produces the exact bytes of both files: two-space indent, three characters escaped, a final
// newline. writeReplacing compares these bytes with the file, so changing the form makes the next
// save rewrite files whose data is the same.
std::string corvelWrittenForm(const Json& doc) {
  std::string dumped = core::DumpJson(doc, 2);
  std::string out;
  out.reserve(dumped.size() + 16);
  // Outside strings JSON has no <, > or &, so every one met is inside a
  // string and its escape keeps the value.
  for (char c : dumped) {
    // Going byte by byte cannot break a UTF-8 character, since the bytes of multi-byte characters
    // are all 0x80 or above.
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

CorvelConfigAgentServerStore::CorvelConfigAgentServerStore(std::string path) : path_(std::move(path)) {}

// Call with mu_ held, and keep the result in a variable until the save is done, so that load and
// save form one step for others taking the same lock. The one lock beside path_ covers the
// installs file too. An empty path gives an empty lock.
Result<core::FileLock> CorvelConfigAgentServerStore::lockFilesLocked() {
  if (path_.empty()) return core::FileLock();
  auto lock = core::LockBeside(path_, 0600, 0755);
  if (!lock) return Fail(Error::Wrap(lock.error(), "corvel config: locking"));
  return lock;
}

// Call with mu_ held. servers stays unset when there is no path or no file; a file without
// "agent_servers" gives an empty set instead, and ListAgentServers treats the two differently.
Result<CorvelConfigAgentServerStore::Loaded> CorvelConfigAgentServerStore::loadLocked() {
  Loaded out;
  if (path_.empty()) return out;
  auto text = readIfPresent(path_);
  if (!text) return Fail(Error::Wrap(text.error(), "corvel config: reading " + path_));
  if (!*text) return out;
  auto decoded = core::DecodeJsonText(**text);
  if (!decoded.ok) return Fail(parseError(path_, syntaxFault(**text, decoded)));
  if (!decoded.value.is_object()) {
    return Fail(parseError(path_, "the document is " + std::string(decoded.value.type_name()) + ", not an object"));
  }
  ACPAgentServers servers;
  for (auto& [key, value] : decoded.value.items()) {
    if (key == "agent_servers") {
      if (auto st = core::FromJson(value, servers); !st) return Fail(parseError(path_, st.error().text()));
    } else if (key == "default_agent_server") {
      if (auto st = core::FromJson(value, out.defaultName); !st) return Fail(parseError(path_, st.error().text()));
    }
    // Keeps the raw value of each key, known or not, for saveLocked to write back.
    out.keys[key] = value;
  }
  out.servers = std::move(servers);
  return out;
}

// Call with mu_ and the file lock held, passing the keys from the load made under that lock; a key
// left out of them disappears from the file.
Status CorvelConfigAgentServerStore::saveLocked(const ACPAgentServers& servers, const std::string& defaultName,
                                                std::map<std::string, Json> keys) {
  if (path_.empty()) return {};
  // An existing "$schema" is left alone.
  if (!keys.count("$schema")) keys["$schema"] = kSchemaAddress;
  keys["agent_servers"] = core::ToJson(compactCorvelConfigAgentServers(servers));
  std::string def = trimSpace(defaultName);
  // A blank default removes the key instead of storing an empty string.
  if (def.empty()) {
    keys.erase("default_agent_server");
  } else {
    keys["default_agent_server"] = normalizeAgentServerName(def);
  }
  Json doc = Json::object();
  for (auto& [k, v] : keys) doc[k] = std::move(v);
  return writeDocument(path_, doc, "");
}

// Call with mu_ held. A missing file means no installs. Errors here lack the parse sentinel, so
// IsCorvelConfigParseError is false for a malformed installs file.
Result<ACPAgentServers> CorvelConfigAgentServerStore::loadInstallsLocked() {
  ACPAgentServers out;
  std::string path = corvelRegistryInstallsPath(path_);
  if (path.empty()) return out;
  auto text = readIfPresent(path);
  if (!text) return Fail(Error::Wrap(text.error(), "corvel config: reading registry installs " + path));
  if (!*text) return out;
  auto decoded = core::DecodeJsonText(**text);
  if (!decoded.ok) {
    return Fail(
        Error::Wrap(Error::New(syntaxFault(**text, decoded)), "corvel config: parsing registry installs " + path));
  }
  if (!decoded.value.is_object()) {
    return Fail(
        Error::Wrap(Error::New("the document is not an object"), "corvel config: parsing registry installs " + path));
  }
  if (auto it = decoded.value.find("agent_servers"); it != decoded.value.end()) {
    if (auto st = core::FromJson(*it, out); !st) {
      return Fail(Error::Wrap(st.error(), "corvel config: parsing registry installs " + path));
    }
  }
  return out;
}

// Writes the records in full, unlike the reduced entries of the configuration file.
// "agent_servers" is the only key written, and it is left out when there are no installs.
Status CorvelConfigAgentServerStore::saveInstallsLocked(const ACPAgentServers& installs) {
  std::string path = corvelRegistryInstallsPath(path_);
  if (path.empty()) return {};
  Json doc = Json::object();
  if (!installs.empty()) doc["agent_servers"] = core::ToJson(installs);
  return writeDocument(path, doc, "registry installs ");
}

Result<ACPAgentServers> CorvelConfigAgentServerStore::ListAgentServers(const Context&) {
  // Readers take no file lock: writers rename a complete file into place, so a read meets either
  // the old text or the new.
  std::lock_guard lk(mu_);
  auto loaded = loadLocked();
  if (!loaded) return Fail(loaded.error());
  // Without a configuration file the list is empty, with not even the managed entries; once a file
  // exists, they are added.
  if (!loaded->servers) return ACPAgentServers{};
  auto installs = loadInstallsLocked();
  if (!installs) return Fail(installs.error());
  return withManagedAgentServers(resolveCorvelConfigAgentServers(*loaded->servers, *installs));
}

Result<std::string> CorvelConfigAgentServerStore::GetDefaultAgentServer(const Context&) {
  std::lock_guard lk(mu_);
  auto loaded = loadLocked();
  if (!loaded) return Fail(loaded.error());
  return normalizeAgentServerName(loaded->defaultName);
}

// Replaces the whole set of servers. The input is checked before any lock is taken, so a bad entry
// leaves the file untouched. The load is still needed for the other keys and the default name, and
// a malformed file fails the call instead of being overwritten.
Status CorvelConfigAgentServerStore::SetAgentServers(const Context&, const ACPAgentServers& servers,
                                                     const std::optional<std::string>& defaultName) {
  auto normalized = normalizeCorvelConfigAgentServers(servers);
  if (!normalized) return Fail(normalized.error());
  std::lock_guard lk(mu_);
  auto files = lockFilesLocked();
  if (!files) return Fail(files.error());
  auto loaded = loadLocked();
  if (!loaded) return Fail(loaded.error());
  // No default given means keep the stored one.
  std::string def = defaultName ? normalizeAgentServerName(*defaultName) : loaded->defaultName;
  return saveLocked(*normalized, def, std::move(loaded->keys));
}

Status CorvelConfigAgentServerStore::SeedAgentServersIfNeeded(const Context&, const ACPAgentServers& servers) {
  std::lock_guard lk(mu_);
  auto files = lockFilesLocked();
  if (!files) return Fail(files.error());
  auto loaded = loadLocked();
  if (!loaded) return Fail(loaded.error());
  // A present but empty set counts as not seeded. Seeds are checked only after this point, so bad
  // ones go unreported when servers exist.
  if (loaded->servers && !loaded->servers->empty()) return {};
  auto normalized = normalizeCorvelConfigAgentServers(servers);
  if (!normalized) return Fail(normalized.error());
  return saveLocked(*normalized, loaded->defaultName, std::move(loaded->keys));
}

// Adds or replaces one record in the installs file only; the configuration file is not changed, so
// the agent needs its own registry entry there to use the record.
Status CorvelConfigAgentServerStore::RecordInstalledRegistryAgentServer(const Context&, const std::string& name,
                                                                        const ACPAgentServerConfig& config) {
  std::lock_guard lk(mu_);
  auto files = lockFilesLocked();
  if (!files) return Fail(files.error());
  std::string key = normalizeAgentServerName(name);
  auto installs = loadInstallsLocked();
  if (!installs) return Fail(installs.error());
  ACPAgentServerConfig record = config;
  record.Type = "registry";
  (*installs)[key] = std::move(record);
  return saveInstallsLocked(*installs);
}

// Moves the database rows into the file and then empties them, so a repeated run finds no rows and
// returns early.
Status CorvelConfigAgentServerStore::MigrateFromDB(const Context& ctx, AgentServerStore* db) {
  if (!db) return {};
  std::lock_guard lk(mu_);
  auto files = lockFilesLocked();
  if (!files) return Fail(files.error());
  auto loaded = loadLocked();
  if (!loaded) return Fail(loaded.error());
  auto rows = db->ListAgentServers(ctx);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return {};
  ACPAgentServers merged = normalizeMigratedAgentServers(*rows);
  if (loaded->servers) {
    // The file wins over the database: with rows a and b, and a file holding b and c, the result
    // is a from the database and b and c from the file.
    for (const auto& [name, entry] : *loaded->servers) merged[name] = entry;
  }
  std::string def = loaded->defaultName;
  // The database default is used only if the file has none.
  if (trimSpace(def).empty()) {
    auto stored = db->GetDefaultAgentServer(ctx);
    if (!stored) return Fail(stored.error());
    def = *stored;
  }
  // The save must come before the clearing: if it fails, the rows are still there for the next
  // run. If the clearing fails, the next run merges the same rows again and the file's entries
  // still win.
  if (auto st = saveLocked(merged, def, std::move(loaded->keys)); !st) return st;
  return db->SetAgentServers(ctx, ACPAgentServers{}, std::string());
}

// Finds registry agents without a usable install, resolves them, then records those that are still
// wanted.
Status CorvelConfigAgentServerStore::RepairInstalledRegistryAgentServers(const Context& ctx,
                                                                         const RegistryAgentServerResolver& resolver) {
  if (!resolver) return {};
  std::vector<RepairCandidate> candidates;
  {
    std::lock_guard lk(mu_);
    auto loaded = loadLocked();
    if (!loaded) return Fail(loaded.error());
    auto installs = loadInstallsLocked();
    if (!installs) return Fail(installs.error());
    bool hasBuiltin = false;
    if (loaded->servers) {
      hasBuiltin = loaded->servers->count(kBuiltinAgentServer) > 0;
      for (const auto& [rawName, entry] : *loaded->servers) {
        if (entry.Type != "registry") continue;
        std::string name = normalizeAgentServerName(rawName);
        if (!installedConfigAvailable(name, *installs)) candidates.push_back({name, entry});
      }
    }
    // The built-in agent is repaired even when the configuration does not list it. If it is listed
    // as custom, it is left alone.
    if (!hasBuiltin && !installedConfigAvailable(kBuiltinAgentServer, *installs)) {
      ACPAgentServerConfig builtin;
      builtin.Type = "registry";
      candidates.push_back({kBuiltinAgentServer, builtin});
    }
  }
  if (candidates.empty()) return {};

  std::map<std::string, ACPAgentServerConfig> accepted;
  for (const auto& c : candidates) {
    auto resolved = resolver(ctx, c.name);
    // An agent that cannot be resolved is skipped without an error, so it does not stop the
    // others.
    if (!resolved) continue;
    ACPAgentServerConfig config = asInstallRecord(*resolved, c.configured.DefaultConfigOptions);
    // A resolved configuration counts only if it can run here: it names a command, or its binary
    // is already on disk.
    if (!config.Command.empty() || installedCorvelRegistryBinaryAvailable(c.name, config.Binary)) {
      accepted[c.name] = std::move(config);
    }
  }
  if (accepted.empty()) return {};

  std::lock_guard lk(mu_);
  auto files = lockFilesLocked();
  if (!files) return Fail(files.error());
  // Both files are read again, as they may have changed while no lock was held; the earlier copies
  // must not be saved.
  auto loaded = loadLocked();
  if (!loaded) return Fail(loaded.error());
  auto installs = loadInstallsLocked();
  if (!installs) return Fail(installs.error());
  bool changed = false;
  for (auto& [name, config] : accepted) {
    ACPAgentServerConfig entry;
    bool found = false;
    if (loaded->servers) {
      for (const auto& [rawName, e] : *loaded->servers) {
        if (normalizeAgentServerName(rawName) == name) {
          // Takes the entry as it is now, so options edited during resolving are the ones
          // recorded.
          entry = e;
          found = true;
        }
      }
    }
    if (!found) {
      // An agent removed from the configuration meanwhile is dropped; only the built-in one may be
      // missing there.
      if (name != kBuiltinAgentServer) continue;
      entry.Type = "registry";
    }
    // Skips an agent that has since been switched to another type or gained a usable record, so a
    // newer install is not overwritten.
    if (entry.Type != "registry" || installedConfigAvailable(name, *installs)) continue;
    (*installs)[name] = asInstallRecord(config, entry.DefaultConfigOptions);
    changed = true;
  }
  if (!changed) return {};
  return saveInstallsLocked(*installs);
}

}  // namespace quillmar::nav
