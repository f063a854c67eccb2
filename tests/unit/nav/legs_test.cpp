// Handoff legs: prepare, abort, commit (first and retried), history, and
// commits racing for one conversation.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "nav/conv_fixture.h"

using namespace quillmar;
using navtest::kConvCtx;
using navtest::kOldTime;
using navtest::Raw;

namespace {

// Builds the input of a prepare call. The JSON defaults are valid, so a test that names only the
// five ids gets past the JSON checks. CreatedAt stays unset; a test that needs a known time sets
// it on the result.
nav::ACPNavPrepareConversationHandoffParams Prep(std::string handoff, std::string conversation, std::string source,
                                                 std::string sourceSession, std::string target,
                                                 std::string events = "[1]", std::string turns = "[]",
                                                 std::string plan = "{}") {
  nav::ACPNavPrepareConversationHandoffParams p;
  p.HandoffID = std::move(handoff);
  p.ConversationID = std::move(conversation);
  p.SourceAgentServer = std::move(source);
  p.SourceSessionID = std::move(sourceSession);
  p.TargetAgentServer = std::move(target);
  // An empty string leaves the field as constructed instead of going through Raw. The refusal
  // cases use this to reach the "must be valid JSON" errors.
  if (!events.empty()) p.Events = Raw(events);
  if (!turns.empty()) p.Turns = Raw(turns);
  if (!plan.empty()) p.Plan = Raw(plan);
  return p;
}

// One stored leg.
struct StoredLeg {
  // -1 cannot be mistaken for a stored ordinal, since a conversation's first leg gets 0.
  int64_t ordinal = -1;
  // Empty when the column is NULL, which is how a leg that is prepared but not committed reads.
  std::optional<std::string> targetSession;
  std::string events, createdAt;
  bool committed = false;
};

// Gives each test a store in which conversation c already sits on a/s1, the source most legs start
// from. Leg() reads the table directly and so sees prepared legs too, while History() goes through
// the store's own call, which returns committed legs only.
class NavLegs : public navtest::ConversationStore {
 protected:
  void SetUp() override {
    ConversationStore::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check
    // Bind would run on a store that was not set up.
    if (HasFatalFailure()) return;
    // Conversation c is bound to agent server a, session s1.
    Bind("c", "a", "s1");
  }

  // Binds with no handoff involved. Besides the setup, tests use it to play the outside party that
  // rebinds a conversation between prepare and commit, or after a commit. The workspace is the
  // same one the commits name, so session collisions between conversations can happen.
  void Bind(const std::string& id, const std::string& agent, const std::string& session) {
    auto st = store_->bindConversationSession(kConvCtx, *store_->db, id, agent, session, "/no/such/w");
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // Looks the leg up by handoff id whatever its state; nullopt means there is no such row, as
  // after an abort.
  std::optional<StoredLeg> Leg(const std::string& handoff) {
    auto row = store_->db->QueryRow(kConvCtx,
                                    "SELECT ordinal, target_session_id, events_json, created_at, committed"
                                    " FROM conversation_legs WHERE handoff_id = ?",
                                    {handoff});
    if (!row) return std::nullopt;
    StoredLeg l;
    EXPECT_TRUE(row->Scan(l.ordinal, l.targetSession, l.events, l.createdAt, l.committed).has_value());
    return l;
  }

  // Agent server and session the conversation is bound to.
  std::string Binding(const std::string& id) {
    // Gives "a/s1" for a bound conversation, "a/" for one without a session and "(none)" for one
    // that does not exist, so a single string comparison covers both fields.
    auto c = Read(id);
    if (!c) return "(none)";
    return c->agent + "/" + c->session.value_or("");
  }

  // Renders each committed leg as handoff:ordinal:target session, in the order the store returns
  // them, so h1 committed to t1 as the first leg reads "h1:0:t1".
  std::vector<std::string> History(const std::string& id) {
    auto legs = store_->ConversationHistory(kConvCtx, id);
    EXPECT_TRUE(legs.has_value()) << legs.error().text();
    std::vector<std::string> out;
    // EXPECT does not return on failure, so the result is tested again before it is dereferenced.
    // The caller then gets an empty list, but the test has already failed.
    if (legs) {
      for (const auto& l : *legs)
        out.push_back(l.HandoffID + ":" + std::to_string(l.Ordinal) + ":" + l.TargetSessionID);
    }
    return out;
  }

  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // success.
  void ExpectOk(const core::Status& st) { EXPECT_TRUE(st.has_value()) << st.error().text(); }
  // Compares only the start of the error text, so a caller can stop before details such as the
  // column names SQLite adds after "UNIQUE constraint failed". A text shorter than the wanted one
  // simply compares unequal.
  void ExpectErr(const core::Status& st, std::string_view want) {
    // Has to be fatal: a success carries no error text for the next line to read.
    ASSERT_FALSE(st.has_value()) << "want " << want;
    EXPECT_EQ(st.error().text().substr(0, want.size()), want) << st.error().text();
  }
};

}  // namespace

TEST_F(NavLegs, PrepareRefusals) {
  // Makes a/s9 a real binding, so the last case shows that the source session must belong to the
  // named conversation and not merely exist.
  Bind("other", "a", "s9");
  struct {
    nav::ACPNavPrepareConversationHandoffParams in;
    const char* want;
  } cases[] = {
      {Prep(" ", "c", "a", "s1", "b"),
       "handoffId, conversationId, source agent/session, and target agent are required"},
      {Prep("h", "", "a", "s1", "b"), "handoffId, conversationId, source agent/session, and target agent are required"},
      {Prep("h", "c", " ", "s1", "b"),
       "handoffId, conversationId, source agent/session, and target agent are required"},
      {Prep("h", "c", "a", "", "b"), "handoffId, conversationId, source agent/session, and target agent are required"},
      {Prep("h", "c", "a", "s1", "  "),
       "handoffId, conversationId, source agent/session, and target agent are required"},
      {Prep("h", "c", "a", "s1", " a "), "source and target agent servers must differ"},
      {Prep("h", "c", "a", "s1", "b", "", "", ""), "handoff events must be valid JSON"},
      {Prep("h", "c", "a", "s1", "b", "[]", "", ""), "handoff turns must be valid JSON"},
      {Prep("h", "c", "a", "s1", "b", "[]", "[]", ""), "handoff plan must be valid JSON"},
      {Prep("h", "c", "a", "s0", "b"), "conversation is no longer bound to the handoff source session"},
      {Prep("h", "c", "x", "s1", "b"), "conversation is no longer bound to the handoff source session"},
      {Prep("h", "nobody", "a", "s1", "b"), "conversation is no longer bound to the handoff source session"},
      // The source session belongs to another conversation.
      {Prep("h", "c", "a", "s9", "b"), "conversation is no longer bound to the handoff source session"},
  };
  // The cases share one store without a reset, which works only because a refused prepare writes
  // nothing. The whole error text is compared here, not just its start.
  for (const auto& c : cases) {
    auto st = store_->PrepareConversationHandoff(kConvCtx, c.in);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
  // Counts the whole table, so a row left by any of the refusals shows up whatever its handoff id.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM conversation_legs"), 0);
}

// Follows ordinals and states through one sequence: h1 gets 0, h2 gets 1, h2 is aborted and h3
// gets 1 again. After h1 is committed, preparing or aborting it still reports success but leaves
// the row alone.
TEST_F(NavLegs, PrepareAbortLifecycle) {
  // Each step runs on the state the previous ones left.
  struct Step {
    const char* name;
    std::function<core::Status(nav::Store&)> run;
    const char* wantErr;  // nullptr: success
    // Looks at the stored state after the step; nullptr where the returned status is all that
    // matters.
    std::function<void()> check;
  };
  // The returned function holds its own copy of the parameters, because the temporaries made by
  // Prep are gone by the time the loop runs the steps.
  auto prep = [](nav::ACPNavPrepareConversationHandoffParams p) {
    return [p](nav::Store& s) { return s.PrepareConversationHandoff(kConvCtx, p); };
  };
  // The same leg as h1 with padding around every argument. It has to be recognised as h1 and
  // stored as "[2]", not taken for a new handoff.
  auto withCreated = Prep(" h1 ", " c ", " a ", " s1 ", " b ", "  [2]  ");
  withCreated.CreatedAt = " 2026-03-03T00:00:00Z ";

  Step steps[] = {
      {"first leg gets ordinal 0", prep(Prep("h1", "c", "a", "s1", "b")), nullptr,
       [&] {
         auto l = Leg("h1");
         // Returns from this lambda only; the remaining steps still run.
         ASSERT_TRUE(l.has_value());
         EXPECT_EQ(l->ordinal, 0);
         EXPECT_FALSE(l->committed);
         EXPECT_FALSE(l->targetSession.has_value());
         // Prep left CreatedAt unset, so the store supplied the time. 20 is the length of the form
         // "2026-03-03T00:00:00Z".
         EXPECT_EQ(l->createdAt.size(), 20u) << l->createdAt;
       }},
      {"second leg while the first is prepared gets 1", prep(Prep("h2", "c", "a", "s1", "d")), nullptr,
       [&] { EXPECT_EQ(Leg("h2")->ordinal, 1); }},
      {"preparing again replaces the texts and keeps the ordinal", prep(withCreated), nullptr,
       [&] {
         auto l = Leg("h1");
         EXPECT_EQ(l->ordinal, 0);
         EXPECT_EQ(l->events, "[2]");
         EXPECT_EQ(l->createdAt, "2026-03-03T00:00:00Z");
       }},
      {"same id, other target", prep(Prep("h1", "c", "a", "s1", "d")),
       "handoffId is already used by a different conversation handoff", [&] { EXPECT_EQ(Leg("h1")->events, "[2]"); }},
      {"same id, other source session", prep(Prep("h1", "c", "a", "s0", "b")),
       "handoffId is already used by a different conversation handoff", nullptr},
      {"aborting the highest leg", [](nav::Store& s) { return s.AbortConversationHandoff(kConvCtx, " h2 "); }, nullptr,
       [&] { EXPECT_FALSE(Leg("h2").has_value()); }},
      {"its ordinal is given again", prep(Prep("h3", "c", "a", "s1", "d")), nullptr,
       [&] { EXPECT_EQ(Leg("h3")->ordinal, 1); }},
      {"aborting nothing", [](nav::Store& s) { return s.AbortConversationHandoff(kConvCtx, "  "); }, nullptr,
       [&] { EXPECT_EQ(Count("SELECT COUNT(*) FROM conversation_legs"), 2); }},
      {"aborting an unknown leg", [](nav::Store& s) { return s.AbortConversationHandoff(kConvCtx, "nope"); }, nullptr,
       nullptr},
      {"commit h1",
       [](nav::Store& s) { return s.BindConversationSessionHandoff(kConvCtx, "c", "b", "t1", "/no/such/w", "h1"); },
       nullptr,
       [&] {
         // One commit has to do both: mark the leg and move the conversation from a/s1 to the
         // target.
         EXPECT_TRUE(Leg("h1")->committed);
         EXPECT_EQ(Binding("c"), "b/t1");
       }},
      {"preparing a committed leg again changes nothing", prep(Prep("h1", "c", "a", "s1", "b", "[3]")), nullptr,
       [&] { EXPECT_EQ(Leg("h1")->events, "[2]"); }},
      {"aborting a committed leg keeps it", [](nav::Store& s) { return s.AbortConversationHandoff(kConvCtx, "h1"); },
       nullptr, [&] { EXPECT_EQ(History("c"), std::vector<std::string>{"h1:0:t1"}); }},
      {"the handed-away source cannot be prepared again", prep(Prep("h4", "c", "a", "s1", "d")),
       "conversation is no longer bound to the handoff source session", [&] { EXPECT_FALSE(Leg("h4").has_value()); }},
  };
  for (const auto& step : steps) {
    // Failures inside ExpectOk and ExpectErr report the helper's own line, which is the same for
    // each step; the trace tells which step it was.
    SCOPED_TRACE(step.name);
    auto st = step.run(*store_);
    if (step.wantErr) {
      ExpectErr(st, step.wantErr);
    } else {
      ExpectOk(st);
    }
    if (step.check) step.check();
  }
}

TEST_F(NavLegs, CommitRefusals) {
  // A failed commit leaves the leg prepared and the conversation bound to
  // its source.
  struct {
    const char* name;
    // Runs after the leg is prepared and before the commit, to change the state in between;
    // nullptr where the arguments alone cause the refusal.
    std::function<void()> before;
    std::string conversation, agent, session, handoff;
    const char* want;
  } cases[] = {
      {"missing conversation", nullptr, " ", "b", "t1", "h",
       "conversationID, agentServer, sessionID, and handoffID are required"},
      {"missing agent server", nullptr, "c", "", "t1", "h",
       "conversationID, agentServer, sessionID, and handoffID are required"},
      {"missing session", nullptr, "c", "b", " ", "h",
       "conversationID, agentServer, sessionID, and handoffID are required"},
      {"missing handoff", nullptr, "c", "b", "t1", "",
       "conversationID, agentServer, sessionID, and handoffID are required"},
      {"unknown handoff", nullptr, "c", "b", "t1", "nope", "prepared conversation handoff not found"},
      {"handoff of another conversation", [&] { Bind("c2", "a", "s2"); }, "c2", "b", "t1", "h",
       "prepared conversation handoff not found"},
      {"another target agent server", nullptr, "c", "x", "t1", "h",
       "handoff target agent does not match the new session agent"},
      {"conversation rebound before the commit", [&] { Bind("c", "a", "s2"); }, "c", "b", "t1", "h",
       "conversation changed before the handoff could be committed"},
      // The binding fails inside the commit (another conversation holds the
      // target session in the workspace): the leg's update is rolled back.
      {"binding refused", [&] { Bind("holder", "b", "t1"); }, "c", "b", "t1", "h",
       "binding conversation session: UNIQUE constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the bindings of earlier cases. Without it c2 would still hold a/s2 when a later case
    // binds c to that session, and that Bind would fail as a duplicate.
    Exec("DELETE FROM conversations");
    Bind("c", "a", "s1");
    ExpectOk(store_->PrepareConversationHandoff(kConvCtx, Prep("h", "c", "a", "s1", "b")));
    if (c.before) c.before();
    // Read after the case's own change, since one case moves c to a/s2; the refused commit must
    // leave that binding, not restore a/s1.
    std::string bindingBefore = Binding("c");
    ExpectErr(
        store_->BindConversationSessionHandoff(kConvCtx, c.conversation, c.agent, c.session, "/no/such/w", c.handoff),
        c.want);
    auto leg = Leg("h");
    ASSERT_TRUE(leg.has_value());
    EXPECT_FALSE(leg->committed);
    // In the "binding refused" case the leg is updated before the binding fails, so a target
    // session found here would mean the rollback missed the leg.
    EXPECT_FALSE(leg->targetSession.has_value());
    EXPECT_EQ(Binding("c"), bindingBefore);
    EXPECT_TRUE(History("c").empty());
  }
}

TEST_F(NavLegs, CommitAndRetry) {
  ExpectOk(store_->PrepareConversationHandoff(kConvCtx, Prep("h1", "c", "a", "s1", "b")));
  // The padded arguments must reach the same leg and conversation as the plain ones used for the
  // retries below.
  ExpectOk(store_->BindConversationSessionHandoff(kConvCtx, " c ", " b ", " t1 ", "/no/such/w", " h1 "));
  EXPECT_EQ(Binding("c"), "b/t1");
  EXPECT_EQ(History("c"), std::vector<std::string>{"h1:0:t1"});

  // The same commit again: only touched_at moves.
  Exec("UPDATE conversations SET touched_at = ?", {kOldTime});
  ExpectOk(store_->BindConversationSessionHandoff(kConvCtx, "c", "b", "t1", "/no/such/w", "h1"));
  EXPECT_EQ(Binding("c"), "b/t1");
  // An old time was planted because two commits in quick succession could carry equal stamps. Any
  // other value shows that the repeat did write the conversation.
  EXPECT_NE(Read("c")->touched, kOldTime);
  EXPECT_EQ(History("c"), std::vector<std::string>{"h1:0:t1"});

  // A retry with a newer session moves leg and conversation to it.
  ExpectOk(store_->BindConversationSessionHandoff(kConvCtx, "c", "b", "t2", "/no/such/w", "h1"));
  // Accepted because the conversation was still on b/t1, the target the leg had recorded.
  EXPECT_EQ(Binding("c"), "b/t2");
  EXPECT_EQ(History("c"), std::vector<std::string>{"h1:0:t2"});

  // A retry naming another agent server is refused like a first commit.
  ExpectErr(store_->BindConversationSessionHandoff(kConvCtx, "c", "a", "t3", "/no/such/w", "h1"),
            "handoff target agent does not match the new session agent");

  // Once something else rebound the conversation, a late retry must not
  // take it back.
  Bind("c", "b", "t9");
  // The conversation is on b/t9 and the leg recorded t2. The agent server is b in both, so only
  // comparing the session can tell that the conversation has moved on.
  ExpectErr(store_->BindConversationSessionHandoff(kConvCtx, "c", "b", "t3", "/no/such/w", "h1"),
            "conversation changed after the handoff was committed");
  EXPECT_EQ(Binding("c"), "b/t9");
  // The refused retry must not touch the leg either: it keeps t2, not t3.
  EXPECT_EQ(History("c"), std::vector<std::string>{"h1:0:t2"});
}

TEST_F(NavLegs, SourceSessionHandedAwayOnlyOnce) {
  // Two legs from the same source session; after the first commit the
  // conversation is rebound to the source by hand and the second commit
  // runs into the committed-source index.
  ExpectOk(store_->PrepareConversationHandoff(kConvCtx, Prep("h1", "c", "a", "s1", "b")));
  // Has to be prepared before h1 is committed; afterwards c is no longer on a/s1 and the prepare
  // would be refused.
  ExpectOk(store_->PrepareConversationHandoff(kConvCtx, Prep("h2", "c", "a", "s1", "d")));
  ExpectOk(store_->BindConversationSessionHandoff(kConvCtx, "c", "b", "t1", "/no/such/w", "h1"));
  // Refused by the binding check, as c is now on b/t1. The index is not what stops it yet.
  ExpectErr(store_->BindConversationSessionHandoff(kConvCtx, "c", "d", "t2", "/no/such/w", "h2"),
            "conversation changed before the handoff could be committed");
  Bind("c", "a", "s1");
  // With c back on a/s1 the binding check passes, which leaves the unique index as the last thing
  // to stop a second committed leg from the same source session.
  ExpectErr(store_->BindConversationSessionHandoff(kConvCtx, "c", "d", "t2", "/no/such/w", "h2"),
            "committing frozen conversation leg: UNIQUE constraint failed");
  EXPECT_EQ(Binding("c"), "a/s1");
  EXPECT_FALSE(Leg("h2")->committed);
  EXPECT_EQ(History("c"), std::vector<std::string>{"h1:0:t1"});
}

TEST_F(NavLegs, HistoryInOrderWithTheTextsReceived) {
  // a -> b -> a -> b, each leg committed, plus a prepared fourth leg that
  // never shows.
  struct {
    const char* handoff;
    const char* from;
    const char* fromSession;
    const char* to;
    const char* toSession;
  } chain[] = {{"h-one", "a", "s1", "b", "t1"}, {"h-two", "b", "t1", "a", "t2"}, {"h-three", "a", "t2", "b", "t3"}};
  // Each leg starts where the one before ended, and a prepare accepts only the current binding, so
  // each leg is committed before the next is prepared.
  for (const auto& leg : chain) {
    // The odd spacing in the events shows later whether the text was kept as received. "null" is
    // valid JSON for the turns, unlike the empty text that a prepare refuses.
    auto p = Prep(leg.handoff, "c", leg.from, leg.fromSession, leg.to, R"([ {"e": 1} ])", "null", R"({"steps":[]})");
    p.CreatedAt = "2026-04-04T00:00:00Z";
    ExpectOk(store_->PrepareConversationHandoff(kConvCtx, p));
    ExpectOk(store_->BindConversationSessionHandoff(kConvCtx, "c", leg.to, leg.toSession, "/no/such/w", leg.handoff));
  }
  // Starts from b/t3, where the chain ended, so the prepare succeeds and only the missing commit
  // keeps the leg out of the history.
  ExpectOk(store_->PrepareConversationHandoff(kConvCtx, Prep("h-four", "c", "b", "t3", "a")));

  EXPECT_EQ(History(" c "), (std::vector<std::string>{"h-one:0:t1", "h-two:1:t2", "h-three:2:t3"}));
  auto legs = store_->ConversationHistory(kConvCtx, "c");
  // Fatal, because the checks below index into the list.
  ASSERT_TRUE(legs.has_value() && legs->size() == 3);
  // Compares parsed values, so spacing does not count here. agentServer and sessionId name the
  // source of the leg, and the target has fields of its own.
  EXPECT_EQ(core::ToJson((*legs)[1]),
            core::Json::parse(R"({"handoffId":"h-two","ordinal":1,"agentServer":"b","sessionId":"t1",
                                 "targetAgentServer":"a","targetSessionId":"t2","schemaVersion":1,
                                 "events":[{"e":1}],"turns":null,"plan":{"steps":[]},
                                 "createdAt":"2026-04-04T00:00:00Z"})"));
  // Compares the raw text, which the JSON comparison above cannot do: the inner spaces must
  // survive storing and reading.
  EXPECT_EQ((*legs)[1].Events.text(), R"([ {"e": 1} ])");
  EXPECT_TRUE((*legs)[1].Turns.IsNull());

  // A blank or unknown id gives an empty history, not an error.
  for (const char* id : {"", "  ", "nobody"}) {
    auto none = store_->ConversationHistory(kConvCtx, id);
    ASSERT_TRUE(none.has_value()) << none.error().text();
    EXPECT_TRUE(none->empty()) << id;
  }
  // Only prepared legs: no history either.
  Bind("fresh", "a", "f1");
  ExpectOk(store_->PrepareConversationHandoff(kConvCtx, Prep("h-fresh", "fresh", "a", "f1", "b")));
  EXPECT_TRUE(History("fresh").empty());
}

TEST_F(NavLegs, ConcurrentFirstCommitsOfOneConversation) {
  // Two legs of one conversation, from the same source to two targets,
  // committed at the same time: exactly one wins, the other is refused,
  // and the history holds the winner's leg, matching the conversation.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Sessions of their own each round: a binding is unique per workspace.
    std::string id = "race-" + std::to_string(round);
    // The id doubles as the source session, so in round 0 conversation race-0 is bound to
    // a/race-0.
    Bind(id, "a", id);
    std::string hb = id + "-b", hd = id + "-d";
    // Prepared one after the other before the threads start, so the leg to b has ordinal 0 and the
    // leg to d ordinal 1 whichever commit wins.
    ExpectOk(store_->PrepareConversationHandoff(kConvCtx, Prep(hb, id, "a", id, "b")));
    ExpectOk(store_->PrepareConversationHandoff(kConvCtx, Prep(hd, id, "a", id, "d")));

    std::atomic<int> ready{0};
    // Each thread writes only its own slot and both are joined before the slots are read, so no
    // lock is needed.
    core::Status results[2];
    auto commit = [&](int i, std::string agent, std::string handoff) {
      ready.fetch_add(1);
      // Holds each thread until both have arrived, so that the commits overlap as far as possible.
      // The spin limit keeps a thread from waiting forever; past it the commit runs anyway.
      for (int spin = 0; ready.load() < 2 && spin < 1000000; ++spin) std::this_thread::yield();
      results[i] =
          store_->BindConversationSessionHandoff(kConvCtx, id, agent, id + "-new-" + agent, "/no/such/w", handoff);
    };
    std::thread one(commit, 0, "b", hb), two(commit, 1, "d", hd);
    one.join();
    two.join();

    int wins = results[0].has_value() + results[1].has_value();
    // Fatal, because the loser is worked out below on the basis of exactly one win; with two wins
    // there would be no error to read.
    ASSERT_EQ(wins, 1) << (results[0] ? "" : results[0].error().text()) << " | "
                       << (results[1] ? "" : results[1].error().text());
    // Slot 0 commits to b and slot 1 to d, so if slot 0 succeeded the loser is 1 and the winner
    // "b".
    int loser = results[0].has_value() ? 1 : 0;
    // The loser must get the ordinary refusal for a moved conversation; a database locking error
    // would fail here.
    EXPECT_EQ(results[loser].error().text(), "conversation changed before the handoff could be committed");
    std::string winner = loser == 1 ? "b" : "d";
    EXPECT_EQ(Binding(id), winner + "/" + id + "-new-" + winner);
    auto history = History(id);
    ASSERT_EQ(history.size(), 1u);
    // If b wins round 0 this is "race-0-b:0:race-0-new-b"; if d wins, "race-0-d:1:race-0-new-d".
    EXPECT_EQ(history[0], (winner == "b" ? hb : hd) + ":" + (winner == "b" ? "0" : "1") + ":" + id + "-new-" + winner);
    // The loser's leg stays prepared, which is why the history has one entry.
    EXPECT_FALSE(Leg(loser == 1 ? hd : hb)->committed);
  }
}

TEST_F(NavLegs, ConcurrentCommitsOfOneLegAgree) {
  // The same leg committed twice at once with two sessions: one is the
  // first commit, the other a retry that moves leg and conversation; the
  // leg's target session and the conversation's session always agree.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::string id = "same-" + std::to_string(round);
    Bind(id, "a", id);
    ExpectOk(store_->PrepareConversationHandoff(kConvCtx, Prep(id + "-h", id, "a", id, "b")));
    std::atomic<int> ready{0};
    core::Status results[2];
    auto commit = [&](int i, std::string session) {
      ready.fetch_add(1);
      for (int spin = 0; ready.load() < 2 && spin < 1000000; ++spin) std::this_thread::yield();
      results[i] = store_->BindConversationSessionHandoff(kConvCtx, id, "b", session, "/no/such/w", id + "-h");
    };
    // Both calls name the same leg and target agent server and differ only in the session, so
    // whichever comes second counts as a retry.
    std::thread one(commit, 0, id + "-t1"), two(commit, 1, id + "-t2");
    one.join();
    two.join();
    // Unlike the race between two legs, both commits must succeed: the later one finds the
    // conversation still on the session the leg recorded.
    ExpectOk(results[0]);
    ExpectOk(results[1]);
    auto history = History(id);
    ASSERT_EQ(history.size(), 1u);
    // Which session ends up last depends on the threads, so it is read from the conversation and
    // the leg is then held against it.
    std::string session = Read(id)->session.value_or("");
    EXPECT_TRUE(session == id + "-t1" || session == id + "-t2") << session;
    // If t2 came last in round 0 this is "same-0-h:0:same-0-t2". A leg and conversation left on
    // different sessions would fail here.
    EXPECT_EQ(history[0], id + "-h:0:" + session);
  }
}
