#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "handler/session_event_sink.h"
#include "remote/hub.h"
#include "remote/session_log.h"

using namespace quillmar;
using namespace std::chrono_literals;
using core::Json;
using remote::RemoteResumeCursor;
using remote::SessionLog;

namespace {

// What one client received, in order. A phone's copy is written by the
// hub's sender task; Drain waits until everything queued before it is in.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> got;

  remote::NotifyFunc fn() {
    return [self = shared_from_this()](const core::Context&, const std::string& m, const Json& p) -> core::Status {
      std::lock_guard lk(self->mu);
      self->got.emplace_back(m, p);
      self->cv.notify_all();
      return {};
    };
  }
  // The envelopes of one session, marker and other messages left out.
  std::vector<Json> Session(const std::string& sessionId) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (auto& [m, p] : got)
      if (m == remote::kSessionNotifyMethod && p["message"]["params"]["sessionId"] == sessionId) out.push_back(p);
    return out;
  }
  std::vector<int64_t> Seqs(const std::string& sessionId) {
    std::vector<int64_t> out;
    for (auto& e : Session(sessionId)) out.push_back(e["sessionSeq"].get<int64_t>());
    return out;
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

Json Update(const std::string& sessionId, int n = 0) {
  return Json{
      {"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", sessionId}, {"update", {{"n", n}}}}}};
}

struct Fixture {
  remote::Hub hub;
  SessionLog log{hub, "epoch-1"};
  std::shared_ptr<Recorder> app = std::make_shared<Recorder>();
  std::map<std::string, std::shared_ptr<Recorder>> phones;
  std::vector<std::function<void()>> unregister;

  Fixture() { hub.SetPrimary(app->fn()); }
  ~Fixture() {
    for (auto& u : unregister) u();
  }
  Recorder& Phone(const std::string& id) {
    auto& p = phones[id];
    if (!p) {
      p = std::make_shared<Recorder>();
      unregister.push_back(hub.RegisterRemote(id, p->fn(), nullptr));
    }
    return *p;
  }
  void PublishN(const std::string& sessionId, int n, const std::string& agent = "a") {
    for (int i = 0; i < n; ++i) log.Publish(agent, sessionId, "", false, Update(sessionId, i));
  }
  // Waits until every phone has been sent all that was queued to it.
  void Drain() {
    for (auto& [id, p] : phones) {
      const size_t before = p->Count();
      ASSERT_TRUE(hub.enqueueTo(id, "test/marker", Json::object()));
      std::unique_lock lk(p->mu);
      ASSERT_TRUE(p->cv.wait_for(lk, 10s, [&] {
        for (size_t i = before; i < p->got.size(); ++i)
          if (p->got[i].first == "test/marker") return true;
        return false;
      }));
    }
  }
  RemoteResumeCursor Cursor(const std::string& sessionId, int64_t seq, std::string epoch = "epoch-1") {
    return RemoteResumeCursor{"a", sessionId, std::move(epoch), seq};
  }
};

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

}  // namespace

// Numbering, trimming, envelopes and who receives them.
TEST(SessionLog, PublishNumbersKeepsAndDelivers) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> check;
  } cases[] = {
      {"the first publish carries sessionSeq 1 to the app and every phone",
       [](Fixture& f) {
         auto& phone = f.Phone("remote:d1/c1");
         EXPECT_EQ(f.log.Publish("a", "s", "", false, Update("s")), 1);
         f.Drain();
         ASSERT_EQ(phone.Session("s").size(), 1u);
         Json env = phone.Session("s")[0];
         EXPECT_EQ(
             env,
             (Json{{"agentServer", "a"}, {"message", Update("s")}, {"sessionSeq", 1}, {"sessionEpoch", "epoch-1"}}));
         EXPECT_EQ(f.app->Session("s"), std::vector<Json>{env});
       }},
      {"the 2049th publish leaves events 2 to 2049",
       [](Fixture& f) {
         f.PublishN("s", 2049);
         auto v = f.log.Inspect("a", "s");
         ASSERT_TRUE(v);
         EXPECT_EQ(v->seq, 2049);
         EXPECT_EQ(v->events, 2048u);
         EXPECT_EQ(v->oldest, 2);
       }},
      {"an echo of the app's prompt reaches the phones and not the app",
       [](Fixture& f) {
         auto& phone = f.Phone("remote:d1/c1");
         f.log.Publish("a", "s", "", true, Update("s"));
         f.Drain();
         EXPECT_EQ(phone.Seqs("s"), std::vector<int64_t>{1});
         EXPECT_TRUE(f.app->Session("s").empty());
       }},
      {"an echo of a phone's prompt carries originDevice; other updates do not",
       [](Fixture& f) {
         auto& phone = f.Phone("remote:d1/c1");
         f.log.Publish("a", "s", "d1", false, Update("s"));
         f.log.Publish("a", "s", "", false, Update("s"));
         f.Drain();
         auto got = phone.Session("s");
         ASSERT_EQ(got.size(), 2u);
         EXPECT_EQ(got[0]["originDevice"], "d1");
         EXPECT_FALSE(got[1].contains("originDevice"));
       }},
      {"sessions of another agent server are numbered apart",
       [](Fixture& f) {
         f.PublishN("s", 3, "a");
         EXPECT_EQ(f.log.Publish("b", "s", "", false, Update("s")), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.check(f);
  }
}

// The replay decision for one cursor, and what reaches the caller.
TEST(SessionLog, ResumeEdgeCases) {
  struct Case {
    const char* name;
    int published;  // events of session "s" before the phone connects
    std::vector<RemoteResumeCursor> cursors;
    std::string caller;
    std::vector<bool> resumed;
    std::vector<int64_t> replayed;  // sessionSeqs the caller receives for "s"
  };
  auto cur = [](const char* s, int64_t seq, const char* epoch = "epoch-1") {
    return RemoteResumeCursor{"a", s, epoch, seq};
  };
  const std::string phone = "remote:d1/c1";
  std::vector<Case> cases = {
      {"another epoch", 10, {cur("s", 5, "epoch-0")}, phone, {false}, {}},
      {"cursor equal to the session's seq: resumed, nothing sent", 10, {cur("s", 10)}, phone, {true}, {}},
      {"512 behind: the 512 events", 1000, {cur("s", 488)}, phone, {true}, Range(489, 1000)},
      {"513 behind", 1000, {cur("s", 487)}, phone, {false}, {}},
      {"ahead of the session", 10, {cur("s", 11)}, phone, {false}, {}},
      {"an unknown session", 10, {cur("other", 0)}, phone, {false}, {}},
      {"the app behind has no queue", 10, {cur("s", 5)}, "primary", {false}, {}},
      {"the app equal", 10, {cur("s", 10)}, "primary", {true}, {}},
      {"a session listed twice is replayed twice", 10, {cur("s", 8), cur("s", 8)}, phone, {true, true}, {9, 10, 9, 10}},
      {"a departed phone", 10, {cur("s", 5)}, "remote:gone/1", {false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.PublishN("s", c.published);
    auto& p = f.Phone(phone);  // connects after the publishes: only the replay reaches it
    const size_t sessions = f.log.SessionCount();
    auto res = f.log.Resume(c.caller, c.cursors);
    ASSERT_EQ(res.size(), c.cursors.size());
    for (size_t i = 0; i < res.size(); ++i) {
      EXPECT_EQ(res[i].resumed, c.resumed[i]) << "cursor " << i;
      EXPECT_EQ(res[i].agentServer, c.cursors[i].agentServer);
      EXPECT_EQ(res[i].sessionId, c.cursors[i].sessionId);
    }
    f.Drain();
    EXPECT_EQ(p.Seqs("s"), c.replayed);
    EXPECT_EQ(f.log.SessionCount(), sessions) << "resume never creates an entry";
  }
}

// At most 128 sessions; the least recently used idle one makes room, a
// session with a running turn never does.
TEST(SessionLog, EvictionSkipsRunningTurns) {
  struct Case {
    const char* name;
    bool allRunning;
    size_t count;
    bool s0kept, s1kept;
  } cases[] = {
      {"128 running turns: the new session is added without eviction", true, 129, true, true},
      {"the least recently used idle session goes", false, 128, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (int i = 0; i < 128; ++i) {
      const std::string s = "s" + std::to_string(i);
      f.log.Publish("a", s, "", false, Update(s));
      if (c.allRunning) f.log.BeginTurn("a", s);
    }
    (void)f.log.Cursor("a", "s0");  // s0 used again: s1 is now the oldest
    f.log.Publish("a", "new", "", false, Update("new"));
    EXPECT_EQ(f.log.SessionCount(), c.count);
    EXPECT_EQ(f.log.Inspect("a", "s0").has_value(), c.s0kept);
    EXPECT_EQ(f.log.Inspect("a", "s1").has_value(), c.s1kept);
  }
}

TEST(SessionLog, TurnsAndCursorThroughTheSink) {
  Fixture f;
  handler::sessionEventSink sink(f.log, f.hub);
  agents::SessionEventSink& s = sink;
  s.BeginTurn("a", "s");
  EXPECT_EQ(s.PublishSessionUpdate("a", "s", "", false, Update("s")), 1);
  auto c = s.Cursor("a", "s");
  EXPECT_EQ(c.Epoch, "epoch-1");
  EXPECT_EQ(c.Seq, 1);
  EXPECT_TRUE(c.TurnActive);
  s.EndTurn("a", "s");
  s.EndTurn("a", "s");  // never below zero
  s.BeginTurn("a", "s");
  EXPECT_TRUE(s.Cursor("a", "s").TurnActive);
  s.EndTurn("a", "s");
  EXPECT_FALSE(s.Cursor("a", "s").TurnActive);
  // An unknown session's cursor is a fresh entry at 0.
  EXPECT_EQ(s.Cursor("a", "fresh").Seq, 0);
  EXPECT_TRUE(f.log.Inspect("a", "fresh").has_value());
}

// A publisher racing a resume: per session the phone's queue holds the live
// events it got before the resume, then the replay from the cursor on and
// the later live events as one run with no gap, no repeat and no
// interleaving.
TEST(SessionLog, ReplayIsNeverInterleavedWithLiveEvents) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Fixture f;
    f.PublishN("s1", 100);
    auto& phone = f.Phone("remote:d1/c1");
    std::atomic<int> published{0};
    std::thread publisher([&] {
      for (int i = 0; i < 300; ++i) {
        f.log.Publish("a", "s1", "", false, Update("s1", i));
        f.log.Publish("a", "s2", "", false, Update("s2", i));
        published.store(i + 1);
      }
    });
    // Resume while the publisher is in full flow.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (published.load() < 20 + 10 * (round % 10) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    auto res = f.log.Resume("remote:d1/c1", {f.Cursor("s1", 50)});
    publisher.join();
    ASSERT_TRUE(res[0].resumed);
    f.Drain();

    auto s1 = phone.Seqs("s1");
    // The replay starts at the one 51: live delivery began at 101.
    auto start = std::find(s1.begin(), s1.end(), 51);
    ASSERT_NE(start, s1.end());
    std::vector<int64_t> live(s1.begin(), start), rest(start, s1.end());
    EXPECT_TRUE(std::is_sorted(live.begin(), live.end()) && std::adjacent_find(live.begin(), live.end()) == live.end());
    EXPECT_EQ(rest, Range(51, 400));
    EXPECT_EQ(phone.Seqs("s2"), Range(1, 300));
  }
}
