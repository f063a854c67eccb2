// Process groups of long-lived children that must not outlive the helper
// (a speech server holding a model in memory and a port). Each way of ending
// the process that the helper can act on kills the registered groups first:
// the end of input and `exit` call KillChildGroups before _Exit, and SIGTERM,
// SIGINT and SIGHUP run it from a signal handler, after which the signal is
// raised again with its default action, so the process still ends as that
// signal would. Child death signals (PR_SET_PDEATHSIG) are not used: they fire
// when the thread that started the child ends, and request threads come and
// go.
#pragma once

#include <sys/types.h>

namespace quillmar::core {

// Room for this many groups at once; registering beyond it fails.
inline constexpr int kMaxChildGroups = 64;

// Adds the process group pgid; false when the list is full.
bool RegisterChildGroup(pid_t pgid);
// Removes pgid (call before the child is reaped, or right after).
void UnregisterChildGroup(pid_t pgid);
// Sends SIGKILL to every registered group. Async-signal-safe.
void KillChildGroups();
// Installs the handlers of SIGTERM, SIGINT and SIGHUP described above.
void InstallChildGroupSignalHandlers();

}  // namespace quillmar::core
