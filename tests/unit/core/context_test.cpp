/*
 * Checks how contexts end, by a cancel, a deadline or a parent, and what waiters and callbacks
 * attached to them see. The single-threaded tests end a context and read its state directly. Most
 * of the threaded ones hand the waiting thread's id to a helper, which holds its cancel back until
 * that thread is reported asleep, so that the wake-up itself is tested and not the path for a
 * context that has already ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "core/context.h"
#include "support/wait.h"

using namespace quillmar::core;
using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(Context, CancelEndsChildrenWithTheirParent) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  // With an hour to run, this timeout cannot expire during the test, so the end seen below must
  // have come down two levels from the parent.
  auto [grandchild, _] = WithTimeout(child, 1h);
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().text(), "context canceled");
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  cancelChild();  // harmless after the fact
}

TEST(Context, ChildEndingDoesNotEndParent) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, DeadlineExpires) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(2s));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  cancel();
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");  // first end wins
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [parent, c1] = WithTimeout(Context(), 20ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  // The hour asked for is cut to the parent's 20 ms, so both report the same deadline.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(2s));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, _] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Context, CauseIsKept) {
  auto [ctx, cancel] = WithCancelCause(Context());
  cancel(Error::New("agent exited"));
  // Err keeps the general cancel text whatever cause was given; the cause is read separately.
  EXPECT_EQ(ctx.Err().text(), "context canceled");
  EXPECT_EQ(ctx.Cause().text(), "agent exited");
}

TEST(Context, DetachedCopyKeepsValuesNotCancellation) {
  // The key is the address of this object, not its value 0, so lookups must pass the same object.
  static const int key = 0;
  auto [ctx, cancel] = WithCancel(Context());
  Context withVal = WithValue(ctx, &key, std::string("primary"));
  Context detached = WithoutCancel(withVal);
  cancel();
  EXPECT_TRUE(withVal.Done());
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(ValueAs<std::string>(detached, &key), nullptr);
  EXPECT_EQ(*ValueAs<std::string>(detached, &key), "primary");
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  // ThreadId is evaluated here, on the thread that is about to sleep, and not inside the new
  // thread.
  std::thread t([c = cancel, sleeper = testsupport::ThreadId()] {
    testsupport::Eventually([&] { return testsupport::Asleep(sleeper); });
    c();
  });
  auto start = Clock::now();
  auto s = Sleep(ctx, 10s);
  t.join();
  EXPECT_FALSE(s.has_value());
  EXPECT_LT(Clock::now() - start, 5s);  // woken by the cancel, not the end of the 10 s
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context());
  int ran = 0, removed = 0;
  ctx.OnDone([&] { ++ran; });
  auto id = ctx.OnDone([&] { ++removed; });
  ctx.RemoveOnDone(id);
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  // The context has ended, so the callback runs before OnDone returns and late is already 1 on the
  // next line.
  ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(OnDoneScope, ReleaseWaitsOutARunningCallbackAndStopsLaterOnes) {
  // Released while the callback runs on the cancelling thread: Release
  // returns only once it has finished.
  {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<bool> started{false}, finished{false};
    // The callback goes on until Release is waiting for it.
    OnDoneScope scope(ctx, [&, releaser = testsupport::ThreadId()] {
      started = true;
      testsupport::Eventually([&] { return testsupport::Asleep(releaser); });
      finished = true;
    });
    std::thread t([c = cancel] { c(); });
    while (!started) std::this_thread::yield();
    // The callback has started by now, so removing it is not enough: a Release that returned early
    // would leave finished false.
    scope.Release();
    EXPECT_TRUE(finished.load());
    t.join();
  }
  // Released before the end: never runs.
  {
    auto [ctx, cancel] = WithCancel(Context());
    bool ran = false;
    {
      OnDoneScope scope(ctx, [&] { ran = true; });
    }
    // The inner block has ended, so the scope's destructor has already taken the callback off.
    cancel();
    EXPECT_FALSE(ran);
  }
  // A callback that releases its own scope (or another of the same context)
  // does not wait for itself.
  {
    auto [ctx, cancel] = WithCancel(Context());
    std::optional<OnDoneScope> other;
    std::optional<OnDoneScope> self;
    int ran = 0;
    self.emplace(ctx, [&] {
      ++ran;
      // This releases a scope on the thread that is running the callbacks; waiting here for the
      // callbacks to finish would deadlock.
      other.reset();
    });
    other.emplace(ctx, [&] { ++ran; });
    cancel();
    self.reset();
    // The order of the two callbacks is left open: if self runs first it removes the other and ran
    // is 1, otherwise both run and ran is 2.
    EXPECT_GE(ran, 1);
  }
}

TEST(OnDoneScope, AContextThatHasEndedRunsTheCallbackOnlyWhenAsked) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  for (bool runIfEnded : {true, false}) {
    bool ran = false;
    OnDoneScope scope(
        ctx, [&] { ran = true; }, runIfEnded);
    EXPECT_EQ(ran, runIfEnded);
  }
  bool ran = false;
  OnDoneScope never(Context(), [&] { ran = true; });
  never.Release();
  EXPECT_FALSE(ran);
}

TEST(WaitUntil, WakesOnThePredicateOrTheEndOfTheContext) {
  struct {
    const char* name;
    bool satisfy;  // another thread makes pred true; else the context ends
    bool endedBefore;
  } cases[] = {
      {"pred becomes true", true, false},
      {"context cancelled while waiting", false, false},
      {"context already ended", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context());
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    if (c.endedBefore) cancel();
    std::thread t([&, cancel = cancel, waiter = testsupport::ThreadId()] {
      testsupport::Eventually([&] { return testsupport::Asleep(waiter); });
      if (c.satisfy) {
        // ready changes under mu, so the waiter cannot check the predicate, miss the change and
        // then sleep through the notify.
        std::lock_guard lk(mu);
        ready = true;
        cv.notify_all();
      } else {
        cancel();
      }
    });
    std::unique_lock lk(mu);
    bool got = WaitUntil(ctx, cv, lk, [&] { return ready; });
    // The lock must be held again on return for both outcomes, as the caller goes on to use what
    // it guards.
    EXPECT_TRUE(lk.owns_lock());
    EXPECT_EQ(got, c.satisfy);
    lk.unlock();
    t.join();
  }
}

// Nothing orders the cancel against the start of the wait, so 300 rounds let it land before,
// during and after the check. The predicate stays false, so a lost wake-up shows as a future that
// is not ready after 5 s.
TEST(WaitUntil, NoWakeUpIsLostWhenTheContextEndsAsTheWaitBegins) {
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = WithCancel(Context());
    std::mutex mu;
    std::condition_variable cv;
    std::thread t([c = cancel] { c(); });
    auto waited = std::async(std::launch::async, [&, ctx = ctx] {
      std::unique_lock lk(mu);
      return WaitUntil(ctx, cv, lk, [] { return false; });
    });
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "iteration " << i;
    EXPECT_FALSE(waited.get());
    t.join();
  }
}
