#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/tasks.h"
#include "rpc/server.h"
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
    if (it == methods.end()) return Outcome{};
    return it->second(r);
  }
};

Outcome Ok(Json v) { return Outcome{std::move(v), true, true, {}}; }

struct Fixture {
  TestHandler handler;
  Server server{&handler, "test"};
  std::unique_ptr<Client> client;
  std::thread serving;

  void Start() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server.options().IsConcurrentMethod = [](const std::string& m) { return m.rfind("c/", 0) == 0; };
    serving = std::thread([this, fd = sv[0]] { server.ServeStream(NewFdStream(fd, fd, true)); });
    client = std::make_unique<Client>(sv[1]);
  }
  ~Fixture() {
    client.reset();
    if (serving.joinable()) serving.join();
  }
};

}  // namespace

TEST(Server, SerializedMessagesRunOneAfterAnotherInArrivalOrder) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  };
  f.handler.methods["a"] = [&](Request&) {
    note("a start");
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
  EXPECT_EQ(f.client->Answer(2).result, "now");
  release.set_value();
  EXPECT_EQ(f.client->Answer(1).result, "A");
}

TEST(Server, SerializedRequestWaitingForTheClientsAnswerDoesNotDeadlock) {
  Fixture f;
  f.handler.methods["ask"] = [&](Request& r) {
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
  Message q = f.client->WaitFor([](const Message& m) { return m.method == "client/question"; });
  EXPECT_EQ(q.id.num, 0u) << "the helper's own requests are numbered from 0";
  f.client->Send({{"jsonrpc", "2.0"}, {"id", q.id.num}, {"result", "yes"}});
  EXPECT_EQ(f.client->Answer(1).result, "yes");
  EXPECT_EQ(f.client->Answer(2).result, "after");
}

TEST(Server, FaultInASerializedMessageDoesNotStallTheChain) {
  Fixture f;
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
  f.client->Send({{"jsonrpc", "2.0"}, {"method", "exit"}});
  f.serving.join();
  EXPECT_TRUE(sawExit);
}
