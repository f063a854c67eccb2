// Plays a second helper on the same folder for tests of a read-change-write
// of a shared file.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/files.h"

namespace testsupport {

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
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  otherHelper();
  bool waited = !done;
  lock->Unlock();
  t.join();
  return waited;
}

}  // namespace testsupport
