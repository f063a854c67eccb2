/*
 * Drives the central handler with JSON-RPC messages and checks answers, log records and which
 * methods really ran. Most tests use a Fixture, which registers small test methods, marks the
 * router initialized and serves the handler to a test client. Serial methods run one after another
 * in a chain, while concurrent ones and cancellations run on tasks of their own, so tests wait for
 * an answer or a log line before they rely on an effect. Cancelling an id that is not in flight
 * leaves a tombstone, which several tests here place, use up or push out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/log.h"
#include "core/tasks.h"
#include "handler/quillmar_handler.h"
#include "methods/origin.h"
#include "methods/request_client.h"
#include "support/capture.h"
#include "test_client.h"

using namespace quillmar;
using namespace std::chrono_literals;
using testing_support::Served;
using Json = core::Json;

namespace {

using LogCapture = testsupport::LogCapture;

// The central handler with test methods: "t/serial" (chain), "t/wait"
// (concurrent: waits for its context to end), "t/fault", "t/fail", and two
// quiet methods, one that succeeds and one that fails.
struct Fixture {
  // Members are destroyed in reverse order: the served connection goes first, while the handler
  // and the values its methods use still exist, and the log capture goes last.
  LogCapture logs{core::log::Level::Debug};
  handler::QuillmarHandler h;
  std::atomic<int> serialRuns{0};
  std::atomic<bool> waitStarted{false};
  std::unique_ptr<Served> served;

  Fixture() {
    auto& t = h.table();
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_TRUE((t.Add<Json, Json>("t/serial", {}, [this](const core::Context& ctx, const Json*) -> core::Result<Json> {
      ++serialRuns;
      return Json{{"origin", methods::ClientOriginFromContext(ctx)}};
    })));
    EXPECT_TRUE((t.Add<Json, Json>("t/wait", {.concurrent = true},
                                   [this](const core::Context& ctx, const Json*) -> core::Result<Json> {
                                     waitStarted = true;
                                     // Returns early when the context ends. The limit of 10 s
                                     // means a lost cancellation gives a null answer, which the
                                     // test notices, and not a hang.
                                     ctx.WaitFor(10s);
                                     if (auto err = ctx.Err()) return core::Fail(err);
                                     return Json(nullptr);
                                   })));
    EXPECT_TRUE((t.Add<Json, Json>("t/fault", {}, [](const core::Context&, const Json*) -> core::Result<Json> {
      throw core::Panic("index out of range");
    })));
    EXPECT_TRUE((t.Add<Json, Json>("t/fail", {}, [](const core::Context&, const Json*) -> core::Result<Json> {
      return core::Fail(core::Error::Wire({1404, "not found", Json{{"entityId", "e1"}}, false}));
    })));
    EXPECT_TRUE(
        (t.Add<Json, Json>("quillmar/acpNav/list", {.quietLog = true},
                           [](const core::Context&, const Json*) -> core::Result<Json> { return Json::object(); })));
    EXPECT_TRUE((t.Add<Json, Json>("t/quietfail", {.quietLog = true},
                                   [](const core::Context&, const Json*) -> core::Result<Json> {
                                     return core::Fail(core::Error::New("listing failed"));
                                   })));
    h.router().SetInitialized();
    // The connection is opened after all the methods are registered, and it asks the handler for
    // each method name whether it may run outside the chain.
    served = std::make_unique<Served>(&h, [this](const std::string& m) { return h.IsConcurrentMethod(m); });
  }

  testing_support::Client& c() { return *served->client; }
  // Sends a cancellation and waits until it has been handled (it runs on a
  // task of its own, so it could otherwise overtake or trail what follows).
  void Cancel(const Json& id) {
    // Counts the cancellation records so far and then waits, for about a second at most, until
    // there is one more. This depends on the capture taking Debug level and on each handled
    // cancellation leaving a record.
    size_t before = logs.Lines("method=$/cancelRequest").size();
    c().Send({{"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", id}}}});
    for (int i = 0; i < 1000 && logs.Lines("method=$/cancelRequest").size() == before; ++i)
      std::this_thread::sleep_for(1ms);
  }
  void Request(const Json& id, const std::string& method) {
    c().Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", Json::object()}});
  }
  rpc::Message AnswerTo(const Json& id) {
    // Ids are compared as JSON, so the number 5 and the text "5" do not match each other.
    return c().WaitFor(
        [id](const rpc::Message& m) { return m.kind == rpc::Message::Kind::Response && m.id.ToJson() == id; });
  }
};

}  // namespace

TEST(Dispatch, CancellationBeforeItsRequestAnswersNullWithoutRunning) {
  Fixture f;
  auto& logs = f.logs;
  // Nothing with id 7 is in flight yet, so this leaves a tombstone, which the request below uses
  // up in place of running.
  f.Cancel(7);
  f.Request(7, "t/serial");
  rpc::Message m = f.AnswerTo(7);
  EXPECT_FALSE(m.error.has_value());
  EXPECT_TRUE(m.result.is_null());
  EXPECT_EQ(f.serialRuns.load(), 0);
  auto handled = logs.Lines("msg=\"jsonrpc handled\" method=t/serial");
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_NE(handled[0].find("level=INFO"), std::string::npos);
  // The skipped request is still logged, at INFO and marked as cancelled by the client, because it
  // is not a failure.
  EXPECT_NE(handled[0].find("jsonrpc_request_id=7 canceled_by_client=true"), std::string::npos) << handled[0];
  // The key is free again.
  f.Request(7, "t/serial");
  EXPECT_EQ(f.AnswerTo(7).result["origin"], "primary");
  EXPECT_EQ(f.serialRuns.load(), 1);
}

TEST(Dispatch, CancellationKeysAndTombstones) {
  struct {
    const char* name;
    std::vector<Json> cancels;
    Json requestId;
    bool runs;
  } cases[] = {
      {"two cancellations let it run", {Json(11), Json(11)}, Json(11), true},
      {"5 and \"5\" are different keys", {Json("5")}, Json(5), true},
      {"a text id", {Json("abc")}, Json("abc"), false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that no tombstone is carried over into the next one.
    Fixture f;
    for (const auto& id : c.cancels) f.Cancel(id);
    f.Request(c.requestId, "t/serial");
    f.AnswerTo(c.requestId);
    // In the first case the second cancellation undoes the first, and in the second the tombstone
    // belongs to the text "5", so the number 5 runs normally.
    EXPECT_EQ(f.serialRuns.load(), c.runs ? 1 : 0) << c.name;
  }
}

TEST(Dispatch, ANotificationIsNotSwallowedByRequestZerosTombstone) {
  Fixture f;
  f.Request(0, "t/serial");
  f.AnswerTo(0);
  f.Cancel(0);  // request 0 already finished: a tombstone stays for key "0"
  // A notification has no id. If that were read as id 0, it would use up the tombstone and be
  // skipped.
  f.c().Send({{"jsonrpc", "2.0"}, {"method", "t/serial"}, {"params", Json::object()}});
  // The chain keeps its order, so an answer to this request proves that the notification before it
  // is done.
  f.Request(1, "t/serial");  // in the chain behind the notification
  f.AnswerTo(1);
  // Request 0, the notification and request 1.
  EXPECT_EQ(f.serialRuns.load(), 3);
}

TEST(Dispatch, TombstonesAreBounded) {
  Fixture f;
  // One more than the limit, so exactly one tombstone has to go.
  for (int i = 1; i <= static_cast<int>(handler::kMaxTombstones) + 1; ++i) f.Cancel(i);
  // The oldest was dropped; the newest is still there.
  f.Request(1, "t/serial");
  f.AnswerTo(1);
  EXPECT_EQ(f.serialRuns.load(), 1);
  f.Request(static_cast<int>(handler::kMaxTombstones) + 1, "t/serial");
  f.AnswerTo(static_cast<int>(handler::kMaxTombstones) + 1);
  // Still 1: the newest tombstone was kept, so this request was answered without running.
  EXPECT_EQ(f.serialRuns.load(), 1);
}

TEST(Dispatch, CancellingARunningRequestEndsItsContext) {
  Fixture f;
  auto& logs = f.logs;
  f.Request(3, "t/wait");
  // The method must be running before the cancellation is sent; one that came earlier would leave
  // a tombstone and the answer would be null, not an error.
  for (int i = 0; i < 5000 && !f.waitStarted; ++i) std::this_thread::sleep_for(1ms);
  f.Cancel(3);
  rpc::Message m = f.AnswerTo(3);
  ASSERT_TRUE(m.error.has_value());
  // The handler returns its context's error, and that text reaches the client as the message.
  EXPECT_EQ(m.error->message, "context canceled");
  EXPECT_FALSE(logs.Lines("msg=\"$/cancelRequest received\" jsonrpc_request_id=3 cancelled_in_flight=true").empty());
}

TEST(Dispatch, FaultsAnswerMinus32602AndTheProcessGoesOn) {
  Fixture f;
  auto& logs = f.logs;
  std::vector<std::string> reported;
  // Collects each report as "component operation text", to be compared as one line further down.
  f.h.SetErrorReporter([&](const std::string& comp, const std::string& op, const core::Error& e) {
    reported.push_back(comp + " " + op + " " + e.text());
  });
  f.Request(1, "t/fault");
  rpc::Message m = f.AnswerTo(1);
  ASSERT_TRUE(m.error.has_value());
  EXPECT_EQ(m.error->code, -32602);
  EXPECT_EQ(m.error->message, "panic with value: index out of range");
  // A second request on the same connection shows that the chain still works after the fault.
  f.Request(2, "t/serial");
  EXPECT_FALSE(f.AnswerTo(2).error.has_value());
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "helper rpc_panic t/fault: panic with value: index out of range");
  auto rec = logs.Lines("method=t/fault");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(rec[0].find("level=ERROR"), std::string::npos);
  // The method was found, so method_valid is true, but a fault is logged with params_valid=false,
  // in line with its -32602 code.
  EXPECT_NE(rec[0].find("method_valid=true params_valid=false"), std::string::npos) << rec[0];
}

TEST(Dispatch, OneRecordPerMessageWithItsAttributesInOrder) {
  Fixture f;
  auto& logs = f.logs;
  f.Request(1, "t/fail");
  f.AnswerTo(1);
  f.Request(2, "quillmar/acpNav/list");
  f.AnswerTo(2);
  f.Request("x", "nope");
  f.AnswerTo("x");
  f.Request(3, "t/quietfail");
  f.AnswerTo(3);
  auto fail = logs.Lines("method=t/fail");
  ASSERT_EQ(fail.size(), 1u);
  const std::string& rec = fail[0];
  // The record is checked in two parts because the duration between them varies; comparing the
  // positions then confirms the order of the attributes.
  auto head =
      rec.find(R"(level=ERROR msg="jsonrpc handled" method=t/fail error="jsonrpc2: code 1404 message: not found" )"
               R"(method_valid=true params_valid=true duration_ms=)");
  auto tail = rec.find(R"( jsonrpc_request_id=1 error_data="{\"entityId\":\"e1\"}")");
  EXPECT_NE(head, std::string::npos) << rec;
  EXPECT_NE(tail, std::string::npos) << rec;
  EXPECT_LT(head, tail);
  EXPECT_TRUE(logs.Lines("method=quillmar/acpNav/list").empty()) << "a successful quiet call is not logged";
  auto quietFail = logs.Lines("method=t/quietfail");
  ASSERT_EQ(quietFail.size(), 1u) << "a failing quiet call is logged";
  EXPECT_NE(quietFail[0].find("level=ERROR"), std::string::npos) << quietFail[0];
  EXPECT_NE(quietFail[0].find("listing failed"), std::string::npos) << quietFail[0];
  auto unknown = logs.Lines("method=nope");
  ASSERT_EQ(unknown.size(), 1u);
  // An unknown method is logged at INFO with both flags false, unlike a failing known method,
  // which is logged at ERROR.
  EXPECT_NE(unknown[0].find("level=INFO"), std::string::npos);
  EXPECT_NE(unknown[0].find("method_valid=false params_valid=false"), std::string::npos);
  // The id is logged as JSON, so the text x keeps its own quotes, and these are escaped inside the
  // quoted value.
  EXPECT_NE(unknown[0].find(R"(jsonrpc_request_id="\"x\"")"), std::string::npos) << unknown[0];
}

TEST(Dispatch, RouterAndShutdownGate) {
  // Built without the Fixture, which would mark the router initialized, while this test starts in
  // the state before that.
  LogCapture logs{core::log::Level::Debug};
  handler::QuillmarHandler h;
  Served s(&h, [&](const std::string& m) { return h.IsConcurrentMethod(m); });
  auto& c = *s.client;
  // Before initialize the router refuses its methods; unknown ones are not found.
  c.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "shutdown"}});
  auto m = c.Answer(1);
  ASSERT_TRUE(m.error.has_value());
  EXPECT_EQ(m.error->code, -32600);
  EXPECT_EQ(m.error->message, "server not initialized");
  h.router().SetInitialized();
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold, so it is refused as an id.
  c.Send({{"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", 4294967296LL}}}});
  // Without an id the params themselves are invalid, which gives a different record from the one
  // for the id that is too large.
  c.Send({{"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", Json::object()}});
  c.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "$/setTrace"}, {"params", {{"value", "messages"}}}});
  c.Answer(2);
  // The value sent was "messages", and the handler keeps it as "message".
  EXPECT_EQ(h.TraceValue(), "message");
  // Cancellations run on tasks of their own, so the answer to request 2 does not show that they
  // have been handled.
  for (int i = 0; i < 1000 && logs.Lines("method=$/cancelRequest").size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(logs.Lines("error=\"invalid id type\"").size(), 1u);
  EXPECT_EQ(logs.Lines("params_valid=false duration_ms").size(), 1u);
  // From here on the refusal comes before the method is looked up: "t/anything" does not exist,
  // yet the answer speaks of the shutdown.
  h.SetReceivedShutdown();
  c.Send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "t/anything"}});
  m = c.Answer(3);
  ASSERT_TRUE(m.error.has_value());
  EXPECT_EQ(m.error->code, -32602);
  EXPECT_EQ(m.error->message, "shutdown has been received, no message but exit should be sent");
  EXPECT_TRUE(logs.Lines("method=t/anything").empty()) << "a refused message leaves no record";
}

// Calls Handle directly, with no connection, and lets each method note how much time its context
// still has.
TEST(Dispatch, RequestTimeLimits) {
  handler::QuillmarHandler h;
  std::map<std::string, std::optional<core::Clock::duration>> seen;
  auto probe = [&](std::string method) {
    // Everything runs on this thread and one call ends before the next begins, so the map needs no
    // lock. The name is captured by value because the returned function outlives this call.
    return [&seen, method](const core::Context& ctx, const Json*) -> core::Result<Json> {
      auto d = ctx.Deadline();
      seen[method] = d ? std::optional<core::Clock::duration>(*d - core::Clock::now()) : std::nullopt;
      return Json(nullptr);
    };
  };
  ASSERT_TRUE((h.table().Add<Json, Json>("serial", {}, probe("serial"))));
  ASSERT_TRUE((h.table().Add<Json, Json>("concurrent", {.concurrent = true}, probe("concurrent"))));
  ASSERT_TRUE((h.table().Add<Json, Json>("nodeadline", {.concurrent = true, .noDeadline = true}, probe("nodeadline"))));
  for (const char* m : {"serial", "concurrent", "nodeadline"}) {
    rpc::Request r;
    r.method = m;
    r.hasParams = true;
    h.Handle(r);
  }
  // No deadline at all, as opposed to a very long one.
  EXPECT_FALSE(seen["nodeadline"].has_value());
  // The time left is measured inside the method, a moment after the limit was set, so it is just
  // under the full 30 s, or 5 s for a serial method. The ranges leave one second for a slow
  // machine.
  EXPECT_GT(*seen["concurrent"], 29s);
  EXPECT_LE(*seen["concurrent"], 30s);
  EXPECT_GT(*seen["serial"], 4s);
  EXPECT_LE(*seen["serial"], 5s);
}

TEST(Dispatch, HandlersReachTheirClientThroughTheContext) {
  Fixture f;
  ASSERT_TRUE(
      (f.h.table().Add<Json, Json>("t/notify", {}, [](const core::Context& ctx, const Json*) -> core::Result<Json> {
        // A notification that cannot be sent becomes the method's own error, so the check on the
        // answer below covers the sending too.
        if (auto s = methods::NotifyClient(ctx, "t/note", Json{{"n", 1}}); !s) return core::Fail(s.error());
        return Json(methods::ClientOriginFromContext(ctx));
      })));
  f.Request(1, "t/notify");
  rpc::Message note = f.c().WaitFor(
      [](const rpc::Message& m) { return m.kind == rpc::Message::Kind::Notification && m.method == "t/note"; });
  EXPECT_EQ(note.params, Json({{"n", 1}}));
  rpc::Message answer = f.AnswerTo(1);
  EXPECT_FALSE(answer.error.has_value());
  EXPECT_EQ(answer.result, "primary");
  // A context that no request carries reaches no client.
  auto alone = methods::NotifyClient(core::Context(), "t/note", Json::object());
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(), "no client to notify");
  // Asking a client for an answer fails in the same way when the context carries none.
  EXPECT_FALSE(methods::CallClient(core::Context(), "t/ask", Json::object()));
}
