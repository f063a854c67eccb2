#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "remote/hub.h"

using namespace quillmar;
using namespace std::chrono_literals;
using core::Json;

namespace {
// Records what one client received. A phone's post records the message as
// handed to its connection; a stalled phone's message then does not leave
// (its written is held) until Release.
// Post and send functions keep their inbox alive, as a phone's connection
// keeps its end: a written may still come after unregistering.
struct Inbox : std::enable_shared_from_this<Inbox> {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  bool stalled = false;
  std::function<void()> held;

  remote::NotifyFunc fn() {
    return [self = shared_from_this()](const core::Context&, const std::string& m, const Json&) -> core::Status {
      self->Record(m);
      return {};
    };
  }
  remote::PostFunc post() {
    return [self = shared_from_this()](const std::string& m, const remote::SharedJson&,
                                       std::function<void()> written) -> core::Status {
      {
        std::lock_guard lk(self->mu);
        if (self->stalled) {
          EXPECT_FALSE(self->held) << "a second message handed over before the first left";
          self->held = std::move(written);
        }
      }
      self->Record(m);
      if (written) written();
      return {};
    };
  }
  void Record(const std::string& m) {
    std::lock_guard lk(mu);
    got.push_back(m);
    cv.notify_all();
  }
  void Release() {
    std::function<void()> w;
    {
      std::lock_guard lk(mu);
      stalled = false;
      w = std::move(held);
    }
    if (w) w();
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
  auto unA = hub.RegisterRemoteAsync("remote:devA/1", a.post(), nullptr);
  auto unB = hub.RegisterRemoteAsync("remote:devB/2", b.post(), nullptr);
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
    auto unA = hub.RegisterRemoteAsync("remote:devA/1", a.post(), nullptr);
    auto unB = hub.RegisterRemoteAsync("remote:devB/2", b.post(), nullptr);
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

TEST(Hub, ThePrimaryIsTheAppConnectionThatSentLast) {
  remote::Hub hub;
  auto one = std::make_shared<Inbox>(), two = std::make_shared<Inbox>(), plain = std::make_shared<Inbox>();
  // Each step names the connection a request came on (0: a plain
  // SetPrimary) and which inbox the next notification must reach.
  struct {
    uint64_t connection;
    Inbox* from;
  } steps[] = {{1, one.get()},   {1, one.get()}, {2, two.get()}, {1, one.get()},
               {0, plain.get()}, {1, one.get()}, {1, one.get()}};
  std::map<Inbox*, remote::NotifyFunc> fns{{one.get(), one->fn()}, {two.get(), two->fn()}, {plain.get(), plain->fn()}};
  std::map<Inbox*, size_t> want;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    if (s.connection == 0) {
      hub.SetPrimary(fns[s.from]);
    } else {
      hub.SetPrimaryConnection(s.connection, fns[s.from]);
    }
    hub.NotifyPrimary(core::Context(), "m", Json(i));
    ++want[s.from];
    for (Inbox* in : {one.get(), two.get(), plain.get()}) EXPECT_EQ(in->Count(), want[in]) << "after step " << i;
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
  stalled.stalled = true;
  int drops = 0;
  hub.SetPrimary(app.fn());
  auto unS = hub.RegisterRemoteAsync("remote:slow/1", stalled.post(), [&] { ++drops; });
  auto unF = hub.RegisterRemoteAsync("remote:fine/2", fine.post(), nullptr);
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
  EXPECT_EQ(stalled.Count(), 1u) << "only the first was handed over";
  stalled.Release();
  EXPECT_EQ(stalled.Count(), 1u) << "the rest went with the drop";
  unS();
  unF();
}

TEST(Hub, AStalledPhoneKeepsOnlyTheLatestWholeStateAndStays) {
  remote::Hub hub;
  hub.ReplaceQueued("state/didChange");
  auto stalledp = std::make_shared<Inbox>();
  Inbox& stalled = *stalledp;
  stalled.stalled = true;
  int drops = 0;
  auto un = hub.RegisterRemoteAsync("remote:slow/1", stalled.post(), [&] { ++drops; });
  // Far more states than a queue holds, between two other notifications.
  hub.NotifyAll("before", Json());
  for (size_t i = 0; i < 4 * remote::kRemoteQueueCapacity; ++i) hub.NotifyAll("state/didChange", Json(i));
  hub.NotifyAll("after", Json());
  stalled.Release();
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

// The hub hands a phone one notification at a time and the next only once
// the last has left, in each producer's order, whether the connection
// reports that inside post, later from another thread, or never (a failed
// post: the next goes at once).
TEST(Hub, APhoneGetsOneNotificationAtATimeInOrder) {
  enum class Mode { AtOnce, FromAnotherThread, Failing };
  for (Mode mode : {Mode::AtOnce, Mode::FromAnotherThread, Mode::Failing}) {
    remote::Hub hub;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> got;
    std::deque<std::function<void()>> toWrite;
    int outstanding = 0, most = 0;
    bool done = false;
    auto post = [&](const std::string&, const remote::SharedJson& p, std::function<void()> written) -> core::Status {
      std::unique_lock lk(mu);
      got.push_back(p->get<int>());
      cv.notify_all();
      if (mode == Mode::Failing) return core::Fail("gone");
      most = std::max(most, ++outstanding);
      if (mode == Mode::FromAnotherThread) {
        toWrite.push_back(std::move(written));
        return {};
      }
      --outstanding;
      lk.unlock();
      written();
      return {};
    };
    std::thread writer([&] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return done || !toWrite.empty(); });
        if (toWrite.empty()) return;
        auto w = std::move(toWrite.front());
        toWrite.pop_front();
        --outstanding;
        lk.unlock();
        w();
        lk.lock();
      }
    });
    auto un = hub.RegisterRemoteAsync("remote:p/1", post, nullptr);
    constexpr int kN = 500;
    std::thread other([&] {
      for (int i = 0; i < kN; i += 2) hub.NotifyRemotes("m", Json(i));
    });
    for (int i = 1; i < kN; i += 2) hub.NotifyRemotes("m", Json(i));
    other.join();
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 5s, [&] { return got.size() >= size_t(kN); });
      done = true;
      cv.notify_all();
    }
    writer.join();
    std::vector<int> even, odd;
    for (int v : got) (v % 2 ? odd : even).push_back(v);
    EXPECT_EQ(got.size(), size_t(kN)) << int(mode);
    EXPECT_TRUE(std::is_sorted(even.begin(), even.end())) << int(mode);
    EXPECT_TRUE(std::is_sorted(odd.begin(), odd.end())) << int(mode);
    EXPECT_LE(most, 1) << int(mode);
    un();
  }
}
