#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "remote/hub.h"

using namespace quillmar;
using namespace std::chrono_literals;
using core::Json;

namespace {
// Records what one client received.
// Send functions keep their inbox alive, as a phone's writer keeps its
// connection: a sender task may still be inside one after unregistering.
struct Inbox : std::enable_shared_from_this<Inbox> {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::shared_future<void> gate;  // when set, sends wait on it (a stalled phone)

  remote::NotifyFunc fn() {
    return [self = shared_from_this()](const core::Context&, const std::string& m, const Json&) -> core::Status {
      Inbox* in = self.get();
      if (in->gate.valid()) in->gate.wait();
      std::lock_guard lk(in->mu);
      in->got.push_back(m);
      in->cv.notify_all();
      return {};
    };
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return got.size() >= n; });
    return got;
  }
  // What came before fence, a notification the test sends after all the
  // others: a client receives in order, so nothing earlier is still on its way.
  std::vector<std::string> Before(const std::string& fence) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return std::find(got.begin(), got.end(), fence) != got.end(); });
    return {got.begin(), std::find(got.begin(), got.end(), fence)};
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};
}  // namespace

TEST(Hub, NotificationOfAPhonesRequestReachesEveryClientOnce) {
  remote::Hub hub;
  auto appp = std::make_shared<Inbox>();
  Inbox& app = *appp;
  auto ap = std::make_shared<Inbox>();
  Inbox& a = *ap;
  auto bp = std::make_shared<Inbox>();
  Inbox& b = *bp;
  hub.SetPrimary(app.fn());
  auto unA = hub.RegisterRemote("remote:devA/1", a.fn(), nullptr);
  auto unB = hub.RegisterRemote("remote:devB/2", b.fn(), nullptr);
  auto wrapped = hub.WrapNotify("remote:devA/1", a.fn());  // A's own connection writer
  ASSERT_TRUE(wrapped(core::Context(), "x/changed", Json::object()));
  EXPECT_EQ(a.WaitFor(1), std::vector<std::string>{"x/changed"});
  EXPECT_EQ(b.WaitFor(1), std::vector<std::string>{"x/changed"});
  EXPECT_EQ(app.WaitFor(1), std::vector<std::string>{"x/changed"});
  hub.NotifyAll("fence", Json());
  EXPECT_EQ(a.Before("fence"), std::vector<std::string>{"x/changed"})
      << "A's copy does not come again through its queue";
  unA();
  unB();
}

TEST(Hub, NotifyOthersSkipsTheSender) {
  struct {
    std::string origin;
    bool app, a, b;
  } cases[] = {
      {"primary", false, true, true},
      {"remote:devA/1", true, false, true},
  };
  for (const auto& c : cases) {
    remote::Hub hub;
    auto appp = std::make_shared<Inbox>();
    Inbox& app = *appp;
    auto ap = std::make_shared<Inbox>();
    Inbox& a = *ap;
    auto bp = std::make_shared<Inbox>();
    Inbox& b = *bp;
    hub.SetPrimary(app.fn());
    auto unA = hub.RegisterRemote("remote:devA/1", a.fn(), nullptr);
    auto unB = hub.RegisterRemote("remote:devB/2", b.fn(), nullptr);
    Inbox& self = c.origin == "primary" ? app : a;
    auto wrapped = hub.WrapNotify(c.origin, self.fn());
    ASSERT_TRUE(wrapped(core::Context(), remote::NotifyOthersMethod, Json{{"method", "y/m"}, {"params", {{"k", 1}}}}));
    hub.NotifyAll("fence", Json());
    EXPECT_EQ(app.Before("fence").size(), c.app ? 1u : 0u) << c.origin;
    EXPECT_EQ(a.Before("fence").size(), c.a ? 1u : 0u) << c.origin;
    EXPECT_EQ(b.Before("fence").size(), c.b ? 1u : 0u) << c.origin;
    auto bad = wrapped(core::Context(), remote::NotifyOthersMethod, Json("nope"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "remoteaccess: NotifyOthersMethod requires methods.NotifyOthersParams");
    unA();
    unB();
  }
}

TEST(Hub, AnOverflowingPhoneIsDroppedOnceWhileOthersKeepReceiving) {
  remote::Hub hub;
  auto appp = std::make_shared<Inbox>();
  Inbox& app = *appp;
  auto stalledp = std::make_shared<Inbox>();
  Inbox& stalled = *stalledp;
  auto finep = std::make_shared<Inbox>();
  Inbox& fine = *finep;
  std::promise<void> release;
  stalled.gate = release.get_future().share();
  int drops = 0;
  hub.SetPrimary(app.fn());
  auto unS = hub.RegisterRemote("remote:slow/1", stalled.fn(), [&] { ++drops; });
  auto unF = hub.RegisterRemote("remote:fine/2", fine.fn(), nullptr);
  const size_t n = remote::kRemoteQueueCapacity + 10;
  // In chunks, letting the healthy phone drain between them, so that only
  // the stalled one can overflow however slowly the machine runs.
  for (size_t i = 0; i < n; ++i) {
    hub.NotifyAll("m", Json(i));
    if ((i + 1) % 256 == 0) fine.WaitFor(i + 1);
  }
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(fine.WaitFor(n).size(), n);
  EXPECT_EQ(app.Count(), n);
  release.set_value();
  unS();
  unF();
}

TEST(Hub, AStalledPhoneKeepsOnlyTheLatestWholeStateAndStays) {
  remote::Hub hub;
  hub.ReplaceQueued("state/didChange");
  auto stalledp = std::make_shared<Inbox>();
  Inbox& stalled = *stalledp;
  std::promise<void> release;
  stalled.gate = release.get_future().share();
  int drops = 0;
  auto un = hub.RegisterRemote("remote:slow/1", stalled.fn(), [&] { ++drops; });
  // Far more states than a queue holds, between two other notifications.
  hub.NotifyAll("before", Json());
  for (size_t i = 0; i < 4 * remote::kRemoteQueueCapacity; ++i) hub.NotifyAll("state/didChange", Json(i));
  hub.NotifyAll("after", Json());
  release.set_value();
  hub.NotifyAll("fence", Json());
  EXPECT_EQ(stalled.Before("fence"), (std::vector<std::string>{"before", "state/didChange", "after"}));
  EXPECT_EQ(drops, 0);
  un();
}

TEST(Hub, NotifyClientAndDepartedClients) {
  remote::Hub hub;
  auto ap = std::make_shared<Inbox>();
  Inbox& a = *ap;
  hub.NotifyClient("primary", "m", Json());  // no app yet: nothing happens
  auto un = hub.RegisterRemote("remote:devA/1", a.fn(), nullptr);
  hub.NotifyClient("remote:devA/1", "m", Json());
  EXPECT_EQ(a.WaitFor(1).size(), 1u);
  un();
  hub.NotifyClient("remote:devA/1", "m", Json());
  hub.NotifyRemotes("m", Json());
  EXPECT_EQ(a.Count(), 1u);  // unregistering closed its queue: nothing more can reach it
  EXPECT_EQ(hub.RemoteCount(), 0u);
}
