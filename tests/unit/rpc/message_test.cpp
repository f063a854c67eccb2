/*
 * Feeds damaged or deeply nested JSON-RPC bodies to the decoder, the encoder and a live server,
 * and checks which part of each is given up. The first tests call DecodeMessage and DumpJson
 * directly, the later ones run a Server or a Connection over real descriptors. RawPeer serves one
 * end of a socket pair on its own thread while the test sends hand-written bodies on the other and
 * reads the replies. EchoHandler supplies the methods those bodies name.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "core/json.h"
#include "rpc/connection.h"
#include "rpc/framing.h"
#include "rpc/message.h"
#include "rpc/server.h"

using namespace quillmar;
using namespace quillmar::rpc;
using namespace std::chrono_literals;

namespace {

// Arrays nested depth levels deep: Nested(3) is "[[[]]]". Nested(0) is empty text, which is no
// JSON value.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::string kFFFD = "\xEF\xBF\xBD";

}  // namespace

TEST(Message, DecodingIsForgivingButBounded) {
  // One level past the limit, so the nested value is too deep on its own. The row at the limit
  // uses kMaxJsonDepth - 1 because the enclosing message object takes up one level too.
  const size_t over = core::kMaxJsonDepth + 1;
  struct {
    const char* name;
    std::string body;
    const char* error;  // empty: decodes
    // Compared only for rows that decode; in rows with an error it is a filler.
    Message::Kind kind;
    std::string paramsError;
  } cases[] = {
      {"request with params too deep", R"({"jsonrpc":"2.0","id":7,"method":"m","params":)" + Nested(over) + "}", "",
       Message::Kind::Request, kParamsTooDeep},
      {"params too deep before the method", R"({"params":{"a":)" + Nested(over) + R"(},"method":"m","id":"x"})", "",
       Message::Kind::Request, kParamsTooDeep},
      {"notification with params too deep", R"({"method":"m","params":)" + Nested(over) + "}", "",
       Message::Kind::Notification, kParamsTooDeep},
      {"params at the limit", R"({"method":"m","params":)" + Nested(core::kMaxJsonDepth - 1) + "}", "",
       Message::Kind::Notification, ""},
      {"answer with error data too deep",
       R"({"jsonrpc":"2.0","id":0,"error":{"code":1,"message":"x","data":)" + Nested(over) + "}}", "exceeded max depth",
       Message::Kind::Response, ""},
      {"answer with result too deep", R"({"id":0,"result":)" + Nested(over) + "}", "exceeded max depth",
       Message::Kind::Response, ""},
      {"unknown member too deep", R"({"method":"m","extra":)" + Nested(over) + "}", "exceeded max depth",
       Message::Kind::Notification, ""},
      {"raw 0xFF in a string", "{\"method\":\"m\",\"params\":{\"s\":\"a\xff\"}}", "", Message::Kind::Notification, ""},
      {"lone surrogate", R"({"method":"m","params":{"s":"\ud83d"}})", "", Message::Kind::Notification, ""},
      {"out-of-range number nobody reads", R"({"method":"m","id":1,"params":{"n":1e400},"x":-1e999})", "",
       Message::Kind::Request, ""},
      {"not JSON", "{\"method\":", "unexpected end of JSON input", Message::Kind::Request, ""},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.body);
    if (*c.error) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->kind, c.kind) << c.name;
    EXPECT_EQ(m->paramsError, c.paramsError) << c.name;
    // Params that are too deep are dropped to null, but hasParams stays true so that they differ
    // from params never sent. The method must be known even when it follows them in the body.
    if (!c.paramsError.empty()) {
      EXPECT_TRUE(m->hasParams) << c.name;
      EXPECT_TRUE(m->params.is_null()) << c.name;
      EXPECT_EQ(m->method, "m") << c.name;
    }
  }
  // The method holds a raw invalid byte, the params a JSON escape for half a surrogate pair. Each
  // turns into one U+FFFD, and the text around it stays.
  auto ff = DecodeMessage("{\"method\":\"m\xff\",\"params\":{\"s\":\"\\ud83d!\"}}");
  ASSERT_TRUE(ff);
  EXPECT_EQ(ff->method, "m" + kFFFD);
  EXPECT_EQ(ff->params["s"], kFFFD + "!");
}

TEST(Message, EncodingWritesInvalidUtf8AsReplacement) {
  // Two bad bytes give two replacement characters, not one for the run. The expected text also
  // fixes the order of members as they were written here.
  Json m = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"name", "skill-\xff\xfe"}}}};
  EXPECT_EQ(core::DumpJson(m), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"name\":\"skill-" + kFFFD + kFFFD + "\"}}");
}

namespace {

// A server on one end of a socket pair; the test writes raw frames on the
// other and reads what comes back.
class RawPeer {
 public:
  explicit RawPeer(Handler* h) : server_(h, "test") {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The thread uses server_ and ended_, which are declared before it and so exist by now. The
    // promise is set only after ServeStream returns, which is what Ended reports.
    serving_ = std::thread([this, fd = sv[0]] {
      server_.ServeStream(NewFdStream(fd, fd, true));
      ended_.set_value();
    });
    stream_ = NewFdStream(sv[1], sv[1], true);
    reader_ = std::make_unique<FrameReader>(*stream_);
  }
  // Closing the test's end gives the server its end of input, so ServeStream can return. Joining
  // first would wait for a server that still waits for input.
  ~RawPeer() {
    (void)stream_->Close();
    serving_.join();
  }
  // A failed ASSERT leaves only this function; the calling test goes on.
  void Send(const std::string& body) { ASSERT_TRUE(stream_->Write(EncodeFrame(body))); }
  // The next message from the server.
  Message Next() {
    auto body = reader_->Next();
    EXPECT_TRUE(body);
    // The empty message lets the caller's own checks fail instead of reading a body that isn't
    // there.
    if (!body) return {};
    auto m = DecodeMessage(*body);
    EXPECT_TRUE(m);
    return m ? *m : Message{};
  }
  bool Ended(std::chrono::milliseconds wait) { return ended_future_.wait_for(wait) == std::future_status::ready; }

 private:
  Server server_;
  std::promise<void> ended_;
  // Must come after ended_, since its initializer takes the future from that promise.
  std::future<void> ended_future_ = ended_.get_future();
  std::thread serving_;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<FrameReader> reader_;
};

class EchoHandler : public Handler {
 public:
  Outcome Handle(Request& r) override {
    if (r.method == "ask") {
      // Blocks this request until the peer answers the question or the call fails; the context
      // given here sets no time limit.
      auto answer = r.call(core::Context(), "question", nullptr);
      return Outcome{answer ? *answer : Json("failed: " + answer.error().text()), true, true, {}};
    }
    if (r.method == "bytes") return Outcome{Json("raw \xff bytes"), true, true, {}};
    return Outcome{r.params, true, true, {}};
  }
};

}  // namespace

TEST(Message, HostileBodiesFailOnlyWhatTheyMustAndTheConnectionGoesOn) {
  EchoHandler h;
  RawPeer peer(&h);
  // Params too deep: that request fails, and the next one is served.
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":)" + Nested(100000) + "}");
  Message refused = peer.Next();
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.id.num, 1u);
  EXPECT_EQ(refused.error->code, -32602);
  EXPECT_EQ(refused.error->message, kParamsTooDeep);
  // Invalid UTF-8, a lone surrogate and an out-of-range number in a field
  // nobody reads reach the handler; the echo comes back as valid UTF-8.
  peer.Send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"echo\",\"params\":{\"s\":\"\xff\\ud83d\"},\"n\":1e400}");
  Message echoed = peer.Next();
  EXPECT_EQ(echoed.id.num, 2u);
  EXPECT_EQ(echoed.result, (Json{{"s", kFFFD + kFFFD}}));
  // A result holding invalid UTF-8 is still a reply, not an error.
  peer.Send(R"({"jsonrpc":"2.0","id":3,"method":"bytes"})");
  Message bytes = peer.Next();
  EXPECT_FALSE(bytes.error.has_value());
  EXPECT_EQ(bytes.result, "raw " + kFFFD + " bytes");
  EXPECT_FALSE(peer.Ended(0ms));
  // An answer nested too deep cannot be read at all: the connection ends.
  peer.Send(R"({"jsonrpc":"2.0","id":4,"method":"ask"})");
  // The question has to be read before it can be answered, because the answer must carry the id
  // the server chose for it.
  Message question = peer.Next();
  EXPECT_EQ(question.method, "question");
  peer.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(question.id.num) +
            R"(,"error":{"code":1,"message":"x","data":)" + Nested(60000) + "}}");
  EXPECT_TRUE(peer.Ended(10s));
}

TEST(Message, ClosingAConnectionEndsItsServingEvenWhileTheReaderIsBlocked) {
  // Pipes, as standard input and output are: closing a descriptor does not
  // wake a read blocked on it.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  auto conn = Connection::New(NewFdStream(in[0], out[1], false), [](auto&, Message) {});
  conn->Start();
  std::this_thread::sleep_for(50ms);
  // Shared with the detached thread, which may outlive this test if the wait below runs out.
  auto waited = std::make_shared<std::promise<void>>();
  auto done = waited->get_future();
  std::thread([conn, waited] {
    conn->WaitClosed();
    waited->set_value();
  }).detach();
  conn->Close();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  // The blocked reader wakes once the writing side of its pipe goes away,
  // and lets go of the connection.
  ::close(in[1]);
  ::close(out[0]);
  // The reader and the detached waiter hold references of their own. A count of 1 means both have
  // let go and only this test's pointer is left.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (conn.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(conn.use_count(), 1);
}
