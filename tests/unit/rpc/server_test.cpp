/*
 * Runs a Server over a local socket pair and checks in what order messages run, how outcomes
 * become replies, and what a closed connection keeps alive. Tests put functions into TestHandler's
 * map, start serving on a second thread and then play the client. Where the option is set, methods
 * named with the prefix "c/" run concurrently; the others pass through a chain, one after another.
 * The map has no lock, so it must be filled before messages arrive. The client's end has to close,
 * or the server has to end the connection itself, before the serving thread can be joined.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/tasks.h"
#include "rpc/server.h"
#include "support/wait.h"
#include "test_client.h"

using namespace quillmar;
using namespace quillmar::rpc;
using namespace std::chrono_literals;

using testing_support::Client;

namespace {

// A handler whose methods are test functions.
class TestHandler : public Handler {
 public:
  std::map<std::string, std::function<Outcome(Request&)>> methods;
  Outcome Handle(Request& r) override {
    auto it = methods.find(r.method);
    // A default Outcome stands for an unknown method; OutcomesBecomeReplies expects it to reach
    // the client as -32601.
    if (it == methods.end()) return Outcome{};
    return it->second(r);
  }
};

// A successful outcome: both flags true and no error, so the value becomes the reply's result.
// With the second flag false, an error is reported as -32602 instead.
Outcome Ok(Json v) { return Outcome{std::move(v), true, true, {}}; }

struct Fixture {
  // Declared before the server, which keeps a pointer to it, and so destroyed after it.
  TestHandler handler;
  Server server{&handler, "test"};
  std::unique_ptr<Client> client;
  std::thread serving;

  void Start() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Set before the serving thread starts. The rfind from position 0 is a prefix test: "c/now"
    // matches, "abc/now" does not.
    server.options().IsConcurrentMethod = [](const std::string& m) { return m.rfind("c/", 0) == 0; };
    serving = std::thread([this, fd = sv[0]] { server.ServeStream(NewFdStream(fd, fd, true)); });
    client = std::make_unique<Client>(sv[1]);
  }
  ~Fixture() {
    // The client goes first: its closed end is what lets ServeStream return, and the join would
    // otherwise never finish. A test may already have joined the thread, hence the check.
    client.reset();
    if (serving.joinable()) serving.join();
  }
};

}  // namespace

TEST(Server, SerializedMessagesRunOneAfterAnotherInArrivalOrder) {
  Fixture f;
  // Guards events, which the handlers append to from the server's threads.
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  };
  f.handler.methods["a"] = [&](Request&) {
    note("a start");
    // Leaves "b" ample time to overtake; if the two could overlap, "b start" would land before "a
    // end".
    std::this_thread::sleep_for(100ms);
    note("a end");
    return Ok("A");
  };
  f.handler.methods["b"] = [&](Request&) {
    note("b start");
    return Ok("B");
  };
  f.Start();
  f.client->Request(1, "a");
  f.client->Request(2, "b");
  EXPECT_EQ(f.client->Answer(1).result, "A");
  EXPECT_EQ(f.client->Answer(2).result, "B");
  EXPECT_EQ(events, (std::vector<std::string>{"a start", "a end", "b start"}));
}

TEST(Server, ConcurrentRequestIsAnsweredWhileTheChainIsBlocked) {
  Fixture f;
  std::promise<void> release;
  auto released = release.get_future().share();
  f.handler.methods["a"] = [&](Request&) {
    released.wait();
    return Ok("A");
  };
  f.handler.methods["c/now"] = [&](Request&) { return Ok("now"); };
  f.Start();
  f.client->Request(1, "a");
  f.client->Request(2, "c/now");
  // This answer must arrive while "a" is still held. Releasing "a" any earlier would let the test
  // pass on a server that runs everything in turn.
  EXPECT_EQ(f.client->Answer(2).result, "now");
  release.set_value();
  EXPECT_EQ(f.client->Answer(1).result, "A");
}

TEST(Server, SerializedRequestWaitingForTheClientsAnswerDoesNotDeadlock) {
  Fixture f;
  f.handler.methods["ask"] = [&](Request& r) {
    // With the limit, a deadlock shows up as an error reply rather than a test that hangs.
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 5s);
    auto got = r.call(ctx, "client/question", Json{{"q", 1}});
    cancel();
    if (!got) return Outcome{nullptr, true, true, got.error()};
    return Ok(*got);
  };
  f.handler.methods["after"] = [&](Request&) { return Ok("after"); };
  f.Start();
  f.client->Request(1, "ask");
  f.client->Request(2, "after");
  // "ask" holds the chain while it waits, and "after" is queued behind it. The client's answer
  // must therefore get to the waiting call without passing through that chain.
  Message q = f.client->WaitFor([](const Message& m) { return m.method == "client/question"; });
  EXPECT_EQ(q.id.num, 0u) << "the helper's own requests are numbered from 0";
  f.client->Send({{"jsonrpc", "2.0"}, {"id", q.id.num}, {"result", "yes"}});
  EXPECT_EQ(f.client->Answer(1).result, "yes");
  EXPECT_EQ(f.client->Answer(2).result, "after");
}

namespace {
// A handler that builds a context once per connection, holding the
// connection's notify function.
class ConnectionContextHandler : public TestHandler {
 public:
  // The address of the static is the key, so it can't clash with another key; the value stored
  // there doesn't matter.
  static const void* Key() {
    static const char key = 0;
    return &key;
  }
  std::atomic<int> made{0};
  std::optional<core::Context> ConnectionContext(const NotifyFunc& notify, const CallFunc&) override {
    ++made;
    // Stored as a NotifyFunc, the same type that the test names when it reads the value back with
    // ValueAs.
    return core::WithValue(core::Context(), Key(), notify);
  }
};
}  // namespace

TEST(Server, AConnectionContextIsMadeOnceAndCarriesThePeerToEveryMessage) {
  ConnectionContextHandler handler;
  Server server{&handler, "test"};
  server.options().IsConcurrentMethod = [](const std::string& m) { return m.rfind("c/", 0) == 0; };
  // Each message reaches the peer through the connection's context alone.
  auto tell = [](Request& r) {
    // A handler that supplies a connection context must find these two empty; either one being set
    // is reported as an error.
    if (r.notify || r.call) return Outcome{nullptr, true, true, core::Error::New("functions given per message")};
    const auto* notify = core::ValueAs<NotifyFunc>(r.context, ConnectionContextHandler::Key());
    if (!notify) return Outcome{nullptr, true, true, core::Error::New("no connection context")};
    if (auto s = (*notify)(r.context, "told", Json{{"by", r.method}}); !s)
      return Outcome{nullptr, true, true, s.error()};
    return Ok(r.method);
  };
  handler.methods["s"] = tell;
  handler.methods["c/now"] = tell;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread serving([&, fd = sv[0]] { server.ServeStream(NewFdStream(fd, fd, true)); });
  {
    // The inner block destroys the client before the join below, which gives the server its end of
    // input.
    Client client(sv[1]);
    client.Request(1, "s");
    client.Request(2, "c/now");
    client.Request(3, "s");
    EXPECT_EQ(client.Answer(1).result, "s");
    EXPECT_EQ(client.Answer(2).result, "c/now");
    EXPECT_EQ(client.Answer(3).result, "s");
    for (int i = 0; i < 3; ++i) client.WaitFor([](const Message& m) { return m.method == "told"; });
  }
  serving.join();
  EXPECT_EQ(handler.made, 1);
}

TEST(Server, FaultInASerializedMessageDoesNotStallTheChain) {
  Fixture f;
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // doesn't fit the map's function type.
  f.handler.methods["boom"] = [&](Request&) -> Outcome { throw std::runtime_error("boom"); };
  f.handler.methods["next"] = [&](Request&) { return Ok("next"); };
  f.Start();
  f.client->Request(1, "boom");
  f.client->Request(2, "next");
  EXPECT_EQ(f.client->Answer(2).result, "next");
}

TEST(Server, OutcomesBecomeReplies) {
  Fixture f;
  f.handler.methods["bad-params"] = [](Request&) {
    return Outcome{nullptr, true, false, core::Error::New("could not decode\ninvalid request params")};
  };
  f.handler.methods["wire"] = [](Request&) {
    // The wire error's code and message must survive the wrapping: the client sees 1404 and "not
    // found", with no trace of "context".
    auto w = core::Error::Wire({1404, "not found", Json{{"k", "v"}}});
    return Outcome{nullptr, true, true, core::Error::Wrap(w, "context")};
  };
  f.handler.methods["plain"] = [](Request&) { return Outcome{nullptr, true, true, core::Error::New("plain")}; };
  f.handler.methods["null"] = [](Request&) { return Outcome{nullptr, true, true, {}}; };
  f.handler.methods["bad-utf8"] = [](Request&) { return Ok(std::string("\xff")); };
  f.Start();
  struct {
    const char* method;
    int64_t code;
    std::string message;
  } cases[] = {
      {"nope", -32601, "method not supported: nope"},
      {"bad-params", -32602, "could not decode\ninvalid request params"},
      {"wire", 1404, "not found"},
      {"plain", -32600, "plain"},
  };
  // Every request takes a fresh id, so an answer can't be mistaken for that of an earlier case.
  int id = 10;
  for (const auto& c : cases) {
    f.client->Request(id, c.method);
    Message m = f.client->Answer(id++);
    ASSERT_TRUE(m.error.has_value()) << c.method;
    EXPECT_EQ(m.error->code, c.code) << c.method;
    if (!c.message.empty()) {
      EXPECT_EQ(m.error->message, c.message);
    }
  }
  // Text that is not UTF-8 is written with U+FFFD: still the result.
  f.client->Request(id, "bad-utf8");
  Message replaced = f.client->Answer(id++);
  EXPECT_FALSE(replaced.error.has_value());
  EXPECT_EQ(replaced.result, "\xEF\xBF\xBD");
  f.client->Request(id, "null");
  // Null is a valid result: the reply carries no error, unlike the one for an unknown method.
  Message m = f.client->Answer(id);
  EXPECT_FALSE(m.error.has_value());
  EXPECT_TRUE(m.result.is_null());
}

TEST(Server, ExitClosesTheConnection) {
  Fixture f;
  bool sawExit = false;
  f.handler.methods["exit"] = [&](Request&) {
    sawExit = true;
    return Ok(nullptr);
  };
  f.Start();
  // A notification has no id and gets no reply, so the test waits for serving to end instead.
  f.client->Send({{"jsonrpc", "2.0"}, {"method", "exit"}});
  // The client is still open here, so this returns only if the server itself ends the connection.
  // The flag is read after the join.
  f.serving.join();
  EXPECT_TRUE(sawExit);
}

namespace {
// Reads lines from fd until n have arrived (or 10 s have passed).
std::vector<Json> ReadLines(int fd, size_t n) {
  std::vector<Json> out;
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the loop look at its deadline again while nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    buf.append(chunk, static_cast<size_t>(got));
    // Takes each complete line and keeps the rest for the next read: after "{}\n{" one value is
    // stored and "{" stays in buf.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      out.push_back(Json::parse(buf.substr(0, nl)));
      buf.erase(0, nl + 1);
    }
  }
  return out;
}
}  // namespace

TEST(Server, LineFramedConnectionServesRequestsAndCallsAndEndsOnANonJsonLine) {
  TestHandler handler;
  handler.methods["echo"] = [](Request& r) { return Ok(r.params); };
  handler.methods["ask"] = [](Request& r) {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 5s);
    auto got = r.call(ctx, "client/question", nullptr);
    cancel();
    if (!got) return Outcome{nullptr, true, true, got.error()};
    return Ok(*got);
  };
  Server server(&handler, "test");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto served =
      std::async(std::launch::async, [&] { server.ServeStream(NewFdStream(sv[0], sv[0], true), LineFraming()); });
  auto send = [&](const std::string& text) {
    ASSERT_EQ(::write(sv[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };

  // Inside the raw string, \n is a JSON escape of two characters and doesn't end the line. The
  // separate "\n" literals are the real line ends.
  send(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"t":"a\nb"}})"
       "\n"
       R"({"jsonrpc":"2.0","id":2,"method":"ask"})"
       "\n");
  // The second line is the server's question, since the reply to "ask" can't be written until that
  // is answered.
  auto got = ReadLines(sv[1], 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[0]["result"]["t"], "a\nb");
  EXPECT_EQ(got[1]["method"], "client/question");
  send(R"({"jsonrpc":"2.0","id":)" + got[1]["id"].dump() +
       R"(,"result":"yes"})"
       "\n");
  got = ReadLines(sv[1], 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 2);
  EXPECT_EQ(got[0]["result"], "yes");

  send("this is not JSON\n");
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "the connection goes on after a non-JSON line";
  char b;
  // Zero bytes means end of file: the server's end is closed, though the test's end is still open.
  EXPECT_EQ(::read(sv[1], &b, 1), 0);
  ::close(sv[1]);
}

// The helper's command returns (and the process ends) while queued messages
// of a closed connection still wait in its chain: they must find the handler
// and the connection alive when they run.
TEST(Server, QueuedMessagesOutliveTheServerAndTheHandlersOwner) {
  auto handler = std::make_shared<TestHandler>();
  std::weak_ptr<TestHandler> alive = handler;
  auto release = std::make_shared<std::promise<void>>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  // Captures shared pointers and the shared future by value, because this function may still run
  // after the locals of the test's main path are gone.
  handler->methods["block"] = [gate = release->get_future().share(), ran, blocked](Request&) {
    *blocked = true;
    gate.wait();
    ++*ran;
    return Ok("first");
  };
  handler->methods["next"] = [ran](Request& r) {
    ++*ran;
    return Ok(r.params);
  };
  auto server = std::make_unique<Server>(std::shared_ptr<Handler>(handler), "test");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread serving([&, fd = sv[0]] { server->ServeStream(NewFdStream(fd, fd, true)); });
  {
    Client client(sv[1]);
    client.Request(1, "block");
    // Queues ids 2 to 19 behind the blocked first message: 18 here and 1 before make the 19 runs
    // counted at the end.
    for (int i = 2; i < 20; ++i)
      client.Send({{"jsonrpc", "2.0"}, {"id", i}, {"method", "next"}, {"params", {{"n", i}}}});
    // The first message must be running before the client closes, so that the others are left
    // waiting behind it.
    EXPECT_TRUE(testsupport::Eventually([&] { return blocked->load(); }));
  }  // end of input
  // Serving has to end while the first message is still blocked: the server doesn't wait for its
  // chain to empty.
  serving.join();
  server.reset();
  // Drops the test's last owning pointer; from here on only the queued work can keep the handler
  // alive.
  handler.reset();
  EXPECT_FALSE(alive.expired()) << "queued messages keep the handler";
  release->set_value();
  // Waiting for the handler to go, not for the count, also shows that the finished tasks release
  // it.
  testsupport::Eventually([&] { return alive.expired(); }, std::chrono::seconds(5));
  EXPECT_EQ(ran->load(), 19);
  EXPECT_TRUE(alive.expired()) << "the last task lets the handler go";
}
