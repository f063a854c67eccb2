// Plays a second helper on the same folder for tests of a read-change-write
// of a shared file.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/files.h"
#include "support/wait.h"

namespace testsupport {

// True when some thread waits in flock for the file at path.
inline bool BlockedOnLock(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A waiter's line: "N: -> FLOCK  ADVISORY  WRITE pid major:minor:inode start end".
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string n, arrow, kind, mode, access, pid, where;
    fields >> n >> arrow >> kind >> mode >> access >> pid >> where;
    if (arrow == "->" && kind == "FLOCK" && where.size() > inode.size() &&
        where.compare(where.size() - inode.size(), inode.size(), inode) == 0)
      return true;
  }
  return false;
}

// Takes the lock beside shared as another helper would, starts change on a
// thread of its own, and while that waits runs otherHelper (which rewrites
// the file as the other helper's change would); then lets go and waits for
// change. True when change was still waiting when the lock was let go: its
// result must then keep what otherHelper wrote.
inline bool ChangeWhileAnotherHelperHoldsTheLock(const std::string& shared, const std::function<void()>& change,
                                                 const std::function<void()>& otherHelper) {
  auto lock = quillmar::core::LockBeside(shared);
  if (!lock) throw std::runtime_error(lock.error().text());
  std::atomic<bool> done{false};
  std::thread t([&] {
    change();
    done = true;
  });
  // Until change blocks on the lock (or ends without it); a waiter that polls
  // the lock instead of blocking shows nowhere, so it gets the whole limit.
  Eventually([&] { return done || BlockedOnLock(quillmar::core::LockPathFor(shared)); },
             std::chrono::milliseconds(100));
  otherHelper();
  bool waited = !done;
  lock->Unlock();
  t.join();
  return waited;
}

}  // namespace testsupport
