// The in-flight table across connections, and the bounds of its tombstones.
#include <gtest/gtest.h>

#include <atomic>

#include "core/log.h"
#include "handler/quillmar_handler.h"
#include "support/capture.h"
#include "test_client.h"

using namespace quillmar;
using namespace std::chrono_literals;
using testing_support::Served;
using Json = core::Json;

namespace {

// One central handler with two app connections: "t/serial" counts its runs,
// "t/wait" (concurrent) waits for its context to end.
struct TwoClients {
  testsupport::LogCapture logs{core::log::Level::Debug};
  handler::QuillmarHandler h;
  std::atomic<int> serialRuns{0};
  std::unique_ptr<Served> a, b;

  TwoClients() {
    auto& t = h.table();
    EXPECT_TRUE((t.Add<Json, Json>("t/serial", {}, [this](const core::Context&, const Json*) -> core::Result<Json> {
      ++serialRuns;
      return Json("ran");
    })));
    EXPECT_TRUE((t.Add<Json, Json>("t/wait", {.concurrent = true},
                                   [](const core::Context& ctx, const Json*) -> core::Result<Json> {
                                     ctx.WaitFor(10s);
                                     if (auto e = ctx.Err()) return core::Fail(e);
                                     return Json();
                                   })));
    h.router().SetInitialized();
    auto isConcurrent = [this](const std::string& m) { return h.IsConcurrentMethod(m); };
    a = std::make_unique<Served>(&h, isConcurrent);
    b = std::make_unique<Served>(&h, isConcurrent);
  }

  // Sends a cancellation on c and waits until it has been handled.
  void Cancel(testing_support::Client& c, const Json& id) {
    size_t before = logs.Lines("msg=\"$/cancelRequest received\"").size();
    c.Send({{"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", id}}}});
    for (int i = 0; i < 5000 && logs.Lines("msg=\"$/cancelRequest received\"").size() == before; ++i)
      std::this_thread::sleep_for(1ms);
  }
  static void Request(testing_support::Client& c, const Json& id, const std::string& method) {
    c.Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", Json::object()}});
  }
  static rpc::Message AnswerTo(testing_support::Client& c, const Json& id) {
    return c.WaitFor(
        [id](const rpc::Message& m) { return m.kind == rpc::Message::Kind::Response && m.id.ToJson() == id; });
  }
  void WaitInFlight(size_t n) {
    for (int i = 0; i < 5000 && h.InFlightCount() != n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(h.InFlightCount(), n);
  }
};

}  // namespace

TEST(InFlight, ACancellationOnlyReachesRequestsOfItsOwnConnection) {
  TwoClients f;
  auto& a = *f.a->client;
  auto& b = *f.b->client;

  // A running request of a, cancelled by b with the same id: untouched.
  f.Request(a, 3, "t/wait");
  f.WaitInFlight(1);
  f.Cancel(b, 3);
  EXPECT_EQ(f.logs.Lines("jsonrpc_request_id=3 cancelled_in_flight=true").size(), 0u);
  f.WaitInFlight(1);
  // b's cancellation left a tombstone for b's own id 3 only.
  f.Request(b, 3, "t/serial");
  EXPECT_TRUE(f.AnswerTo(b, 3).result.is_null());
  EXPECT_EQ(f.serialRuns.load(), 0);
  // a's own cancellation still ends it.
  f.Cancel(a, 3);
  rpc::Message m = f.AnswerTo(a, 3);
  ASSERT_TRUE(m.error.has_value());
  EXPECT_EQ(m.error->message, "context canceled");

  // A cancellation of b that arrives before a's request of the same id does
  // not refuse a's request.
  f.Cancel(b, "x");
  f.Request(a, "x", "t/serial");
  EXPECT_EQ(f.AnswerTo(a, "x").result, "ran");
  EXPECT_EQ(f.serialRuns.load(), 1);
}

TEST(InFlight, TombstonesAreBoundedInBytes) {
  TwoClients f;
  auto cancel = [&](const std::string& id) { ASSERT_TRUE(f.h.cancelRequest(Json{{"id", id}})); };
  // Ids too long to remember leave nothing behind.
  const std::string huge(256 << 10, 'h');
  for (int i = 0; i < 64; ++i) cancel(huge + std::to_string(i));
  EXPECT_EQ(f.h.TombstoneUsage(), (std::pair<size_t, size_t>{0, 0}));

  // Long ids that may be remembered: the bytes stay under the bound, the
  // newest are kept.
  const std::string longId(handler::kMaxTombstoneIdBytes - 16, 'l');
  for (size_t i = 0; i < handler::kMaxTombstones; ++i) cancel(longId + std::to_string(i));
  auto [n, bytes] = f.h.TombstoneUsage();
  EXPECT_GT(n, 0u);
  EXPECT_LE(bytes, handler::kMaxTombstoneBytes);
  EXPECT_GT(bytes, handler::kMaxTombstoneBytes - handler::kMaxTombstoneIdBytes - 64);

  // Short ids push the long ones out; the count bound holds.
  for (size_t i = 0; i < 2 * handler::kMaxTombstones; ++i) cancel(std::to_string(i));
  EXPECT_EQ(f.h.TombstoneUsage().first, handler::kMaxTombstones);
}

TEST(InFlight, ARunningRequestWithAHugeIdCanStillBeCancelled) {
  TwoClients f;
  auto& a = *f.a->client;
  const Json id = std::string(256 << 10, 'r');
  f.Request(a, id, "t/wait");
  f.WaitInFlight(1);
  f.Cancel(a, id);
  rpc::Message m = f.AnswerTo(a, id);
  ASSERT_TRUE(m.error.has_value());
  EXPECT_EQ(m.error->message, "context canceled");
  EXPECT_EQ(f.h.TombstoneUsage().first, 0u);
}
