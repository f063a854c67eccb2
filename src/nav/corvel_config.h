// The agent-server configuration file "corvel.json", a file people also edit
// by hand, and "corvel-registry-installs.json" beside it, which keeps for
// each agent server from the agent registry the configuration resolved when
// it was installed. One mutex orders every operation of this process on
// both files, and each change of either also holds the lock file
// "corvel.json.lock" beside the configuration file, which orders it with
// the changes of other helpers on the same folder; hand edits are not
// coordinated with either.
//
// Both files hold API keys and tokens in the agents' "env": they are
// written with mode 0600 to a temporary file in the same folder, flushed
// and renamed into place, so a write cut short leaves the previous file.
// A path that is a symbolic link stays one: the file it points to is
// replaced.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "nav/agent_servers.h"

namespace quillmar::nav {

// $QUILLMAR_CORVEL_CONFIG_PATH when set and not empty, else "corvel.json"
// in the helper's configuration folder.
std::string CorvelConfigPath();

// The installs file beside path; "" when path is "".
std::string corvelRegistryInstallsPath(const std::string& path);

// Whether err is, or wraps, the failure to parse "corvel.json". Its text is
// "corvel config: parsing <path>: <cause>", where the cause gives line,
// column and the kind of fault but never text of the file.
bool IsCorvelConfigParseError(const core::Error& err);

// Looks an agent-server name up in the agent registry: a launcher command
// with arguments, or binaries by target key.
using RegistryAgentServerResolver =
    std::function<core::Result<ACPAgentServerConfig>(const core::Context&, const std::string&)>;

// The set as it is written: names normalised, types settled ("registry"
// kept, "local" for the entry "local", "custom" for every other one); an
// entry without command and binaries other than "quillmar" and "local"
// fails the set.
core::Result<ACPAgentServers> normalizeCorvelConfigAgentServers(const ACPAgentServers& servers);

// The stored form of a normalised set: "local" without command as its type
// alone; registry entries and entries with binaries as the type "registry"
// and their default options; every other entry as "custom" with command,
// arguments, environment and default options.
ACPAgentServers compactCorvelConfigAgentServers(const ACPAgentServers& servers);

// Whether the distribution of the running platform is unpacked in its
// install folder: its "cmd" must stay inside that folder and exist. Never
// fails; every problem means "not available".
bool installedCorvelRegistryBinaryAvailable(const std::string& name,
                                            const std::map<std::string, ACPAgentServerBinaryDistribution>& binary);

// The written form of a JSON document: two-space indentation, "<", ">" and
// "&" escaped, one newline at the end.
std::string corvelWrittenForm(const core::Json& doc);

class CorvelConfigAgentServerStore final : public AgentServerStore, public InstalledRegistryAgentServerStore {
 public:
  // path "" means there is no file: reads find nothing, writes do nothing.
  explicit CorvelConfigAgentServerStore(std::string path);

  const std::string& path() const { return path_; }

  // The file's agent servers, registry entries resolved through usable
  // install records, plus "quillmar" and "local" when missing. Without a
  // file: an empty map. Never writes.
  core::Result<ACPAgentServers> ListAgentServers(const core::Context& ctx) override;
  // The file's default, normalised ("quillmar" when none).
  core::Result<std::string> GetDefaultAgentServer(const core::Context& ctx) override;
  // Writes servers (and the file's default) when the file holds none.
  core::Status SeedAgentServersIfNeeded(const core::Context& ctx, const ACPAgentServers& servers) override;
  // Replaces "agent_servers" whole; every other top-level key stays.
  core::Status SetAgentServers(const core::Context& ctx, const ACPAgentServers& servers,
                               const std::optional<std::string>& defaultName) override;
  // Keeps config as the install record of name; "corvel.json" is not read.
  core::Status RecordInstalledRegistryAgentServer(const core::Context& ctx, const std::string& name,
                                                  const ACPAgentServerConfig& config) override;

  // Moves the rows of the database's older agent-server table into the file
  // (the file's own entries win), then empties the table. A store of none
  // does nothing.
  core::Status MigrateFromDB(const core::Context& ctx, AgentServerStore* db);

  // Resolves registry entries whose install record is missing or unusable
  // and records those that resolve to something usable. The resolver runs
  // without the lock; an install recorded meanwhile is kept. No resolver:
  // nothing happens.
  core::Status RepairInstalledRegistryAgentServers(const core::Context& ctx,
                                                   const RegistryAgentServerResolver& resolver);

 private:
  struct Loaded {
    std::optional<ACPAgentServers> servers;  // none: no file
    std::string defaultName;
    std::map<std::string, core::Json> keys;  // every top-level key
  };
  // The lock file beside path_ (nothing is locked when path_ is ""), taken
  // with mu_ held, before either file is read for a change.
  core::Result<core::FileLock> lockFilesLocked();
  core::Result<Loaded> loadLocked();
  core::Status saveLocked(const ACPAgentServers& servers, const std::string& defaultName,
                          std::map<std::string, core::Json> keys);
  core::Result<ACPAgentServers> loadInstallsLocked();
  core::Status saveInstallsLocked(const ACPAgentServers& installs);

  const std::string path_;
  std::mutex mu_;
};

}  // namespace quillmar::nav
