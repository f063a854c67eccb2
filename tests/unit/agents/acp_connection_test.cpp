// The ACP connection over a pair of pipes standing in for an agent: what it
// skips, the order it hands messages over in, and how it answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "agents/acp_connection.h"
#include "core/json.h"
#include "core/tasks.h"
#include "rpc/message.h"
#include "support/capture.h"
#include "support/wait.h"

using namespace quillmar::agents;
using namespace std::chrono_literals;
using quillmar::core::Json;
namespace core = quillmar::core;

namespace {

// The agent's end: what it writes the helper reads, and the lines the
// helper writes back.
class FakeAgent {
 public:
  // One pipe for each direction, index 0 reading and index 1 writing: the helper gets toHelper[0]
  // and fromHelper[1], the agent keeps the other two. O_CLOEXEC keeps a program started meanwhile
  // from inheriting a writing end, which would hold back the end of file that CloseOutput is to
  // cause.
  FakeAgent() {
    int toHelper[2], fromHelper[2];
    EXPECT_EQ(pipe2(toHelper, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fromHelper, O_CLOEXEC), 0);
    helperRead = core::UniqueFd(toHelper[0]);
    write_ = core::UniqueFd(toHelper[1]);
    read_ = core::UniqueFd(fromHelper[0]);
    helperWrite = core::UniqueFd(fromHelper[1]);
  }
  void SendText(const std::string& text) {
    std::string data = text + "\n";
    ASSERT_EQ(write(write_.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void Send(const Json& msg) { SendText(core::DumpJson(msg)); }
  void CloseOutput() { write_.reset(); }
  // The next line the helper wrote, within a bounded time.
  Json Next() {
    // Looks in buf_ before polling, since one read can bring several lines and the rest must serve
    // later calls. poll waits 100 ms at a time so that the deadline is tested again. End of file
    // or a read error ends the loop early, and the caller gets a test failure and a null Json.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Json::parse(line);
      }
      pollfd p{read_.get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(read_.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "no line from the helper";
    return Json();
  }
  core::UniqueFd helperRead, helperWrite;

 private:
  core::UniqueFd write_, read_;
  std::string buf_;
};

// Answers by method name, so a test picks the outcome through the request it sends, and writes
// down notifications as text in order of arrival. The calls come off the test's thread, so notes
// is guarded by mu and the flags are atomic.
class Recording : public ACPClientHandler {
 public:
  core::Result<Json> HandleRequest(const core::Context& ctx, const std::string& method, const Json& params) override {
    if (method == "wait") {
      waitStarted.store(true);
      // Blocks until the request's context ends, through the agent's cancel notification or the
      // closing of the connection. The flags on either side let a test tell a handler that has
      // started from one that has finished.
      ctx.Wait();
      waitEnded.store(true);
      return core::Fail(ctx.Err());
    }
    if (method == "fail") return core::Fail("disk on fire");
    if (method == "agent-error")
      return core::Fail(core::Error::Wire({-32002, "Resource not found", Json{{"uri", "x"}}}));
    if (method == "echo") return params;
    return core::Fail(ErrMethodNotFound());
  }
  void HandleNotification(const core::Context&, const std::string& method, const Json& params, size_t) override {
    std::lock_guard lk(mu);
    notes.push_back(method + ":" + params.dump());
  }
  // Takes, as text, the scanned updates whose kind is not "decode".
  bool HandleSessionUpdateLine(const core::Context&, const SessionUpdateLine& u, size_t lineBytes) override {
    // Returning false leaves the line to the decoder, and it comes back through
    // HandleNotification. takeText starts false, so tests that do not set it find session updates
    // there only.
    if (!takeText || u.kind == "decode") return false;
    std::lock_guard lk(mu);
    notes.push_back("text " + std::string(u.sessionId) + " " + std::string(u.kind) + " " + std::string(u.params) + " " +
                    std::to_string(lineBytes));
    return true;
  }
  std::atomic<bool> takeText{false};
  std::mutex mu;
  std::vector<std::string> notes;
  std::atomic<bool> waitStarted{false};
  std::atomic<bool> waitEnded{false};
};

// A started connection between a FakeAgent and a Recording handler. The observer writes into seen
// through this, so a Fixture must stay where it was built, and Close belongs in the destructor
// body, before the members it may still reach are destroyed.
struct Fixture {
  FakeAgent agent;
  std::shared_ptr<Recording> handler = std::make_shared<Recording>();
  std::vector<std::string> seen;  // lines shown to the observer
  std::shared_ptr<ACPConnection> conn;
  Fixture() {
    ACPConnection::Options opts;
    opts.serverName = "test";
    opts.maxLine = 1024;
    opts.lineObserver = [this](std::string_view l) { seen.emplace_back(l); };
    conn = ACPConnection::New(std::move(agent.helperRead), std::move(agent.helperWrite), handler, opts);
    conn->Start();
  }
  ~Fixture() { conn->Close(); }
};

TEST(ACPConnection, NotificationsBeforeAResponseAreHandledFirstAndJunkIsSkipped) {
  Fixture f;
  testsupport::LogCapture logs(core::log::Level::Debug);
  auto call = std::async(std::launch::async, [&] {
    return f.conn->Call(core::Context(), "session/new", {{"cwd", "/"}});
  });
  Json req = f.agent.Next();
  EXPECT_EQ(req["method"], "session/new");
  EXPECT_EQ(req["params"], (Json{{"cwd", "/"}}));
  f.agent.SendText("this is not JSON");
  f.agent.SendText(std::string(2000, 'x'));  // longer than the line limit
  f.agent.SendText("[1,2]");
  f.agent.Send(Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"n", 1}}}});
  f.agent.Send(Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"n", 2}}}});
  // The reply must carry the id the helper chose, or it would not match the call. It is sent last,
  // so both notifications must already be in notes when Call returns, and no polling is needed.
  f.agent.Send(Json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"sessionId", "s1"}}}});
  auto r = call.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"sessionId", "s1"}}));
  std::lock_guard lk(f.handler->mu);
  EXPECT_EQ(f.handler->notes, (std::vector<std::string>{R"(session/update:{"n":1})", R"(session/update:{"n":2})"}));
  // The two are the plain text and [1,2], which is valid JSON but no message; the 2000-character
  // line is counted apart. Of the six lines sent, seen holds the other five, junk included.
  EXPECT_EQ(logs.WithMessage("acpproxy: skipped a line that is not a JSON-RPC message").size(), 2u);
  EXPECT_EQ(logs.WithMessage("acpproxy: skipped an over-long line from the agent").size(), 1u);
  EXPECT_EQ(f.seen.size(), 5u);  // the over-long line is never shown
}

// What the scan takes and what it leaves to the decoder: whatever it takes,
// the decoder reads as the same "session/update" notification.
TEST(ACPConnection, TheUpdateScanTakesOnlyWhatTheDecoderReadsAlike) {
  // u is a well-formed update member of kind "plan", the default of Case::kind. deep is valid JSON
  // of 200 nested arrays, so only its depth gives the scan a reason to refuse it.
  const std::string u = R"("update":{"sessionUpdate":"plan","entries":[]})";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // kind is compared only when the line is taken. Taken rows with "" have no update, an update
  // that is not an object, or no kind string in it; the scan still takes them and reports an empty
  // kind.
  struct Case {
    std::string line;
    bool taken;
    std::string kind = "plan";
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1",)" + u + "}}", true},
      {" {\"method\" : \"session/update\" ,\t\"params\":{ \"sessionId\":\"s1\", " + u + " } }\r\n ", true},
      {R"({"params":{)" + u +
           R"(,"sessionId":"s1","x":[1,-0.5e+3,true,null,{"a":"\u00e9\ud800\n"}]},"method":"session/update"})",
       true},
      {R"({"method":"session/update","params":{"sessionId":"s1"}})", true, ""},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":7}}})", true, ""},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":[1]}})", true, ""},
      {"{\"method\":\"session/update\",\"params\":{\"sessionId\":\"s1\",\"update\":{\"x\":\"\xff\xfe\"}}}", true, ""},
      // Left to the decoder: a request or a null id, another method,
      // params that are not an object, repeated or escaped names, a
      // session id or kind that is not plain text, deep nesting.
      {R"({"id":1,"method":"session/update","params":{"sessionId":"s1",)" + u + "}}", false},
      {R"({"id":null,"method":"session/update","params":{"sessionId":"s1",)" + u + "}}", false},
      {R"({"method":"session/cancel","params":{"sessionId":"s1",)" + u + "}}", false},
      {R"({"method":"session/update","params":[1]})", false},
      {R"({"method":"session/update","method":"session/update","params":{"sessionId":"s1"}})", false},
      {R"({"method":"session/update","params":{"sessionId":"s1","sessionId":"s2"}})", false},
      {R"({"method":"session/update","params":{"sessionId":"s1"},"params":{"sessionId":"s1"}})", false},
      {R"({"method":"session/update","params":{"session\u0049d":"s1"}})", false},
      {R"({"method":"session/update","params":{"sessionId":"s\u0031"}})", false},
      {R"({"method":"session/update","params":{"sessionId":1}})", false},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"a","sessionUpdate":"b"}}})",
       false},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"pl\u0061n"}}})", false},
      {R"({"method":"session/update","params":{"sessionId":"s1","x":)" + deep + "}}", false},
      // Not JSON, or not all of it: the decoder refuses these too.
      {R"({"method":"session/update","params":{"sessionId":"s1",}})", false},
      {R"({"method":"session/update","params":{"sessionId":"s1","n":01}})", false},
      {R"({"method":"session/update","params":{"sessionId":"s1","n":1.}})", false},
      {R"({"method":"session/update","params":{"sessionId":"s1","n":-}})", false},
      {R"({"method":"session/update","params":{"sessionId":"s1","t":"\x"}})", false},
      {R"({"method":"session/update","params":{"sessionId":"s1","t":"\u12"}})", false},
      {"{\"method\":\"session/update\",\"params\":{\"sessionId\":\"s1\",\"t\":\"a\x01\"}}", false},
      {R"({"method":"session/update","params":{"sessionId":"s1"}} x)", false},
      {R"({"method":"session/update","params":{"sessionId":"s1")", false},
      {R"({"method":"session/update","params":{"sessionId":"s1","b":tru}})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto scanned = ScanSessionUpdateLine(c.line);
    ASSERT_EQ(scanned.has_value(), c.taken);
    if (!scanned) continue;
    auto msg = quillmar::rpc::DecodeMessage(c.line, true);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->kind, quillmar::rpc::Message::Kind::Notification);
    EXPECT_EQ(msg->method, "session/update");
    EXPECT_TRUE(msg->paramsError.empty());
    auto params = core::DecodeJsonText(scanned->params);
    ASSERT_TRUE(params.ok);
    // The scan gives params as raw text, so it is decoded and both sides are dumped anew; the
    // extra spacing of the second row then makes no difference.
    EXPECT_EQ(core::DumpJson(params.value), core::DumpJson(msg->params));
    EXPECT_EQ(scanned->sessionId, msg->params["sessionId"].get<std::string>());
    EXPECT_EQ(scanned->kind, c.kind);
  }
}

TEST(ACPConnection, TakenUpdatesKeepTheirPlaceAmongDecodedNotifications) {
  Fixture f;
  f.handler->takeText = true;
  const std::string taken = R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"a"}}})";
  const std::string empty = R"({"method":"session/update", "params":{"sessionId":"s2","update":{}}})";
  f.agent.SendText(taken);
  f.agent.SendText(R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"decode"}}})");
  f.agent.SendText(R"({"method":"other","params":{"sessionId":"s1"}})");
  f.agent.SendText(empty);
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lk(f.handler->mu);
    return f.handler->notes.size() == 4;
  }));
  std::lock_guard lk(f.handler->mu);
  // The lines alternate between two routes: the first and last are taken as text, "decode" is
  // declined by the handler and "other" is no session update. notes must still show the order
  // sent. The byte count is that of the whole line without its newline, including the space before
  // "params" in the last one. Its empty kind leaves two spaces in a row.
  EXPECT_EQ(
      f.handler->notes,
      (std::vector<std::string>{
          R"(text s1 a {"sessionId":"s1","update":{"sessionUpdate":"a"}} )" + std::to_string(taken.size()),
          R"(session/update:{"sessionId":"s1","update":{"sessionUpdate":"decode"}})", R"(other:{"sessionId":"s1"})",
          R"(text s2  {"sessionId":"s2","update":{}} )" + std::to_string(empty.size())}));
}

TEST(ACPConnection, AnswersToTheAgentsRequests) {
  Fixture f;
  struct Case {
    const char* method;
    Json want;  // the reply without "jsonrpc" and "id"
  };
  // A plain failure becomes -32603 with its text under data.error; an error built with a wire form
  // keeps its own code, message and data; a method the handler does not know becomes -32601 with
  // the method's name in data.
  Case cases[] = {
      {"echo", {{"result", {{"a", 1}}}}},
      {"fail", {{"error", {{"code", -32603}, {"message", "Internal error"}, {"data", {{"error", "disk on fire"}}}}}}},
      {"agent-error", {{"error", {{"code", -32002}, {"message", "Resource not found"}, {"data", {{"uri", "x"}}}}}}},
      {"mcp/connect",
       {{"error", {{"code", -32601}, {"message", "Method not found"}, {"data", {{"method", "mcp/connect"}}}}}}},
  };
  int id = 0;
  for (const auto& c : cases) {
    f.agent.Send(Json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", c.method}, {"params", {{"a", 1}}}});
    Json reply = f.agent.Next();
    EXPECT_EQ(reply["id"], id) << c.method;
    reply.erase("jsonrpc");
    reply.erase("id");
    EXPECT_EQ(reply, c.want) << c.method;
  }
  // A request the agent withdraws ends its handler's context.
  f.agent.Send(Json{{"jsonrpc", "2.0"}, {"id", "w-1"}, {"method", "wait"}});
  // Waiting for the handler to begin makes this the case of a running request. Its handler returns
  // the context's error, which must be answered with -32800 and not with the -32603 of a plain
  // failure.
  ASSERT_TRUE(testsupport::Eventually([&] { return f.handler->waitStarted.load(); }));
  f.agent.Send(Json{{"jsonrpc", "2.0"}, {"method", "$/cancel_request"}, {"params", {{"requestId", "w-1"}}}});
  Json reply = f.agent.Next();
  EXPECT_EQ(reply["id"], "w-1");
  EXPECT_EQ(reply["error"], (Json{{"code", -32800}, {"message", "Request cancelled"}}));
}

TEST(ACPConnection, PromptCallEndedEarlySendsSessionCancel) {
  Fixture f;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto call = std::async(std::launch::async, [&, c = ctx] {
    return f.conn->Call(c, "session/prompt", {{"sessionId", "s9"}, {"prompt", Json::array()}});
  });
  // Reading the prompt first makes sure the call is under way when it is cancelled; an earlier
  // cancel might end it before anything is sent.
  EXPECT_EQ(f.agent.Next()["method"], "session/prompt");
  cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  // The caller is freed without an answer from the agent, and the notification takes its sessionId
  // from the params of the prompt.
  EXPECT_EQ(f.agent.Next(),
            (Json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "s9"}}}}));
}

TEST(ACPConnection, EndOfOutputClosesAndFailsPendingCalls) {
  Fixture f;
  auto call =
      std::async(std::launch::async, [&] { return f.conn->Call(core::Context(), "initialize", Json::object()); });
  // Waits until the call has been written, so that it is pending when the output ends. The "wait"
  // request goes out before the end of file, so one request is open in each direction.
  f.agent.Next();
  f.agent.Send(Json{{"jsonrpc", "2.0"}, {"id", "w"}, {"method", "wait"}});
  f.agent.CloseOutput();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrACPConnectionClosed()));
  EXPECT_TRUE(f.conn->ClosedContext().WaitFor(10s));
  EXPECT_FALSE(f.conn->Call(core::Context(), "x", Json()));
  // The request in flight ended with the connection.
  for (int i = 0; i < 1000 && !f.handler->waitEnded.load(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above allows 1000 sleeps of 10 ms, about 10 s, because the handler may still be
  // returning when ClosedContext is done.
  EXPECT_TRUE(f.handler->waitEnded.load());
}

// Requests that wait for the user are parked without a thread; the others
// hold one, at most kMaxRunningRequests of them at a time. The reader asks
// for room before each line.
class Parking : public ACPClientHandler {
 public:
  // running counts the handlers inside the wait and maxRunning keeps the highest count, both under
  // mu. cv.wait lets go of mu while blocked, so further handlers can come in and be counted.
  core::Result<Json> HandleRequest(const core::Context&, const std::string& method, const Json& params) override {
    if (method != "block") return core::Fail(ErrMethodNotFound());
    std::unique_lock lk(mu);
    ++running;
    maxRunning = std::max(maxRunning, running);
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    --running;
    return params;
  }
  // Splits the requests: "ask" goes to HandleRequestAsync, which returns at once and keeps the
  // reply for later, the others to HandleRequest.
  bool WaitsForAnswer(const std::string& method) const override { return method == "ask"; }
  void HandleRequestAsync(const core::Context&, const std::string&, const Json& params, Reply reply) override {
    std::lock_guard lk(mu);
    parked.emplace_back(params, std::move(reply));
    cv.notify_all();
  }
  void HandleNotification(const core::Context&, const std::string&, const Json&, size_t bytes) override {
    std::lock_guard lk(mu);
    noted += bytes;
    cv.notify_all();
  }
  void WaitForRoom(const core::Context& ctx) override {
    std::unique_lock lk(mu);
    // Counted before the wait, so a test can see that the reader has arrived while full is still
    // set. The wait takes ctx too, so it can end with the connection although full stays true.
    ++roomWaits;
    cv.notify_all();
    core::WaitUntil(ctx, cv, lk, [&] { return !full; });
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    // pred runs with mu held and so must not lock it. One cv serves handlers, reader and test,
    // hence notify_all at the changes.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  int running = 0, maxRunning = 0;
  bool released = false;
  bool full = false;
  size_t noted = 0;
  int roomWaits = 0;
  std::vector<std::pair<Json, Reply>> parked;
};

TEST(ACPConnection, WaitingRequestsHoldNoThreadAndNoAgentHoldsMoreThanItsShare) {
  FakeAgent agent;
  auto handler = std::make_shared<Parking>();
  auto conn = ACPConnection::New(std::move(agent.helperRead), std::move(agent.helperWrite), handler, {});
  conn->Start();
  // Ids 0 to 299 are asks and 300 to 339 blocks, and n repeats the id so that each reply can be
  // checked. kBlocks must exceed kMaxRunningRequests, or the limit would not be put to the test.
  constexpr int kAsks = 300, kBlocks = 40;
  for (int i = 0; i < kAsks; ++i)
    agent.Send({{"jsonrpc", "2.0"}, {"id", i}, {"method", "ask"}, {"params", {{"n", i}}}});
  ASSERT_TRUE(handler->WaitFor([&] { return handler->parked.size() == kAsks; }));
  for (int i = 0; i < kBlocks; ++i)
    agent.Send({{"jsonrpc", "2.0"}, {"id", kAsks + i}, {"method", "block"}, {"params", {{"n", kAsks + i}}}});
  // This shows that the limit is reached; the check of maxRunning at the end shows that it was not
  // passed, even while the remaining blocks got their turn.
  ASSERT_TRUE(handler->WaitFor([&] { return handler->running == static_cast<int>(kMaxRunningRequests); }));
  // The parked requests hold nothing; the blocked ones hold their share.
  EXPECT_LE(core::Executor::Shared().Busy(), kMaxRunningRequests + 1);
  {
    std::lock_guard lk(handler->mu);
    // Set under mu so that a handler between its test of released and its sleep cannot miss the
    // wake-up. Handlers that start later find it true and pass straight through.
    handler->released = true;
    handler->cv.notify_all();
  }
  // Answered from this thread, in reverse: each reply finds its own id.
  std::vector<std::pair<Json, ACPClientHandler::Reply>> parked;
  {
    std::lock_guard lk(handler->mu);
    parked.swap(handler->parked);
  }
  for (auto it = parked.rbegin(); it != parked.rend(); ++it) it->second(Json{{"answer", it->first["n"]}});
  std::set<int> seen;
  // The replies are matched by id, not by order: 7 must give {"answer":7} and 305 {"n":305}. 340
  // different ids out of 340 replies show that none was answered twice.
  for (int i = 0; i < kAsks + kBlocks; ++i) {
    Json r = agent.Next();
    ASSERT_TRUE(r.contains("result")) << r.dump();
    int id = r["id"].get<int>();
    Json want = id < kAsks ? Json{{"answer", id}} : Json{{"n", id}};
    EXPECT_EQ(r["result"], want);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kAsks + kBlocks));
  EXPECT_EQ(handler->maxRunning, static_cast<int>(kMaxRunningRequests));
  conn->Close();
}

TEST(ACPConnection, AFullHandlerStopsTheReaderUntilItHasRoom) {
  FakeAgent agent;
  auto handler = std::make_shared<Parking>();
  handler->full = true;
  auto conn = ACPConnection::New(std::move(agent.helperRead), std::move(agent.helperWrite), handler, {});
  conn->Start();
  std::string line = core::DumpJson(Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"n", 1}}}});
  agent.SendText(line);
  agent.SendText(line);
  ASSERT_TRUE(handler->WaitFor([&] { return handler->roomWaits > 0; }));
  {
    std::lock_guard lk(handler->mu);
    EXPECT_EQ(handler->noted, 0u);  // not read while full
    handler->full = false;
    handler->cv.notify_all();
  }
  // The newline added by SendText is not counted, so two lines give exactly twice line.size().
  ASSERT_TRUE(handler->WaitFor([&] { return handler->noted == 2 * line.size(); }));
  // A full handler does not keep the connection from closing.
  {
    std::lock_guard lk(handler->mu);
    handler->full = true;
  }
  agent.SendText(line);
  // The reader may be blocked in WaitForRoom with full still true; closing has to end that wait
  // through its context.
  conn->Close();
  EXPECT_TRUE(conn->ClosedContext().Done());
}

}  // namespace
