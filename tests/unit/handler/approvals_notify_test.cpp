// The handler's approvals store announces every change of the pending set to
// the app (and every phone) as "quillmar/acp/approvals/didChange".
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "agents/approvals.h"
#include "handler/quillmar_handler.h"

using namespace quillmar;
using namespace std::chrono_literals;
using Json = core::Json;

namespace {

TEST(HandlerApprovals, EveryChangeReachesTheAppWithThePendingSet) {
  handler::QuillmarHandler h;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> sent;
  h.hub().SetPrimary([&](const core::Context&, const std::string& method, const Json& params) -> core::Status {
    // Notifications come from the requesting thread as well as from this one, so the list is
    // guarded.
    std::lock_guard lk(mu);
    sent.emplace_back(method, params);
    return {};
  });
  ASSERT_TRUE(h.approvals());
  Json request = {{"sessionId", "s"},
                  {"toolCall", {{"toolCallId", "t1"}}},
                  {"options", {{{"optionId", "ok"}, {"name", "OK"}, {"kind", "allow_once"}}}}};
  // RequestPermission blocks until the request is settled, so it needs a thread of its own.
  auto waiting = std::async(std::launch::async,
                            [&] { return h.approvals()->RequestPermission(core::Context(), "quillmar", request); });
  // The request must be pending before it is cancelled, or the cancellation would find nothing and
  // the call would go on waiting. Polls for up to 500 times 2 ms, one second.
  for (int i = 0; i < 500 && h.approvals()->Pending().empty(); ++i) std::this_thread::sleep_for(2ms);
  h.approvals()->CancelSession("quillmar", "s");
  // A cancelled request still returns a successful result, not an error.
  ASSERT_TRUE(waiting.get());

  std::lock_guard lk(mu);
  // One notification for the request joining the set and one for it leaving.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "quillmar/acp/approvals/didChange");
  ASSERT_EQ(sent[0].second["pending"].size(), 1u);
  // The pending entry takes its id from the request's toolCallId.
  EXPECT_EQ(sent[0].second["pending"][0]["id"], "t1");
  EXPECT_EQ(sent[0].second["pending"][0]["kind"], "permission");
  // An empty set is a list, never null.
  EXPECT_EQ(sent[1].second, (Json{{"pending", Json::array()}}));
}

}  // namespace
