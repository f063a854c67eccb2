#include "core/child_groups.h"

#include <signal.h>

#include <atomic>

#include "core/log.h"

namespace quillmar::core {

namespace {

// Lock-free slots (0: free) so that the signal handler can read them.
std::atomic<pid_t> gGroups[kMaxChildGroups];

void OnEndingSignal(int sig) {
  // The log's last records, which its writer holds back a few milliseconds.
  log::SettleForSignal(20);
  KillChildGroups();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

}  // namespace

bool RegisterChildGroup(pid_t pgid) {
  if (pgid <= 0) return false;
  for (auto& slot : gGroups) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pgid)) return true;
  }
  return false;
}

void UnregisterChildGroup(pid_t pgid) {
  if (pgid <= 0) return;
  for (auto& slot : gGroups) {
    pid_t expected = pgid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void KillChildGroups() {
  for (auto& slot : gGroups) {
    pid_t pgid = slot.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
}

void InstallChildGroupSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnEndingSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    // A signal the helper was started with ignored stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace quillmar::core
