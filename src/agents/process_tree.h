// What an agent child shows besides its ACP messages, and how its whole tree
// is signalled:
//   - standard error, read line by line: every line logged, the last lines
//     kept for the error of a failed handshake, and lines that show rejected
//     MCP connector credentials reported to the supervisor;
//   - each line of standard output, looked at for "authenticate/update"
//     notifications, which are forwarded to the app;
//   - signals to the child, every descendant and every process group they
//     belong to.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace quillmar::agents {

// Sends the app "quillmar/jsonrpc/notify" carrying an agent's message.
using NotifyFn = std::function<void(const core::Context&, const std::string& method, const core::Json& params)>;

// The last lines of a stream (20 for agent children).
class LineTail {
 public:
  explicit LineTail(int limit) : limit_(limit) {}
  void Add(std::string line);
  // The kept lines joined with "\n", white space trimmed at both ends.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int limit_;
};

inline constexpr int kStderrTailLines = 20;
// The longest standard-error line read; a longer one ends the scan (the
// rest of the stream is still drained, so the agent never blocks).
inline constexpr size_t kMaxStderrLine = 1 << 20;

// Identifies a failure of the "initialize" exchange (as against a failure
// before the child ran): the one kind of start failure that is retried.
const core::Error& ErrInitializeHandshake();
// "acpproxy: initialize: <failure>", with "; subprocess stderr:\n<tail>"
// when the tail holds text; wraps failure and ErrInitializeHandshake.
core::Error InitializeError(const core::Error& failure, const std::string& tail);

// "MCP connector credentials were rejected; reconnect the connector in
// Settings, then retry".
const core::Error& ErrMCPConnectorCredentials();
// ErrMCPConnectorCredentials when the line holds all four markers of a
// rejected connector credential (without regard to case), else none.
core::Error ClassifyRuntimeStderr(std::string_view line);

// Reads fd to its end: each line (LF, a CR before it dropped, a last line
// without LF) goes to tail, to the log and, when it classifies, to onRuntime.
// A line over kMaxStderrLine ends the scan with a logged error; the rest of
// the stream is read and discarded.
void ScanStderr(const std::string& serverName, int fd, LineTail* tail,
                const std::function<void(const core::Error&)>& onRuntime);

// One line of the agent's standard output: a JSON notification (no id) with
// the method "authenticate/update" is forwarded through notify with its
// params ({} when absent or null). Everything else is ignored.
void ScanAuthUpdateLine(const std::string& serverName, std::string_view line, const NotifyFn& notify);

// (pid, parent pid) pairs of `ps -ax -o pid= -o ppid=` output; lines that
// are not exactly two decimal numbers are skipped.
std::vector<std::pair<pid_t, pid_t>> ParseProcessList(std::string_view out);
// Every descendant of pid in the listing, depth first (children in order).
std::vector<pid_t> DescendantsFrom(const std::vector<std::pair<pid_t, pid_t>>& list, pid_t pid);
// DescendantsFrom over a fresh listing; empty when ps fails.
std::vector<pid_t> DescendantPIDs(pid_t pid);

// Signals the process groups of pid and of its descendants, then each of
// those processes. Processes and groups already gone are not errors; of the
// other failures the last is returned. pid <= 0 does nothing.
core::Status SignalProcessTree(pid_t pid, int sig);

}  // namespace quillmar::agents
