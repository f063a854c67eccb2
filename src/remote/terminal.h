// Remote terminals: up to eight interactive shells, each on its own
// pseudo-terminal in a project or worktree folder. Output streams to one
// subscribed client as numbered chunks ("quillmar/remoteTerminal/didWrite";
// "seq" counts bytes), the newest 256 KiB stay in a replay buffer so that a
// client that reconnects can attach and catch up, and typing, window-size
// changes, clearing and closing are forwarded to the shell.
//
// Locks: the manager's lock before a terminal's, a terminal's before the
// hub's (output is sent while holding the terminal's lock, which keeps the
// chunks of one terminal in order and an attach free of gaps and repeats).
// Each terminal's read loop owns the controlling side of its
// pseudo-terminal and is the only one to close it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "remote/records.h"

namespace quillmar::remote {

// Sends one notification to one client (the hub's NotifyClient).
using ClientNotifyFunc =
    std::function<void(const std::string& clientId, const std::string& method, const core::Json& params)>;

inline constexpr const char* kTerminalDidWriteMethod = "quillmar/remoteTerminal/didWrite";
inline constexpr const char* kTerminalDidExitMethod = "quillmar/remoteTerminal/didExit";

// "remoteterminal: no such terminal": write, resize or clear of an id that
// is not registered.
const core::Error& ErrNoSuchTerminal();

// "remoteterminal: no such terminal": write, resize or clear of an id that
// is not registered.
const core::Error& ErrNoSuchTerminal();

// How many bytes at the end of data to hold back so that a character split
// between two reads goes out whole with the second (at most 4): while the
// last remaining byte is 0x80 or above and the last character does not
// decode, one more byte moves back.
size_t Utf8HoldBack(std::string_view data);

class Manager {
 public:
  static constexpr size_t kMaxTerminals = 8;
  // The replay buffer's bound; up to a quarter more is held until the
  // dropped front is compacted away.
  static constexpr size_t kBufferLimit = 262144;
  static constexpr size_t kReadSize = 8192;

  struct Options {
    ClientNotifyFunc notify;
    // The shell to start; "/bin/sh" when empty or when it returns "".
    std::function<std::string()> shell;
    // The environment the shell's starts from; the helper's own when empty.
    std::function<std::vector<std::string>()> environment;
  };

  explicit Manager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  core::Result<RemoteTerminalTab> Create(const std::string& caller, const RemoteTerminalCreateParams& params);
  core::Status Write(const core::Context& ctx, const std::string& id, std::string_view data);
  core::Status Resize(const std::string& id, int cols, int rows);
  core::Status Clear(const std::string& id);
  void Delete(const std::string& id);
  void CloseForPath(const std::string& path);
  std::vector<RemoteTerminalTab> List();
  std::vector<RemoteTerminalAttachResult> Attach(const std::string& caller,
                                                 const std::vector<RemoteTerminalAttachSession>& sessions);
  // Kills and forgets every terminal, then waits a little for their shells
  // to be reaped. Never fails.
  core::Status Close();

  // The shell's process id of a terminal (0 when unknown), for tests.
  int ShellPid(const std::string& id);

  struct Terminal;
  struct NotifyGate;

 private:
  std::shared_ptr<Terminal> Find(const std::string& id);

  Options opts_;
  std::shared_ptr<NotifyGate> gate_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Terminal>> terminals_;
  // Shells being started: counted against the limit until registered.
  size_t starting_ = 0;
};

}  // namespace quillmar::remote
