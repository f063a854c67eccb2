// The helper's own calls on a JSON-RPC connection: the table of calls waiting
// for answers that the app's and the agents' connections share, and how the
// app's connection hands it the answers it reads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/json.h"
#include "rpc/connection.h"
#include "rpc/pending_calls.h"
#include "support/capture.h"
#include "support/wait.h"
#include "test_client.h"

using namespace quillmar;
using namespace quillmar::rpc;
using namespace std::chrono_literals;

namespace {

QUILLMAR_SENTINEL(ErrTestClosed, "test connection closed")

// A call on its own task whose send records the id it was given.
struct StartedCall {
  std::promise<uint64_t> sent;
  std::future<core::Result<Json>> result;
  std::atomic<int> abandoned{0};

  StartedCall(PendingCalls& calls, const core::Context& ctx) {
    auto idSent = sent.get_future();
    result = std::async(std::launch::async, [this, &calls, ctx] {
      return calls.Call(
          ctx,
          [this](uint64_t id) {
            sent.set_value(id);
            return core::Status{};
          },
          [this] { abandoned.fetch_add(1); });
    });
    EXPECT_EQ(idSent.wait_for(10s), std::future_status::ready);
    id = idSent.get();
  }
  core::Result<Json> Get() {
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
  }
  uint64_t id = 0;
};

TEST(ConnectionPendingCalls, AnswersReachTheCallWaitingUnderTheirId) {
  PendingCalls calls(ErrTestClosed());
  StartedCall first(calls, core::Context());
  StartedCall second(calls, core::Context());
  EXPECT_EQ(first.id, 0u);
  EXPECT_EQ(second.id, 1u);

  // Answered out of order: each goes to its own caller.
  EXPECT_TRUE(calls.Resolve(1, Json(), core::WireError{-32002, "Resource not found", Json{{"uri", "x"}}}));
  EXPECT_TRUE(calls.Resolve(0, Json{{"ok", true}}, std::nullopt));
  auto r1 = first.Get();
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, (Json{{"ok", true}}));
  auto r2 = second.Get();
  ASSERT_FALSE(r2);
  auto wire = r2.error().AsWire();
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->code, -32002);
  EXPECT_EQ(wire->message, "Resource not found");
  EXPECT_EQ(*wire->data, (Json{{"uri", "x"}}));

  // A second answer, or one for an id never given, finds no caller.
  EXPECT_FALSE(calls.Resolve(0, Json(1), std::nullopt));
  EXPECT_FALSE(calls.Resolve(2, Json(1), std::nullopt));
  EXPECT_EQ(first.abandoned.load() + second.abandoned.load(), 0);
}

TEST(ConnectionPendingCalls, CallsThatEndWithoutAnAnswerAreForgotten) {
  PendingCalls calls(ErrTestClosed());

  // A context already ended: nothing is sent and no id is used.
  auto [ended, cancelEnded] = core::WithCancel(core::Context());
  cancelEnded();
  bool sent = false, abandoned = false;
  auto send = [&](uint64_t) {
    sent = true;
    return core::Status{};
  };
  auto r = calls.Call(ended, send, [&] { abandoned = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_FALSE(sent);
  EXPECT_FALSE(abandoned);

  // A failed send is the call's failure; its id is forgotten.
  uint64_t failedId = 99;
  auto failingSend = [&](uint64_t id) {
    failedId = id;
    return core::Status(core::Fail("pipe broke"));
  };
  r = calls.Call(core::Context(), failingSend, [&] { abandoned = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "pipe broke");
  EXPECT_EQ(failedId, 0u);
  EXPECT_FALSE(calls.Resolve(0, Json(1), std::nullopt));
  EXPECT_FALSE(abandoned);

  // A context that ends while waiting: the caller hears of it once, and the
  // late answer finds no caller.
  auto [ctx, cancel] = core::WithCancel(core::Context());
  StartedCall waiting(calls, ctx);
  EXPECT_EQ(waiting.id, 1u);
  cancel();
  r = waiting.Get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(waiting.abandoned.load(), 1);
  EXPECT_FALSE(calls.Resolve(waiting.id, Json(1), std::nullopt));
}

TEST(ConnectionPendingCalls, CloseFailsWaitingCallsAndEveryLaterOne) {
  PendingCalls calls(ErrTestClosed());
  StartedCall waiting(calls, core::Context());
  calls.Close();
  auto r = waiting.Get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTestClosed()));
  EXPECT_EQ(waiting.abandoned.load(), 0);
  EXPECT_FALSE(calls.Resolve(waiting.id, Json(1), std::nullopt));

  // Bounded, so a call the close let through fails here instead of waiting.
  auto [bounded, cancel] = core::WithTimeout(core::Context(), 5s);
  bool sent = false;
  r = calls.Call(bounded, [&](uint64_t) {
    sent = true;
    return core::Status{};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTestClosed()));
  EXPECT_FALSE(sent);
  calls.Close();  // a second close changes nothing
}

TEST(Connection, AnswersWithoutAWaitingCallAreLoggedAndCallsAfterCloseFail) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  testing_support::Client peer(sv[1]);
  auto conn = Connection::New(NewFdStream(sv[0], sv[0], true), [](auto&, Message) {});
  conn->Start();
  testsupport::LogCapture logs;
  auto request = [](const Message& m) { return m.kind == Message::Kind::Request; };

  auto call = std::async(std::launch::async, [&] { return conn->Call(core::Context(), "window/ask", {{"q", 1}}); });
  Message req = peer.WaitFor(request);
  EXPECT_EQ(req.method, "window/ask");
  EXPECT_EQ(req.id, RequestID::Number(0));
  EXPECT_EQ(req.params, (Json{{"q", 1}}));
  peer.Send({{"jsonrpc", "2.0"}, {"id", 7}, {"result", 1}});
  peer.Send({{"jsonrpc", "2.0"}, {"id", "0"}, {"result", 2}});
  peer.Send({{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"a", 3}}}});
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"a", 3}}));
  EXPECT_EQ(logs.Lines("jsonrpc2: ignoring response #7 with no corresponding request").size(), 1u);
  EXPECT_EQ(logs.Lines("jsonrpc2: ignoring response #\"0\" with no corresponding request").size(), 1u);

  // A call waiting at the close, and one made after it, fail as closed.
  auto waiting = std::async(std::launch::async, [&] { return conn->Call(core::Context(), "window/ask", Json()); });
  EXPECT_EQ(peer.WaitFor(request).id, RequestID::Number(1));
  conn->Close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed()));
  r = conn->Call(core::Context(), "window/ask", Json());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed()));
}

// A stream whose writes wait at a gate while it is shut, recording what
// they write; reads wait for the close.
class GatedStream : public Stream {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool closed = false;
    int blocked = 0;  // writes waiting at the gate
    int writes = 0;   // writes done
    std::string written;
  };
  explicit GatedStream(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  core::Result<size_t> Read(char*, size_t) override {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed; });
    return size_t(0);
  }
  core::Status Write(std::string_view data) override {
    std::unique_lock lk(s_->mu);
    ++s_->blocked;
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return s_->open || s_->closed; });
    --s_->blocked;
    ++s_->writes;
    s_->written.append(data);
    return {};
  }
  core::Status Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

// The methods of the notifications in what was written, in order.
std::vector<std::string> WrittenMethods(const std::string& written) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = written.find("\r\n\r\n", at)) != std::string::npos) {
    at += 4;
    size_t end = written.find("Content-Length", at);
    Json m = Json::parse(written.substr(at, end == std::string::npos ? std::string::npos : end - at));
    out.push_back(m["method"].get<std::string>() + (m["params"].contains("n") ? m["params"]["n"].dump() : ""));
  }
  return out;
}

TEST(Connection, AWholeStateReplacesItsQueuedPredecessorAndNotifiersWaitForASlowPeer) {
  auto shared = std::make_shared<GatedStream::Shared>();
  auto conn = Connection::New(std::make_unique<GatedStream>(shared), [](auto&, Message) {});
  conn->ReplaceQueued("state/didChange");
  conn->Start();
  auto waitBlocked = [&](int n) {
    std::unique_lock lk(shared->mu);
    return shared->cv.wait_for(lk, 10s, [&] { return shared->blocked == n; });
  };
  // The first notification becomes the write in progress; the rest queue
  // behind it, and each state replaces the one still queued.
  auto first = std::async(std::launch::async, [&] { return conn->Notify("state/didChange", {{"n", 0}}); });
  ASSERT_TRUE(waitBlocked(1));
  ASSERT_TRUE(conn->Notify("state/didChange", {{"n", 1}}));
  ASSERT_TRUE(conn->Notify("other", {{"n", 2}}));
  ASSERT_TRUE(conn->Notify("state/didChange", {{"n", 3}}));
  ASSERT_TRUE(conn->Notify("other", {{"n", 4}}));
  ASSERT_TRUE(conn->Notify("state/didChange", {{"n", 5}}));

  // Past the queue's bound a notifier waits for the peer; nothing is lost.
  std::string big(kMaxQueuedNotifyBytes, 'x');
  ASSERT_TRUE(conn->Notify("other", {{"n", 6}, {"pad", big}}));
  std::atomic<bool> sent{false};
  std::atomic<pid_t> notifier{0};
  auto held = std::async(std::launch::async, [&] {
    notifier = testsupport::ThreadId();
    auto s = conn->Notify("other", {{"n", 7}});
    sent = true;
    return s;
  });
  EXPECT_TRUE(testsupport::EventuallyAsleep(notifier));
  EXPECT_FALSE(sent.load());

  {
    std::lock_guard lk(shared->mu);
    shared->open = true;
    shared->cv.notify_all();
  }
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(held.get());
  std::string written;
  {
    std::lock_guard lk(shared->mu);
    written = shared->written;
  }
  EXPECT_EQ(WrittenMethods(written),
            (std::vector<std::string>{"state/didChange0", "other2", "other4", "state/didChange5", "other6", "other7"}));
  conn->Close();
}

}  // namespace

// A connection fed whole bodies from outside (no reader of its own) follows
// the reader's rules: messages in order, a params failure answered or
// logged, answers reaching their call, a body that cannot be read ending
// the connection, and the end of input closing it.
// The notifications a thread sends inside a batch: one write at the batch's
// end, or earlier once they fill a write or a reply takes them along; the
// frames keep the order of the calls either way.
TEST(Connection, NotificationsOfABatchLeaveTogetherInTheOrderOfTheCalls) {
  auto shared = std::make_shared<GatedStream::Shared>();
  shared->open = true;
  auto conn =
      Connection::New(std::make_unique<GatedStream>(shared), [](const std::shared_ptr<Connection>&, Message) {});
  auto writes = [&] {
    std::lock_guard lk(shared->mu);
    return shared->writes;
  };
  {
    NotifyBatch batch;
    for (int n = 0; n < 2; ++n) ASSERT_TRUE(conn->Notify("a", Json{{"n", n}}));
    {
      NotifyBatch inner;  // an inner batch's end writes nothing
      ASSERT_TRUE(conn->Notify("a", Json{{"n", 2}}));
    }
    EXPECT_EQ(writes(), 0);
    ASSERT_TRUE(conn->Reply(RequestID::Number(7), Json("r")));
    EXPECT_EQ(writes(), 1);
    ASSERT_TRUE(conn->Notify("a", Json{{"n", 3}}));
    ASSERT_TRUE(conn->Notify("big", Json{{"n", 4}, {"t", std::string(kBatchWriteBytes, 'x')}}));
    EXPECT_EQ(writes(), 2);
    ASSERT_TRUE(conn->Notify("a", Json{{"n", 5}}));
    // Another thread's notification is no part of the batch: it writes at
    // once, taking the queued one along.
    std::thread([&] { ASSERT_TRUE(conn->Notify("b", Json{{"n", 6}})); }).join();
    EXPECT_EQ(writes(), 3);
    ASSERT_TRUE(conn->Notify("a", Json{{"n", 7}}));
    EXPECT_EQ(writes(), 3);
  }
  EXPECT_EQ(writes(), 4);
  std::vector<std::string> frames;
  const std::string& written = shared->written;
  for (size_t at = 0; (at = written.find("\r\n\r\n", at)) != std::string::npos;) {
    at += 4;
    size_t end = written.find("Content-Length", at);
    Json m = Json::parse(written.substr(at, end == std::string::npos ? std::string::npos : end - at));
    frames.push_back(m.contains("method") ? m["method"].get<std::string>() + m["params"]["n"].dump() : "reply");
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"a0", "a1", "a2", "reply", "a3", "big4", "a5", "b6", "a7"}));
  conn->Close();
}

TEST(Connection, AFedConnectionKeepsEveryRuleOfTheReader) {
  auto shared = std::make_shared<GatedStream::Shared>();
  shared->open = true;
  std::mutex mu;
  std::vector<std::string> handled;
  int closes = 0;
  Connection::Options opts;
  opts.onClose = [&] { ++closes; };
  auto conn = Connection::New(
      std::make_unique<GatedStream>(shared),
      [&](const std::shared_ptr<Connection>&, Message m) {
        std::lock_guard lk(mu);
        handled.push_back(m.method);
      },
      opts);
  testsupport::LogCapture logs;
  auto call = std::async(std::launch::async, [&] { return conn->Call(core::Context(), "window/ask", Json()); });
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lk(shared->mu);
    return shared->written.find("window/ask") != std::string::npos;
  }));
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct {
    std::string body;
    bool goesOn;
  } bodies[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"a","params":{}})", true},
      {R"({"jsonrpc":"2.0","method":"b"})", true},
      {R"({"jsonrpc":"2.0","id":2,"method":"c","params":)" + deep + "}", true},
      {R"({"jsonrpc":"2.0","method":"d","params":)" + deep + "}", true},
      {R"({"jsonrpc":"2.0","id":7,"result":1})", true},
      {R"({"jsonrpc":"2.0","id":0,"result":{"a":3}})", true},
      {R"({"jsonrpc":"2.0","method":"e"})", true},
      {"{", false},
      {R"({"jsonrpc":"2.0","method":"f"})", false},
  };
  for (const auto& b : bodies) EXPECT_EQ(conn->Deliver(b.body), b.goesOn) << b.body.substr(0, 40);
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"a", 3}}));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(handled, (std::vector<std::string>{"a", "b", "e"}));
  }
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lk(shared->mu);
    return shared->written.find(R"("id":2)") != std::string::npos;
  }));
  {
    std::lock_guard lk(shared->mu);
    EXPECT_NE(shared->written.find(R"({"code":-32602,"message":"exceeded max depth\ninvalid request params"})"),
              std::string::npos)
        << shared->written;
  }
  EXPECT_EQ(logs.Lines("jsonrpc2 handler: notification \"d\" handling error:").size(), 1u);
  EXPECT_EQ(logs.Lines("jsonrpc2: ignoring response #7 with no corresponding request").size(), 1u);
  EXPECT_EQ(logs.Lines("jsonrpc2: protocol error:").size(), 1u);
  EXPECT_TRUE(conn->Closed());
  conn->WaitClosed();
  EXPECT_EQ(closes, 1);

  // The end of input closes a fed connection; waiting calls fail.
  auto otherShared = std::make_shared<GatedStream::Shared>();
  otherShared->open = true;
  auto other =
      Connection::New(std::make_unique<GatedStream>(otherShared), [](const std::shared_ptr<Connection>&, Message) {});
  auto pending = std::async(std::launch::async, [&] { return other->Call(core::Context(), "x", Json()); });
  other->EndInput();
  other->WaitClosed();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get().error().Is(ErrClosed()));
  EXPECT_FALSE(other->Deliver(R"({"jsonrpc":"2.0","method":"g"})"));
}
