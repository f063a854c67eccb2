// Process groups of long-lived children that must not outlive the helper
// (a speech server holding a model in memory and a port). Each way of ending
// the process that the helper can act on kills the registered groups first:
// the end of input and `exit` call KillChildGroups before _Exit, and SIGTERM,
// SIGINT and SIGHUP run it from a signal handler, after which the signal is
// raised again with its default action, so the process still ends as that
// signal would. The child's parent-death signal (core/subprocess.h) covers
// the endings the helper cannot act on (SIGKILL, a crash), but it reaches the
// child alone; this list reaches the whole group.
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
