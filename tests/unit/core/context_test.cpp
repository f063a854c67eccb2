#include <gtest/gtest.h>

#include <thread>

#include "core/context.h"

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
  EXPECT_EQ(ctx.Err().text(), "context canceled");
  EXPECT_EQ(ctx.Cause().text(), "agent exited");
}

TEST(Context, DetachedCopyKeepsValuesNotCancellation) {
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
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  auto s = Sleep(ctx, 10s);
  t.join();
  EXPECT_FALSE(s.has_value());
  EXPECT_LT(Clock::now() - start, 5s);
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
  ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}
