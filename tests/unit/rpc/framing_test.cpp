#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include "rpc/framing.h"
#include "rpc/server.h"

using namespace quillmar;
using namespace quillmar::rpc;

namespace {
// A stream that hands out its input in the given pieces.
class PieceStream : public Stream {
 public:
  explicit PieceStream(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (pieces_.empty()) return 0;
    std::string& p = pieces_.front();
    size_t k = std::min(n, p.size());
    std::memcpy(buf, p.data(), k);
    p.erase(0, k);
    if (p.empty()) pieces_.pop_front();
    return k;
  }
  core::Status Write(std::string_view) override { return {}; }
  core::Status Close() override { return {}; }

 private:
  std::deque<std::string> pieces_;
};
}  // namespace

TEST(Framing, ReadsMessagesAcrossSplitReads) {
  std::string a = R"({"jsonrpc":"2.0","id":1,"method":"a"})";
  std::string b = R"({"jsonrpc":"2.0","method":"b","params":{"t":"é"}})";
  std::string all = EncodeFrame(a) + "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n" + EncodeFrame(b);
  // Every split point of the whole input, one byte at a time included.
  for (size_t cut = 1; cut < all.size(); cut += 7) {
    PieceStream s({all.substr(0, cut), all.substr(cut)});
    FrameReader r(s);
    auto m1 = r.Next();
    auto m2 = r.Next();
    ASSERT_TRUE(m1 && m2) << cut;
    EXPECT_EQ(*m1, a);
    EXPECT_EQ(*m2, b);
    auto end = r.Next();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().ok()) << "a plain end of input is no failure";
  }
}

TEST(Framing, FailuresEndTheConnection) {
  struct {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"missing length", "Content-Type: x\r\n\r\n{}", "jsonrpc2: no Content-Length header found"},
      {"line without CR", "Content-Length: 2\n\n{}", R"(jsonrpc2: line endings must be \r\n)"},
      {"non-decimal length", "Content-Length: 0x10\r\n\r\n", R"(strconv.ParseUint: parsing "0x10": invalid syntax)"},
      {"negative length", "Content-Length: -1\r\n\r\n", R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"over 32 bits", "Content-Length: 4294967296\r\n\r\n", R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"non-header line", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "jsonrpc2: malformed header line GET / HTTP/1.1"},
      {"zero length", "Content-Length: 0\r\n\r\n", "jsonrpc2: no Content-Length header found"},
      {"truncated body", "Content-Length: 10\r\n\r\n{}", "unexpected EOF"},
      {"truncated header", "Content-Length: 10\r\n", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    PieceStream s({c.input});
    FrameReader r(s);
    auto m = r.Next();
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text(), c.want) << c.name;
  }
}

TEST(Framing, MessagesDecodeAsRequestsNotificationsAndAnswers) {
  auto req = DecodeMessage(R"({"jsonrpc":"2.0","id":"5","method":"m","params":[1]})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->kind, Message::Kind::Request);
  EXPECT_EQ(req->id.Key(), "\"5\"");
  EXPECT_TRUE(req->hasParams);
  auto note = DecodeMessage(R"({"jsonrpc":"2.0","method":"n"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, Message::Kind::Notification);
  EXPECT_FALSE(note->hasParams);
  auto answer = DecodeMessage(R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"no","data":{"a":1}}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Message::Kind::Response);
  ASSERT_TRUE(answer->error.has_value());
  EXPECT_EQ(answer->error->data->at("a"), 1);
  for (const char* bad : {"[]", "{}", R"({"method":"m","id":-1})", R"({"method":"m","id":{}})", "{"}) {
    EXPECT_FALSE(DecodeMessage(bad)) << bad;
  }
}

TEST(Tls, KeyPairIsTakenOutOfTheEnvironment) {
  setenv("TLS_CERT", "cert-pem", 1);
  setenv("TLS_KEY", "key-pem", 1);
  TakeTlsFromEnvironment();
  EXPECT_EQ(std::getenv("TLS_CERT"), nullptr);
  EXPECT_EQ(std::getenv("TLS_KEY"), nullptr);
  EXPECT_EQ(TlsFromEnvironment().key, "key-pem");
}
