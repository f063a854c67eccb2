// The agent server proxy's own rules on fakes: the notification queue, the
// routing of queued events, session titles, the turn table (duplicates,
// the finished-turn cache, steering counters and the Claude steered
// completion) and the plain rules of configuration and engagement.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "agents/notification_queue.h"
#include "agents/proxy.h"
#include "core/record.h"

using namespace quillmar::agents;
using namespace std::chrono_literals;
using quillmar::core::Json;
namespace core = quillmar::core;

namespace {

// ------------------------------------------------------------ queue

TEST(NotificationQueue, DeliversInOrderOneAtATimeAndWaitSeesEverything) {
  AsyncNotificationQueue q;
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> inside{0}, maxInside{0};
  for (int i = 0; i < 200; ++i) {
    q.Enqueue(
        [&](const core::Context&, const std::string&, const Json& p) {
          int n = ++inside;
          maxInside = std::max(maxInside.load(), n);
          {
            std::lock_guard lk(mu);
            seen.push_back(p.get<int>());
          }
          --inside;
        },
        "m", i);
  }
  ASSERT_TRUE(q.Wait(core::Context::Background()));
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(maxInside.load(), 1);
}

TEST(NotificationQueue, TextEntriesKeepTheirPlaceAmongTreesAndCountTheirBytes) {
  AsyncNotificationQueue q;
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> gate;
  auto open = gate.get_future().share();
  auto tree = [&](const core::Context&, const std::string& m, const Json& p) {
    open.wait();
    std::lock_guard lk(mu);
    seen.push_back(m + " " + p.dump());
  };
  auto text = [&](const core::Context&, const std::string& tag, std::string& t) {
    open.wait();
    std::lock_guard lk(mu);
    seen.push_back(tag + " " + std::exchange(t, {}));
  };
  for (int i = 0; i < 6; ++i) {
    if (i % 2) q.EnqueueText(text, "session/update", "s" + std::to_string(i), R"({"n":)" + std::to_string(i) + "}", 10);
    else q.Enqueue(tree, "m", Json{{"n", i}}, 10);
  }
  EXPECT_EQ(q.QueuedBytes(), 60u);
  gate.set_value();
  ASSERT_TRUE(q.Wait(core::Context::Background()));
  EXPECT_EQ(q.QueuedBytes(), 0u);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(m {"n":0})", R"(s1 {"n":1})", R"(m {"n":2})", R"(s3 {"n":3})",
                                            R"(m {"n":4})", R"(s5 {"n":5})"}));
}

TEST(NotificationQueue, QueuedLineBytesPastTheLimitHoldTheReaderUntilHalfAreDelivered) {
  AsyncNotificationQueue q;
  q.SetByteLimit(1000);
  std::mutex mu;
  std::condition_variable cv;
  int allowed = 0;  // deliveries let through
  auto deliver = [&](const core::Context&, const std::string&, const Json&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return allowed > 0; });
    --allowed;
  };
  auto bg = core::Context::Background();
  for (int i = 0; i < 10; ++i) q.Enqueue(deliver, "m", i, 100);
  q.WaitForRoom(bg);  // at the limit, not past it
  q.Enqueue(deliver, "m", 10, 100);
  EXPECT_EQ(q.QueuedBytes(), 1100u);
  // Past it: a reader waits, and gives up when its context ends.
  auto [ended, cancel] = core::WithTimeout(bg, 20ms);
  q.WaitForRoom(ended);
  cancel();
  auto room = std::async(std::launch::async, [&] { q.WaitForRoom(bg); });
  auto let = [&](int n) {
    std::lock_guard lk(mu);
    allowed += n;
    cv.notify_all();
  };
  let(5);  // 600 bytes left: still more than half
  for (int i = 0; i < 500 && q.QueuedBytes() > 600; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(room.wait_for(20ms), std::future_status::timeout);
  let(2);  // 400: below half
  EXPECT_EQ(room.wait_for(10s), std::future_status::ready);
  let(100);
  ASSERT_TRUE(q.Wait(bg));
  EXPECT_EQ(q.QueuedBytes(), 0u);
}

TEST(NotificationQueue, WaitEdges) {
  {
    AsyncNotificationQueue q;  // nothing ever queued: at once
    EXPECT_TRUE(q.Wait(core::Context::Background()));
    q.Enqueue(nullptr, "ignored", 1);  // no delivery function: nothing pending
    EXPECT_TRUE(q.Wait(core::Context::Background()));
  }
  {
    AsyncNotificationQueue q;
    std::promise<void> release;
    auto gate = release.get_future().share();
    q.Enqueue([gate](const core::Context&, const std::string&, const Json&) { gate.wait(); }, "m", 1);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel();
    auto s = q.Wait(ctx);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(core::ErrCanceled()));
    auto [late, cancelLate] = core::WithTimeout(core::Context::Background(), 50ms);
    EXPECT_FALSE(q.Wait(late));
    cancelLate();
    release.set_value();
    EXPECT_TRUE(q.Wait(core::Context::Background()));
  }
}

TEST(NotificationQueue, CompactsAsDeliveredEntriesPileUpAndKeepsOrder) {
  AsyncNotificationQueue q;
  std::vector<std::pair<size_t, size_t>> compactions;
  q.SetCompactionObserver([&](size_t head, size_t kept) { compactions.emplace_back(head, kept); });
  std::promise<void> allQueued;
  auto gate = allQueued.get_future().share();
  std::vector<int> seen;
  auto deliver = [&, gate](const core::Context&, const std::string&, const Json& p) {
    gate.wait();
    seen.push_back(p.get<int>());
  };
  for (int i = 0; i < 3000; ++i) q.Enqueue(deliver, "m", i);
  allQueued.set_value();
  ASSERT_TRUE(q.Wait(core::Context::Background()));
  ASSERT_EQ(seen.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(seen[i], i);
  // The worker may take the first entry before the rest arrive; from then on
  // nothing more is queued.
  ASSERT_GE(compactions.size(), 2u);
  EXPECT_EQ(compactions[compactions.size() - 2], (std::pair<size_t, size_t>{1500, 1500}));
  EXPECT_EQ(compactions.back(), (std::pair<size_t, size_t>{1025, 475}));
}

TEST(NotificationQueue, AThrowingDeliveryIsLoggedAndTheStreamGoesOn) {
  AsyncNotificationQueue q;
  std::vector<std::string> seen;
  q.Enqueue([&](const core::Context&, const std::string& m, const Json&) { seen.push_back(m); }, "a", nullptr);
  q.Enqueue([](const core::Context&, const std::string&, const Json&) { throw std::runtime_error("boom"); }, "b",
            nullptr);
  q.Enqueue([&](const core::Context&, const std::string& m, const Json&) { seen.push_back(m); }, "c", nullptr);
  ASSERT_TRUE(q.Wait(core::Context::Background()));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
}

// ------------------------------------------------------------ titles

TEST(SessionTitles, SanitizedTitles) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"handoff element only", "<quillmar-handoff>ctx</quillmar-handoff>", ""},
      {"host-context reference at the end", "  Fix login quillmar://host-context.md", "Fix login"},
      {"unclosed instructions lose the rest", "Plan <quillmar-system-instructions>do this\nand that", "Plan"},
      {"handoff context with its reference",
       "quillmar://handoff/a1.md <context ref=\"quillmar://handoff/a1\">old</context> Next step", "Next step"},
      {"host-context element", "<context ref=\"quillmar://host-context.md\">x</context>Title", "Title"},
      {"bare handoff reference at the start", "quillmar://handoff/x.md   Rename", "Rename"},
      {"reference in the middle stays", "a quillmar://host-context.md b", "a quillmar://host-context.md b"},
      {"unicode white space trimmed", "\u3000Title\u00a0", "Title"},
      {"plain title", "Refactor parser", "Refactor parser"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeSessionTitle(c.in), c.want) << c.name;
}

// ------------------------------------------------------------ routing

struct FakeEvents : SessionEventSink {
  std::mutex mu;
  std::vector<std::string> log;
  void BeginTurn(const std::string& a, const std::string& s) override { Add("begin " + a + " " + s); }
  SessionCursor Cursor(const std::string&, const std::string&) override { return {"e", 7, true}; }
  void EndTurn(const std::string& a, const std::string& s) override { Add("end " + a + " " + s); }
  void NotifyAll(const std::string& m, const Json& p) override { Add("all " + m + " " + p.dump()); }
  void NotifyClient(const std::string& o, const std::string& m, const Json& p) override {
    Add("client " + o + " " + m + " " + p.dump());
  }
  int64_t PublishSessionUpdate(const std::string& a, const std::string& s, const std::string& device, bool fromPrimary,
                               Json message) override {
    Add("publish " + a + " " + s + " [" + device + "] " + (fromPrimary ? "primary " : "") +
        message["method"].get<std::string>());
    return 1;
  }
  void Add(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
};

struct RoutingFixture {
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::optional<std::string> scope;
  std::vector<std::string> plain, titles;
  SessionRouting Make(bool withSink) {
    SessionRouting r;
    r.agentServer = "quillmar";
    if (withSink) r.events = events;
    r.loadScope = [this](const std::string&) { return scope; };
    r.plainNotify = [this](const core::Context&, const std::string& m, const Json& p) {
      plain.push_back(m + " " + p.dump());
    };
    r.storeTitle = [this](const core::Context&, const std::string& s, const std::string& t) {
      titles.push_back(s + ":" + t);
    };
    return r;
  }
};

TEST(SessionRouting, Routes) {
  const Json update{{"sessionId", "s1"}, {"update", {{"sessionUpdate", "agent_message_chunk"}}}};
  const Json compactionNoSession{{"id", "c"}, {"phase", "start"}};
  const Json compactionWithSession{{"sessionId", "s1"}, {"id", "c"}, {"phase", "start"}};
  struct Case {
    const char* name;
    bool sink;
    std::optional<std::string> scope;
    std::function<void(const SessionRouting&)> act;
    std::vector<std::string> wantEvents;
    size_t wantPlain;
  } cases[] = {
      {"update under a load scope reaches only the loading client",
       true,
       "remote:d/c",
       [&](const SessionRouting& r) { r.RouteSessionUpdate({}, "session/update", update); },
       {"client remote:d/c quillmar/jsonrpc/notify {\"agentServer\":\"quillmar\",\"message\":{\"jsonrpc\":\"2.0\","
        "\"method\":\"session/update\",\"params\":" +
        update.dump() + "}}"},
       0},
      {"update without a scope is published",
       true,
       std::nullopt,
       [&](const SessionRouting& r) { r.RouteSessionUpdate({}, "session/update", update); },
       {"publish quillmar s1 [] session/update"},
       0},
      {"compaction without a session goes to everyone, scope or not",
       true,
       "primary",
       [&](const SessionRouting& r) {
         r.RouteCompactionUpdate({}, "quillmar/acp/compaction_update", compactionNoSession);
       },
       {"all quillmar/jsonrpc/notify {\"agentServer\":\"quillmar\",\"message\":{\"jsonrpc\":\"2.0\",\"method\":"
        "\"quillmar/acp/compaction_update\",\"params\":" +
        compactionNoSession.dump() + "}}"},
       0},
      {"compaction with a session is routed like an update",
       true,
       std::nullopt,
       [&](const SessionRouting& r) {
         r.RouteCompactionUpdate({}, "quillmar/acp/compaction_update", compactionWithSession);
       },
       {"publish quillmar s1 [] quillmar/acp/compaction_update"},
       0},
      {"turn end is published under a scope too, then the turn ends",
       true,
       "primary",
       [&](const SessionRouting& r) {
         r.RouteTurnEnded({}, "quillmar/acp/turn_ended", Json{{"sessionId", "s1"}});
       },
       {"publish quillmar s1 [] quillmar/acp/turn_ended", "end quillmar s1"},
       0},
      {"claude event with a session is routed",
       true,
       std::nullopt,
       [&](const SessionRouting& r) {
         r.RouteClaudeSessionEvent({}, "_claude/sdkMessage", Json{{"sessionId", "s1"}});
       },
       {"publish quillmar s1 [] _claude/sdkMessage"},
       0},
      {"no sink: plain notify for updates",
       false,
       "primary",
       [&](const SessionRouting& r) { r.RouteSessionUpdate({}, "session/update", update); },
       {},
       1},
      {"no sink: plain notify for turn ends, no turn ended",
       false,
       std::nullopt,
       [&](const SessionRouting& r) {
         r.RouteTurnEnded({}, "quillmar/acp/turn_ended", Json{{"sessionId", "s1"}});
       },
       {},
       1},
      {"no sink: compaction without session is plain",
       false,
       std::nullopt,
       [&](const SessionRouting& r) {
         r.RouteCompactionUpdate({}, "quillmar/acp/compaction_update", compactionNoSession);
       },
       {},
       1},
      {"params that are no session notification go plain",
       true,
       std::nullopt,
       [&](const SessionRouting& r) { r.RouteSessionUpdate({}, "session/update", Json::array()); },
       {},
       1},
  };
  for (auto& c : cases) {
    RoutingFixture f;
    f.scope = c.scope;
    c.act(f.Make(c.sink));
    EXPECT_EQ(f.events->log, c.wantEvents) << c.name;
    EXPECT_EQ(f.plain.size(), c.wantPlain) << c.name;
  }
}

TEST(SessionRouting, TitlesAreStoredSanitizedAndTheUpdateIsRoutedUnchanged) {
  RoutingFixture f;
  auto r = f.Make(true);
  Json handoffOnly{
      {"sessionId", "s1"},
      {"update", {{"sessionUpdate", "session_info_update"}, {"title", "<quillmar-handoff>x</quillmar-handoff>"}}}};
  Json titled{
      {"sessionId", "s1"},
      {"update", {{"sessionUpdate", "session_info_update"}, {"title", "  Fix login quillmar://host-context.md"}}}};
  r.RouteSessionUpdate({}, "session/update", handoffOnly);
  r.RouteSessionUpdate({}, "session/update", titled);
  EXPECT_EQ(f.titles, (std::vector<std::string>{"s1:Fix login"}));
  EXPECT_EQ(f.events->log.size(), 2u);
}

TEST(EchoOrigin, DeviceAndPrimaryFlag) {
  struct Case {
    std::string origin, device;
    bool primary;
  } cases[] = {
      {"", "", true}, {"primary", "", true}, {"remote:dev1/conn-9", "dev1", false}, {"remote:dev2", "dev2", false}};
  for (const auto& c : cases) {
    auto [device, primary] = EchoOrigin(c.origin);
    EXPECT_EQ(device, c.device) << c.origin;
    EXPECT_EQ(primary, c.primary) << c.origin;
  }
}

TEST(UserMessageEcho, OneChunkPerBlockSharingTheMessageId) {
  Json prompt = Json::array({Json{{"type", "text"}, {"text", "a"}}, Json{{"type", "text"}, {"text", "b"}},
                             Json{{"type", "text"}, {"text", "c"}}});
  auto plain = UserMessageEcho("s1", prompt, "m-1", false);
  ASSERT_EQ(plain.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Json& u = plain[i]["params"]["update"];
    EXPECT_EQ(plain[i]["method"], "session/update");
    EXPECT_EQ(u["sessionUpdate"], "user_message_chunk");
    EXPECT_EQ(u["messageId"], "m-1");
    EXPECT_EQ(u["content"], prompt[i]);
    EXPECT_FALSE(u.contains("_meta"));
  }
  auto steer = UserMessageEcho("s1", prompt, "m-2", true);
  EXPECT_EQ(steer[0]["params"]["update"]["_meta"], (Json{{"quillmar/steer", true}}));
  EXPECT_TRUE(UserMessageEcho("s1", Json::array(), "m", false).empty());
  std::string id = NewUUID();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, NewUUID());
}

// ------------------------------------------------------------ turns

TEST(PromptTurns, DuplicatesBusySessionsAndTheFinishedTurnCache) {
  Handler h({});
  auto first = h.turns().BeginPromptInFlight("quillmar", "s1", "t1");
  ASSERT_TRUE(first.started);
  auto dup = h.turns().BeginPromptInFlight("quillmar", "s1", "t1");
  EXPECT_FALSE(dup.started);
  EXPECT_EQ(dup.turn, first.turn);
  auto other = h.turns().BeginPromptInFlight("quillmar", "s1", "");
  EXPECT_FALSE(other.started);
  EXPECT_EQ(other.turn, nullptr);  // busy
  // The duplicate waits and sees the stored outcome.
  auto waiter = std::async(std::launch::async, [&] {
    auto s = dup.turn->done->Wait(core::Context::Background());
    return s ? dup.turn->resp : std::nullopt;
  });
  h.turns().CompleteTurn("quillmar", "s1", first.turn, Json{{"stopReason", "end_turn"}}, {});
  EXPECT_EQ(waiter.get(), (Json{{"stopReason", "end_turn"}}));
  EXPECT_EQ(h.turns().FinishedTurn("t1"), first.turn);

  // 32 further turns with ids: the 33rd id evicts the oldest.
  for (int i = 0; i < 32; ++i) {
    auto a = h.turns().BeginPromptInFlight("quillmar", "s" + std::to_string(i + 2), "u" + std::to_string(i));
    ASSERT_TRUE(a.started);
    h.turns().CompleteTurn("quillmar", "s" + std::to_string(i + 2), a.turn, Json::object(), {});
  }
  EXPECT_EQ(h.turns().FinishedTurn("t1"), nullptr);
  EXPECT_NE(h.turns().FinishedTurn("u0"), nullptr);
  EXPECT_NE(h.turns().FinishedTurn("u31"), nullptr);
}

TEST(PromptTurns, ARepeatArrivingWhileItsTurnCompletesGetsTheStoredReply) {
  Handler h({});
  auto first = h.turns().BeginPromptInFlight("quillmar", "s1", "t1");
  ASSERT_TRUE(first.started);
  // The repeat's early lookup found nothing; the turn completes before its
  // admission.
  EXPECT_EQ(h.turns().FinishedTurn("t1"), nullptr);
  h.turns().CompleteTurn("quillmar", "s1", first.turn, Json{{"stopReason", "end_turn"}}, {});
  auto repeat = h.turns().BeginPromptInFlight("quillmar", "s1", "t1");
  EXPECT_FALSE(repeat.started);
  EXPECT_TRUE(repeat.finished);
  EXPECT_EQ(repeat.turn, first.turn);
  EXPECT_EQ(h.turns().TurnInFlight("quillmar", "s1"), nullptr);
}

TEST(PromptTurns, ASteerAnsweredAfterItsTurnEndedLeavesTheNextTurnAlone) {
  Handler h({});
  auto a = h.turns().BeginPromptInFlight("quillmar", "s1", "");
  auto counted = h.turns().BeginPromptSteer("default", "s1");
  ASSERT_EQ(counted, a.turn);
  EXPECT_EQ(a.turn->steerPending, 1);
  h.turns().CompleteTurn("quillmar", "s1", a.turn, Json::object(), {});
  auto b = h.turns().BeginPromptInFlight("quillmar", "s1", "");
  ASSERT_TRUE(b.started);
  h.turns().FinishPromptSteer("quillmar", "s1", counted, true);
  EXPECT_EQ(b.turn->steerPending, 0);
  EXPECT_EQ(b.turn->steerAccepted, 0);
  // A steer on no turn counts nothing.
  EXPECT_EQ(h.turns().BeginPromptSteer("quillmar", "other"), nullptr);
}

TEST(PromptTurns, UsageObservation) {
  Handler h({});
  auto t = h.turns().BeginPromptInFlight("quillmar", "s1", "").turn;
  struct Case {
    const char* name;
    Json update;
    bool counts;
  } cases[] = {
      {"usage with cost", {{"sessionUpdate", "usage_update"}, {"cost", {{"amount", 1}}}}, true},
      {"usage without cost", {{"sessionUpdate", "usage_update"}}, false},
      {"other update", {{"sessionUpdate", "agent_message_chunk"}, {"cost", Json::object()}}, false},
      {"side activity",
       {{"sessionUpdate", "usage_update"},
        {"cost", Json::object()},
        {"_meta", {{"_claude/origin", {{"kind", "task-notification"}}}}}},
       false},
      {"other origin kind",
       {{"sessionUpdate", "usage_update"},
        {"cost", Json::object()},
        {"_meta", {{"_claude/origin", {{"kind", "user"}}}}}},
       true},
      {"origin not an object",
       {{"sessionUpdate", "usage_update"}, {"cost", Json::object()}, {"_meta", {{"_claude/origin", "peer"}}}},
       true},
  };
  for (const auto& c : cases) {
    int64_t before = t->terminalUserUsageUpdates;
    h.turns().ObserveSessionUpdate("", "s1", c.update);
    EXPECT_EQ(t->terminalUserUsageUpdates - before, c.counts ? 1 : 0) << c.name;
  }
}

TEST(PromptTurns, ClaudeSteeredCompletion) {
  Json usage{{"sessionUpdate", "usage_update"}, {"cost", Json::object()}};
  {
    Handler h({});
    auto t = h.turns().BeginPromptInFlight("quillmar", "s1", "").turn;
    h.turns().MarkPromptReturned(t);
    auto r = h.turns().WaitForClaudeSteeredCompletion(core::Context::Background(), t);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->steered);
    EXPECT_FALSE(r->cancelled);
  }
  {
    // One accepted steer: the reply waits for one counted usage update
    // beyond those seen when the prompt answered.
    Handler h({});
    auto t = h.turns().BeginPromptInFlight("quillmar", "s1", "").turn;
    auto c = h.turns().BeginPromptSteer("quillmar", "s1");
    h.turns().FinishPromptSteer("quillmar", "s1", c, true);
    h.turns().ObserveSessionUpdate("quillmar", "s1", usage);
    h.turns().MarkPromptReturned(t);
    auto fut = std::async(std::launch::async,
                          [&] { return h.turns().WaitForClaudeSteeredCompletion(core::Context::Background(), t); });
    EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
    h.turns().ObserveSessionUpdate("quillmar", "s1", usage);
    auto r = fut.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->steered);
    EXPECT_FALSE(r->cancelled);
  }
  {
    // Cancelled while waiting.
    Handler h({});
    auto t = h.turns().BeginPromptInFlight("quillmar", "s1", "").turn;
    auto c = h.turns().BeginPromptSteer("quillmar", "s1");
    h.turns().FinishPromptSteer("quillmar", "s1", c, true);
    h.turns().MarkPromptReturned(t);
    auto fut = std::async(std::launch::async,
                          [&] { return h.turns().WaitForClaudeSteeredCompletion(core::Context::Background(), t); });
    h.turns().CancelPromptWait("default", "s1");
    auto r = fut.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->steered);
    EXPECT_TRUE(r->cancelled);
  }
  {
    // A pending steer holds the wait; the end of the prompt context ends it.
    Handler h({});
    auto t = h.turns().BeginPromptInFlight("quillmar", "s1", "").turn;
    h.turns().BeginPromptSteer("quillmar", "s1");
    h.turns().MarkPromptReturned(t);
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
    auto r = h.turns().WaitForClaudeSteeredCompletion(ctx, t);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded()));
  }
}

TEST(PromptTurns, Outcomes) {
  struct Case {
    std::optional<Json> resp;
    core::Error err;
    const char* want;
  } cases[] = {
      {Json{{"stopReason", "end_turn"}}, {}, "success"},
      {Json{{"stopReason", "cancelled"}}, {}, "cancelled"},
      {Json{{"stopReason", "refusal"}}, {}, "refused"},
      {Json{{"stopReason", "max_tokens"}}, {}, "limit"},
      {Json{{"stopReason", "max_turn_requests"}}, {}, "limit"},
      {Json{{"stopReason", "paused"}}, {}, "other"},
      {std::nullopt, {}, "error"},
      {Json{{"stopReason", "end_turn"}}, core::Error::New("boom"), "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(TurnOutcome(c.resp, c.err), c.want) << (c.resp ? c.resp->dump() : "none");
}

// ------------------------------------------------------------ plain rules

TEST(AgentServerConfigs, SameRuntimeConfig) {
  AgentServerConfig base{.command = "agent", .args = {"--acp"}, .env = {{"A", "1"}}};
  auto with = [&](auto f) {
    AgentServerConfig c = base;
    f(c);
    return c;
  };
  struct Case {
    const char* name;
    AgentServerConfig other;
    bool same;
  } cases[] = {
      {"identical", base, true},
      {"default options only", with([](auto& c) {
         c.defaultConfigOptions = {{"model", "x"}};
       }),
       true},
      {"command", with([](auto& c) { c.command = "other"; }), false},
      {"argument order", with([](auto& c) {
         c.args = {"--acp", "-v"};
       }),
       false},
      {"environment", with([](auto& c) { c.env["A"] = "2"; }), false},
      {"binary", with([](auto& c) { c.binary["linux-x86_64"] = AgentServerBinaryDistribution{.archive = "u"}; }),
       false},
      {"type", with([](auto& c) { c.type = "custom"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameAgentServerRuntimeConfig(base, c.other), c.same) << c.name;
  // Empty lists and maps count as absent.
  EXPECT_TRUE(SameAgentServerRuntimeConfig(AgentServerConfig{.command = "a"},
                                           AgentServerConfig{.command = "a", .args = {}, .env = {}}));
}

TEST(Engagement, ModelAndThinkingRules) {
  struct Case {
    const char* name;
    Json options;
    std::string model, thinking;
  } cases[] = {
      {"model by id, trimmed", Json::array({{{"type", "select"}, {"id", "model"}, {"currentValue", "  opus "}}}),
       "opus", ""},
      {"model by category in any case",
       Json::array({{{"type", "select"}, {"id", "x"}, {"category", " MODEL "}, {"currentValue", "m"}}}), "m", ""},
      {"boolean never names a model", Json::array({{{"type", "boolean"}, {"id", "model"}, {"currentValue", true}}}), "",
       ""},
      {"effort word in an underscored id",
       Json::array({{{"type", "select"}, {"id", "reasoning_effort"}, {"currentValue", "high"}}}), "", "high"},
      {"thinking as a substring", Json::array({{{"type", "select"}, {"id", "thinkingbudget"}, {"currentValue", "b"}}}),
       "", "b"},
      {"mode is neither", Json::array({{{"type", "select"}, {"id", "mode"}, {"currentValue", "ask"}}}), "", ""},
      {"boolean thought level on",
       Json::array({{{"type", "boolean"}, {"id", "x"}, {"category", "thought_level"}, {"currentValue", true}}}), "",
       "enabled"},
      {"boolean thought level off",
       Json::array({{{"type", "boolean"}, {"id", "x"}, {"category", "thought_level"}, {"currentValue", false}}}), "",
       "disabled"},
      {"first match decides",
       Json::array({{{"type", "select"}, {"id", "model"}, {"currentValue", "a"}},
                    {{"type", "select"}, {"id", "model2"}, {"currentValue", "b"}}}),
       "a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelNameFromConfigOptions(c.options), c.model) << c.name;
    EXPECT_EQ(ThinkingLevelFromConfigOptions(c.options), c.thinking) << c.name;
  }
  EXPECT_EQ(ProcessAgentName(Json{{"agentInfo", {{"title", "   "}, {"name", " agent "}}}}), "agent");
  EXPECT_EQ(ProcessAgentName(Json{{"agentInfo", {{"title", " Agent "}, {"name", "a"}}}}), "Agent");
  EXPECT_EQ(ProcessAgentName(std::nullopt), "");
}

TEST(ErrorRules, SessionGoneAndConfigOptionVariants) {
  auto wire = [](std::string msg, std::optional<Json> data) {
    core::WireError w{-32603, std::move(msg), data ? core::JsonData(*data) : core::JsonData()};
    return core::Error::Wire(w);
  };
  EXPECT_TRUE(IsSessionGoneError(wire("Session NOT found", std::nullopt)));
  EXPECT_TRUE(IsSessionGoneError(wire("Internal error", Json{{"details", "session not found: s1"}})));
  EXPECT_FALSE(IsSessionGoneError(wire("Internal error", Json{{"details", "other"}})));
  EXPECT_FALSE(IsSessionGoneError(core::Error::New("session not found")));  // not the agent's error

  auto ok = SetConfigOptionRequestSessionID(Json{{"configId", "m"}, {"value", "x"}, {"_meta", {{"k", 1}}}}, "cur");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second, "cur");
  EXPECT_EQ(ok->first["_meta"], (Json{{"k", 1}}));
  auto boolean = SetConfigOptionRequestSessionID(
      Json{{"type", "boolean"}, {"configId", "t"}, {"sessionId", "s9"}, {"value", true}}, "cur");
  ASSERT_TRUE(boolean);
  EXPECT_EQ(boolean->second, "s9");
  auto neither = SetConfigOptionRequestSessionID(Json{{"configId", "m"}}, "cur");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().text(),
            "acpproxy: set config option: unsupported request variant (expected ValueId or Boolean, got "
            "{ValueId:<nil> Boolean:<nil>})");
  auto noSession = SetConfigOptionRequestSessionID(Json{{"configId", "m"}}, "");
  ASSERT_FALSE(noSession);
  EXPECT_EQ(noSession.error().text(), "acpproxy: no active session; call session/new first");
  EXPECT_FALSE(SetConfigOptionRequestSessionID(Json{{"configId", "m"}, {"value", "x"}}, ""));
}

TEST(LoadScopes, LoadsOfOneSessionRunOneAfterAnother) {
  Handler h({});
  auto end = h.sessions().BeginSessionLoad(core::Context::Background(), "quillmar", "s1", "remote:d/c");
  ASSERT_TRUE(end);
  EXPECT_EQ(h.sessions().LoadScopeFor("quillmar", "s1"), std::optional<std::string>("remote:d/c"));
  EXPECT_EQ(h.sessions().LoadScopeFor("quillmar", "s2"), std::nullopt);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30ms);
  auto second = h.sessions().BeginSessionLoad(ctx, "quillmar", "s1", "primary");
  cancel();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "acpproxy: waiting for concurrent session load: context deadline exceeded");
  auto waiter = std::async(std::launch::async, [&] {
    return h.sessions().WaitForLoadScopeClear(core::Context::Background(), "quillmar", "s1");
  });
  EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
  (*end)();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(h.sessions().LoadScopeFor("quillmar", "s1"), std::nullopt);
}

}  // namespace
