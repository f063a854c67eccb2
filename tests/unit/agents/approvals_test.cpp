// The approvals store through its edge cases, with a notifier that records
// every announcement.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "agents/approvals.h"
#include "core/record.h"

using namespace quillmar::agents;
using namespace std::chrono_literals;
using quillmar::core::Json;
namespace core = quillmar::core;

namespace {

// Announcements may come from several threads at once, so one mutex guards both vectors. Each call
// adds one entry to sets and one to wire, which keeps the same index in both pointing at the same
// announcement.
struct Recorder {
  std::mutex mu;
  std::vector<std::vector<std::string>> sets;  // ids per announcement
  std::vector<Json> wire;
  void operator()(const std::vector<ACPApproval>& pending) {
    std::lock_guard lk(mu);
    std::vector<std::string> ids;
    for (const auto& a : pending) ids.push_back(a.kind + ":" + a.id);
    sets.push_back(ids);
    wire.push_back(core::ToJson(ACPApprovalsDidChangeParams{pending}));
  }
  // Tests take this number before a step and compare it afterwards, which tells "no announcement"
  // apart from "announced the same set again".
  size_t Count() {
    std::lock_guard lk(mu);
    return sets.size();
  }
  // Returns a copy taken under the lock, so a caller can compare it while further announcements
  // arrive. Before the first announcement the result is empty, just as after an announced empty
  // set; a test that must tell the two apart looks at Count() or wire too.
  std::vector<std::string> Last() {
    std::lock_guard lk(mu);
    return sets.empty() ? std::vector<std::string>{} : sets.back();
  }
};

// Builds the JSON an agent would send. Every option gets the kind "allow_once", even "deny", so
// the tests tell the options apart by optionId alone. An empty toolCall or an empty option list
// yields the incomplete requests that the store cancels at once.
Json PermissionRequest(const std::string& session, const std::string& toolCall,
                       std::vector<std::string> options = {"allow", "deny"}) {
  Json opts = Json::array();
  for (const auto& o : options) opts.push_back({{"optionId", o}, {"name", o}, {"kind", "allow_once"}});
  return {{"sessionId", session}, {"toolCall", {{"toolCallId", toolCall}, {"title", "run"}}}, {"options", opts}};
}

// Gives each test a fresh store whose announcements end up in rec. The blocking requests run on
// their own threads through Async, while the test thread plays the user who answers or cancels
// them.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<ApprovalStore>([this](const std::vector<ACPApproval>& p) { rec(p); });
  }
  // Runs a request on a thread and waits until it is pending and
  // announced.
  template <class F>
  auto Async(F f, size_t pendingAfter) {
    // The launch policy forces a real thread, since the request blocks until it is resolved. The
    // future's destructor waits for that thread, so a test must answer or cancel every request it
    // starts here, or it hangs at the end of the scope.
    auto fut = std::async(std::launch::async, f);
    // A request joins the pending set and is announced in separate steps, so both sizes have to
    // match before the test goes on. The wait ends after 500 rounds of 2 ms, about one second.
    for (int i = 0; i < 500 && (store->Pending().size() != pendingAfter || rec.Last().size() != pendingAfter); ++i)
      std::this_thread::sleep_for(2ms);
    // An ASSERT would need a function returning void, so a timeout is recorded here and the future
    // is still handed back.
    EXPECT_EQ(store->Pending().size(), pendingAfter);
    return fut;
  }
  std::shared_ptr<ApprovalStore> store;
  Recorder rec;
  core::Context bg;
};

TEST_F(StoreTest, PermissionsInArrivalOrderAnswerAndReanswer) {
  // The first call returns once t1 is pending and announced, and only then does t2 start. That
  // makes the arrival order certain, though the two requests run on different threads.
  auto first = Async([&] { return store->RequestPermission(bg, "quillmar", PermissionRequest("s1", "t1")); }, 1);
  auto second = Async([&] { return store->RequestPermission(bg, "quillmar", PermissionRequest("s1", "t2")); }, 2);
  EXPECT_EQ(rec.Last(), (std::vector<std::string>{"permission:t1", "permission:t2"}));

  auto pending = store->Pending();
  EXPECT_EQ(pending[0].agentServer, "quillmar");
  EXPECT_EQ(pending[0].sessionId, "s1");
  // Only the length is compared, as the time itself changes: 10 characters of date, "T", 8 of time
  // and "Z" make 20.
  EXPECT_EQ(pending[0].createdAt.size(), 20u);  // 2006-01-02T15:04:05Z
  EXPECT_EQ(pending[0].permission->toolCall.value()["title"], "run");

  ACPApprovalsRespondParams wrong{
      .agentServer = "quillmar", .sessionId = "s1", .kind = "permission", .id = "t1", .optionId = "nope"};
  // An option the request did not offer is refused and the request stays pending, so the same id
  // can still be answered properly below.
  EXPECT_EQ(store->Respond(wrong), "invalid");
  EXPECT_EQ(store->Pending().size(), 2u);

  ACPApprovalsRespondParams ok = wrong;
  ok.optionId = "allow";
  EXPECT_EQ(store->Respond(ok), "accepted");
  // Read without polling, so the smaller set must have been announced by the time Respond returns.
  EXPECT_EQ(rec.Last(), (std::vector<std::string>{"permission:t2"}));
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}));
  // The same answer a second time finds the request gone and is told so, instead of counting as
  // invalid.
  EXPECT_EQ(store->Respond(ok), "already_resolved");

  // Rules sent along with an answer come back to the agent under "_meta" in the outcome. The
  // answer for t1 carried none, and its outcome has no "_meta" key at all.
  ACPApprovalsRespondParams withRules{.agentServer = "quillmar",
                                      .sessionId = "s1",
                                      .kind = "permission",
                                      .id = "t2",
                                      .optionId = "deny",
                                      .overrideRules = {"Bash(ls:*)"}};
  EXPECT_EQ(store->Respond(withRules), "accepted");
  EXPECT_EQ(second.get().value(), (Json{{"outcome",
                                         {{"outcome", "selected"},
                                          {"optionId", "deny"},
                                          {"_meta", {{"quillmar/permission_override_rules", {"Bash(ls:*)"}}}}}}}));
  // With nothing left, the wire form still carries "pending" as an empty array, not as null or a
  // missing key.
  EXPECT_EQ(rec.wire.back(), (Json{{"pending", Json::array()}}));
}

TEST_F(StoreTest, PermissionWithoutToolCallOrOptionsIsCancelledAtOnce) {
  const Json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  Json noId = PermissionRequest("s", "");
  Json noOptions = PermissionRequest("s", "t", {});
  // Called on the test thread without Async: both requests must return by themselves, as nobody is
  // there to answer them. A store that let them wait would hang the test here.
  EXPECT_EQ(store->RequestPermission(bg, "quillmar", noId).value(), cancelled);
  EXPECT_EQ(store->RequestPermission(bg, "quillmar", noOptions).value(), cancelled);
  EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(StoreTest, AskingAgainSupersedesTheOlderRequest) {
  auto first = Async([&] { return store->RequestPermission(bg, "quillmar", PermissionRequest("s", "t")); }, 1);
  auto other = Async([&] { return store->RequestPermission(bg, "quillmar", PermissionRequest("s", "u")); }, 2);
  // Async would not do here: the new request replaces the old "t", so the set holds two entries
  // before and after and a wait for two would end too early. The result of first shows instead
  // that the replacement has taken place.
  auto again = std::async(std::launch::async,
                          [&] { return store->RequestPermission(bg, "quillmar", PermissionRequest("s", "t")); });
  EXPECT_EQ(first.get().value(), (Json{{"outcome", {{"outcome", "cancelled"}}}}));
  // The newer request counts from its own arrival.
  for (int i = 0; i < 500 && rec.Last() != std::vector<std::string>{"permission:u", "permission:t"}; ++i)
    std::this_thread::sleep_for(2ms);
  // The set was t, u; the second "t" drops the old entry and joins at the end, which gives u, t.
  EXPECT_EQ(rec.Last(), (std::vector<std::string>{"permission:u", "permission:t"}));
  // Ends both remaining requests, which also lets the two threads behind again and other finish.
  store->CancelSession("quillmar", "s");
  EXPECT_EQ(again.get().value(), (Json{{"outcome", {{"outcome", "cancelled"}}}}));
  EXPECT_EQ(other.get().value(), (Json{{"outcome", {{"outcome", "cancelled"}}}}));
}

TEST_F(StoreTest, ElicitationsAnswersAndValidation) {
  ElicitationRequest form{.sessionId = "s", .mode = "form", .message = "name?", .elicitationId = "e1"};
  auto f = Async([&] { return store->RequestElicitation(bg, "quillmar", form); }, 1);
  ACPApprovalsRespondParams bad{
      .agentServer = "quillmar", .sessionId = "s", .kind = "elicitation", .id = "e1", .action = "maybe"};
  // An unknown action leaves the elicitation pending, so the decline that follows still reaches
  // it.
  EXPECT_EQ(store->Respond(bad), "invalid");
  ACPApprovalsRespondParams decline = bad;
  decline.action = "decline";
  EXPECT_EQ(store->Respond(decline), "accepted");
  EXPECT_EQ(f.get().value().action, "decline");

  // The id e1 was resolved just above, yet it can be asked again: a finished request does not
  // block a new one with the same id.
  auto a = Async([&] { return store->RequestElicitation(bg, "quillmar", form); }, 1);
  ACPApprovalsRespondParams accept = bad;
  accept.action = "accept";
  accept.content = {{"name", "Ada"}};
  EXPECT_EQ(store->Respond(accept), "accepted");
  auto got = a.get().value();
  EXPECT_EQ(got.action, "accept");
  EXPECT_EQ(got.content, (Json{{"name", "Ada"}}));

  // Runs on the test thread, as it must fail without waiting. A missing id is an error here,
  // whereas a permission without a tool call id gets a "cancelled" outcome.
  auto noId = store->RequestElicitation(bg, "quillmar", ElicitationRequest{.mode = "form"});
  ASSERT_FALSE(noId);
  EXPECT_EQ(noId.error().text(), "approvals: elicitation without elicitationId");
}

TEST_F(StoreTest, UrlCompletionAcceptsUrlModeInAnySession) {
  ElicitationRequest url{
      .sessionId = "s1", .mode = "url", .message = "sign in", .elicitationId = "u1", .url = "https://example.test/x"};
  ElicitationRequest form{.sessionId = "s2", .mode = "form", .message = "?", .elicitationId = "f1"};
  auto u = Async([&] { return store->RequestElicitation(bg, "quillmar", url); }, 1);
  auto f = Async([&] { return store->RequestElicitation(bg, "quillmar", form); }, 2);
  EXPECT_FALSE(store->ResolveElicitation("quillmar", "f1"));  // form mode
  EXPECT_FALSE(store->ResolveElicitation("other", "u1"));     // another agent server
  EXPECT_FALSE(store->ResolveElicitation("quillmar", ""));
  // The completion names the agent server and the id but no session, and the waiting request ends
  // as if the user had accepted.
  EXPECT_TRUE(store->ResolveElicitation("quillmar", "u1"));
  EXPECT_EQ(u.get().value().action, "accept");
  // The form request is still there, so the refused calls above did not touch it. It has to be
  // cancelled next, or its thread would keep waiting.
  EXPECT_EQ(store->Pending().size(), 1u);
  store->CancelSession("quillmar", "s2");
  EXPECT_EQ(f.get().value().action, "cancel");
}

TEST_F(StoreTest, CancelSessionAndWithdrawnRequests) {
  auto p = Async([&] { return store->RequestPermission(bg, "quillmar", PermissionRequest("s", "t")); }, 1);
  ElicitationRequest e{.sessionId = "s", .mode = "form", .message = "?", .elicitationId = "e"};
  auto el = Async([&] { return store->RequestElicitation(bg, "quillmar", e); }, 2);
  // Only the request for "k" uses this derived context. The other two run on bg, so cancel() below
  // ends one request without a session being cancelled.
  auto [ctx, cancel] = core::WithCancel(bg);
  auto keep =
      Async([&, c = ctx] { return store->RequestPermission(c, "quillmar", PermissionRequest("other", "k")); }, 3);

  size_t before = rec.Count();
  store->CancelSession("quillmar", "nothing-here");
  EXPECT_EQ(rec.Count(), before);  // nothing pending there: no announcement

  // Ends the permission and the elicitation of session "s" together, each with its own form of
  // cancelled answer, while "k" in session "other" stays pending.
  store->CancelSession("quillmar", "s");
  EXPECT_EQ(p.get().value(), (Json{{"outcome", {{"outcome", "cancelled"}}}}));
  EXPECT_EQ(el.get().value().action, "cancel");
  EXPECT_EQ(rec.Last(), (std::vector<std::string>{"permission:k"}));

  // The agent withdraws its request: it leaves the set and an announcement follows.
  before = rec.Count();
  cancel();
  EXPECT_EQ(keep.get().value(), (Json{{"outcome", {{"outcome", "cancelled"}}}}));
  // Announced on a task of its own: nobody waits for a withdrawal.
  for (int i = 0; i < 500 && rec.Count() == before; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(rec.Count(), before + 1);
  EXPECT_TRUE(rec.Last().empty());
  // A withdrawn request counts as resolved, so a user's answer that arrives too late gets
  // "already_resolved".
  EXPECT_EQ(
      store->Respond(
          {.agentServer = "quillmar", .sessionId = "other", .kind = "permission", .id = "k", .optionId = "allow"}),
      "already_resolved");
}

TEST_F(StoreTest, ConcurrentChangesEndWithTheLatestSet) {
  // Many requests arrive and leave at once; the last announcement always
  // shows the set as it finally stands.
  std::vector<std::future<core::Result<Json>>> futs;
  // i % 4 spreads the 16 requests over s0 to s3, four in each; s1, for example, holds t1, t5, t9
  // and t13.
  for (int i = 0; i < 16; ++i)
    futs.push_back(std::async(std::launch::async, [&, i] {
      return store->RequestPermission(bg, "quillmar",
                                      PermissionRequest("s" + std::to_string(i % 4), "t" + std::to_string(i)));
    }));
  // All 16 must be pending before the cancelling starts. A request arriving after its session was
  // cancelled would stay pending and block the loop over the futures.
  for (int i = 0; i < 500 && store->Pending().size() != 16; ++i) std::this_thread::sleep_for(2ms);
  std::vector<std::thread> cancels;
  for (int s = 0; s < 3; ++s)
    cancels.emplace_back([&, s] { store->CancelSession("quillmar", "s" + std::to_string(s)); });
  for (auto& t : cancels) t.join();
  // Three sessions with four requests each are gone, 16 - 12 = 4. There is no polling after the
  // joins, so the last announcement must be complete once the three calls have returned.
  EXPECT_EQ(rec.Last().size(), 4u);
  store->CancelSession("quillmar", "s3");
  for (auto& f : futs) EXPECT_TRUE(f.get());
  EXPECT_TRUE(rec.Last().empty());
}

TEST_F(StoreTest, WaitingRequestsHoldNoThreadAndEachAnswerReleasesItsOwn) {
  constexpr int kRequests = 256;
  // Only the sizes of the sets: each announcement carries all of them.
  std::mutex sizesMu;
  std::vector<size_t> sizes;
  // Replaces the store from SetUp, so rec sees nothing in this test and the sizes are gathered
  // here.
  store = std::make_shared<ApprovalStore>([&](const std::vector<ACPApproval>& p) {
    std::lock_guard lk(sizesMu);
    sizes.push_back(p.size());
  });
  // Hands out a copy, so back() can be read while further announcements are added.
  auto announced = [&] {
    std::lock_guard lk(sizesMu);
    return sizes;
  };
  std::mutex mu;
  std::map<int, Json> done;
  auto [ctx, cancel] = core::WithCancel(bg);
  // The call returns without waiting, which lets one thread start all 256. Each callback keeps its
  // own copy of i and files its answer under it, so a mixed-up answer shows as a wrong key.
  for (int i = 0; i < kRequests; ++i)
    store->RequestPermissionAsync(ctx, "quillmar", PermissionRequest("s", "t" + std::to_string(i)),
                                  [&, i](core::Result<Json> r) {
                                    std::lock_guard lk(mu);
                                    done[i] = r.value();
                                  });
  // Every request is pending on this one thread.
  EXPECT_EQ(store->Pending().size(), static_cast<size_t>(kRequests));
  EXPECT_TRUE(done.empty());
  for (int i : {7, 100, 255})
    EXPECT_EQ(store->Respond({.agentServer = "quillmar",
                              .sessionId = "s",
                              .kind = "permission",
                              .id = "t" + std::to_string(i),
                              .optionId = "allow"}),
              "accepted");
  {
    std::lock_guard lk(mu);
    // Checked straight after the answers, so the callbacks must have run before Respond returned.
    // Three entries also mean that no other request was released.
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[100], (Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}));
  }
  EXPECT_EQ(store->Pending().size(), static_cast<size_t>(kRequests - 3));
  // The agent's context ends: the rest end unanswered.
  cancel();
  {
    std::lock_guard lk(mu);
    // The 3 answered earlier and the 253 cancelled now make 256. Nothing waits between cancel()
    // and this check, so the callbacks must be finished when cancel() returns.
    EXPECT_EQ(done.size(), static_cast<size_t>(kRequests));
    EXPECT_EQ(done[0], (Json{{"outcome", {{"outcome", "cancelled"}}}}));
  }
  // The announcement may come later than the callbacks, so it is polled for, up to about five
  // seconds.
  for (int i = 0; i < 2500 && announced().back() != 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(announced().back(), 0u);
}

TEST_F(StoreTest, ChangesDuringAnAnnouncementAreAnnouncedTogether) {
  // The first announcement is held up; the changes made meanwhile are
  // announced together once it is done.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};
  store = std::make_shared<ApprovalStore>([&](const std::vector<ACPApproval>& p) {
    // fetch_add returns the old value, so only the first announcement sees 0 and waits for open;
    // the later ones go straight to rec.
    if (calls.fetch_add(1) == 0) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
    }
    rec(p);
  });
  constexpr int kLater = 50;
  // The first request announces itself, on its own thread, and is held.
  std::thread first(
      [&] { store->RequestPermissionAsync(bg, "quillmar", PermissionRequest("s", "first"), [](auto) {}); });
  // Waits until the first announcement is inside the notifier. Otherwise one of the later requests
  // could be the one that is held, and it would block this thread.
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  // These calls must return while the first announcement is still held, because open is set only
  // after the loop.
  for (int i = 0; i < kLater; ++i)
    store->RequestPermissionAsync(bg, "quillmar", PermissionRequest("s", "t" + std::to_string(i)), [](auto) {});
  {
    std::lock_guard lk(mu);
    // Changed under the mutex that the waiting thread uses, so the change cannot slip in between
    // its check and its sleep.
    open = true;
    cv.notify_all();
  }
  first.join();
  for (int i = 0; i < 2500 && rec.Last().size() != kLater + 1; ++i) std::this_thread::sleep_for(2ms);
  // The held one, then one with every later change.
  EXPECT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.Last().size(), static_cast<size_t>(kLater + 1));
  // Resolves the 51 requests that are still pending; their callbacks ignore the answer.
  store->CancelSession("quillmar", "s");
}

}  // namespace
