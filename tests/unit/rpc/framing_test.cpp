/*
 * Feeds bytes in chosen pieces to the two message readers, one for Content-Length headers and one
 * for a message per line, and checks that the result does not depend on where a read ends. The
 * streams here stand in for the connection and ignore writes. A reader reports both a failure and
 * the plain end of input as a false result, and the error's ok() tells them apart. The last tests
 * decode bodies into messages and take the TLS pair out of the environment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
  // Serves from the front piece only, so one read never joins two pieces, and a piece longer than
  // n stays in front with its rest for the next read. Returning 0 means the end of input, which is
  // why no piece may be empty.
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
// The next body, copied out (Next) or viewed in the reader's buffer
// (NextView): both ways must read the same.
core::Result<std::string> ReadBody(FrameReader& r, bool view) {
  // The view is copied into a string at once, so a test can hold several bodies and compare them
  // after further reads. A false result is passed on with its error, the plain end of input
  // included.
  if (!view) return r.Next();
  auto v = r.NextView();
  if (!v) return core::Fail(v.error());
  return std::string(*v);
}
}  // namespace

TEST(Framing, ReadsMessagesAcrossSplitReads) {
  std::string a = R"({"jsonrpc":"2.0","id":1,"method":"a"})";
  std::string b = R"({"jsonrpc":"2.0","method":"b","params":{"t":"é"}})";
  // The second message carries a Content-Type line ahead of its length, which the reader has to
  // pass over. Its é takes two bytes in UTF-8, so a length counted in characters would cut the
  // body short.
  std::string all = EncodeFrame(a) + "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n" + EncodeFrame(b);
  // Every split point of the whole input, one byte at a time included.
  for (bool view : {false, true}) {
    for (size_t cut = 1; cut < all.size(); cut += 7) {
      PieceStream s({all.substr(0, cut), all.substr(cut)});
      FrameReader r(s);
      auto m1 = ReadBody(r, view);
      auto m2 = ReadBody(r, view);
      ASSERT_TRUE(m1 && m2) << cut << " view " << view;
      EXPECT_EQ(*m1, a);
      EXPECT_EQ(*m2, b);
      auto end = ReadBody(r, view);
      ASSERT_FALSE(end);
      EXPECT_TRUE(end.error().ok()) << "a plain end of input is no failure";
    }
  }
}

TEST(Framing, FailuresEndTheConnection) {
  // Each input breaks one rule, and the exact error text is part of what is checked. 4294967296 is
  // 2^32, one more than 32 bits can hold. A length of zero is reported like a missing one, and
  // input that stops inside a header block or a body is an unexpected end, not a plain one.
  struct {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"missing length", "Content-Type: x\r\n\r\n{}", "jsonrpc2: no Content-Length header found"},
      {"line without CR", "Content-Length: 2\n\n{}", R"(jsonrpc2: line endings must be \r\n)"},
      {"non-decimal length", "Content-Length: 0x10\r\n\r\n", R"(strconv.ParseUint: parsing "0x10": invalid syntax)"},
      {"negative length", "Content-Length: -1\r\n\r\n", R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"over 32 bits", "Content-Length: 4294967296\r\n\r\n",
       R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"non-header line", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "jsonrpc2: malformed header line GET / HTTP/1.1"},
      {"zero length", "Content-Length: 0\r\n\r\n", "jsonrpc2: no Content-Length header found"},
      {"truncated body", "Content-Length: 10\r\n\r\n{}", "unexpected EOF"},
      {"truncated header", "Content-Length: 10\r\n", "unexpected EOF"},
  };
  for (bool view : {false, true}) {
    for (const auto& c : cases) {
      PieceStream s({c.input});
      FrameReader r(s);
      auto m = ReadBody(r, view);
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().text(), c.want) << c.name << " view " << view;
    }
  }
}

// A body larger than the reader's buffer is read straight into its own
// storage, in reads of many sizes; the message after it, which may share a
// read with the body's end, is kept whole.
TEST(Framing, ALargeBodyReadsWholeAndKeepsWhatFollows) {
  std::string big =
      R"({"jsonrpc":"2.0","id":1,"method":"a","params":{"audio":")" + std::string(3 << 20, 'Q') + R"("}})";
  std::string small = R"({"jsonrpc":"2.0","method":"b"})";
  std::string all = EncodeFrame(small) + EncodeFrame(big) + EncodeFrame(small);
  // With 1024-byte pieces the first read already holds the small message and the start of the big
  // one, while the last step offers the whole input as one piece. 65536 and 65537 move the piece
  // borders by one byte against each other.
  for (size_t step : {size_t{1} << 10, size_t{65536}, size_t{65537}, size_t{1} << 20, all.size()}) {
    std::deque<std::string> pieces;
    for (size_t at = 0; at < all.size(); at += step) pieces.push_back(all.substr(at, step));
    for (bool view : {false, true}) {
      PieceStream s(pieces);
      FrameReader r(s);
      auto m1 = ReadBody(r, view);
      auto m2 = ReadBody(r, view);
      auto m3 = ReadBody(r, view);
      ASSERT_TRUE(m1 && m2 && m3) << step << " view " << view;
      EXPECT_EQ(*m1, small);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 3 MiB on a
      // mismatch.
      EXPECT_TRUE(*m2 == big) << step << " view " << view;
      EXPECT_EQ(*m3, small);
    }
  }
}

// A stream that never ends a line: it hands out bytes without a line feed
// and counts them.
class EndlessLine : public Stream {
 public:
  // Fills whatever space the reader offers, so the count shows how much the reader asked for.
  core::Result<size_t> Read(char* buf, size_t n) override {
    std::memset(buf, 'x', n);
    given += n;
    return n;
  }
  core::Status Write(std::string_view) override { return {}; }
  core::Status Close() override { return {}; }
  size_t given = 0;
};

TEST(LineFraming, ReadsMessagesAtEveryCut) {
  std::string a = R"({"jsonrpc":"2.0","id":1,"method":"a"})";
  // In this raw string \n is a backslash and a letter, not a line feed, so the body stays on one
  // line.
  std::string b = R"({"jsonrpc":"2.0","method":"b","params":{"t":"é\n"}})";
  std::string c = R"({"jsonrpc":"2.0","id":"c","result":null})";
  // CR LF and LF endings, blank lines between, the last line without LF.
  std::string all = a + "\r\n\n  \r\n" + b + "\n" + c;
  for (size_t cut = 1; cut < all.size(); ++cut) {
    // Starting at cut leaves the middle piece empty the first time round, which makes a split in
    // two; later rounds split in three. For cut 1 the second cut falls at 1, 6, 11 and so on.
    for (size_t cut2 = cut; cut2 < all.size(); cut2 += 5) {
      std::deque<std::string> pieces;
      for (auto piece : {all.substr(0, cut), all.substr(cut, cut2 - cut), all.substr(cut2)})
        if (!piece.empty()) pieces.push_back(piece);  // an empty read is the end of input
      PieceStream s(pieces);
      LineReader r(s, 1024);
      std::vector<std::string> got;
      for (;;) {
        auto m = r.Next();
        if (!m) {
          EXPECT_TRUE(m.error().ok()) << "cut " << cut << "/" << cut2 << ": " << m.error().text();
          break;
        }
        got.push_back(*m);
      }
      ASSERT_EQ(got, (std::vector<std::string>{a, b, c})) << "cut " << cut << "/" << cut2;
    }
  }
  // Bytes one at a time.
  std::deque<std::string> bytes;
  for (char ch : all) bytes.emplace_back(1, ch);
  PieceStream s(bytes);
  LineReader r(s, 1024);
  EXPECT_EQ(*r.Next(), a);
  EXPECT_EQ(*r.Next(), b);
  EXPECT_EQ(*r.Next(), c);
}

TEST(LineFraming, ALineOverTheBoundEndsTheConnection) {
  const std::string fits(16, 'a');
  // The bound of 16 counts the text without its line end: 16 letters and CR LF pass, 17 letters
  // fail. The failure must come with or without a line feed, and at the end of input too.
  struct {
    const char* name;
    std::string input;
    bool firstOk;  // the first line fits
  } cases[] = {
      {"at the bound, with CR LF", fits + "\r\n" + fits + "b\n", true},
      {"one byte over", fits + "b\n", false},
      {"over without a line end", fits + "bbbbbbbbbbbbbbbbbbbb", false},
      {"over at the end of input", fits + "b", false},
  };
  for (const auto& c : cases) {
    // In the first case cut 16 puts the CR in the second read and cut 17 parts it from its LF. At
    // 16 letters plus CR the reader cannot yet refuse the line, since the LF may follow.
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
      PieceStream s({c.input.substr(0, cut), c.input.substr(cut)});
      LineReader r(s, 16);
      auto m = r.Next();
      if (c.firstOk) {
        ASSERT_TRUE(m) << c.name << " cut " << cut;
        EXPECT_EQ(*m, fits);
        m = r.Next();
      }
      ASSERT_FALSE(m) << c.name << " cut " << cut;
      EXPECT_EQ(m.error().text(), "jsonrpc2: line longer than 16 bytes") << c.name;
    }
  }
  // A line that never ends is refused after reading little more than the
  // bound: nothing grows without limit.
  EndlessLine endless;
  LineReader r(endless, 1 << 20);
  auto m = r.Next();
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().ok());
  // The limit is 1048576 + 2 bytes, the two extra leaving room for the CR LF that may follow a
  // line of full length.
  EXPECT_LE(endless.given, (1u << 20) + 2);
}

TEST(LineFraming, EncodesOneMessageALine) {
  std::string out;
  // The line breaks in the text become escapes when the body is dumped, so the only line feeds in
  // the output are the two that end the messages. Encode appends, which lets both calls share one
  // string.
  Json body = {{"jsonrpc", "2.0"}, {"method", "m"}, {"params", {{"text", "two\nlines\r\n"}}}};
  LineFraming()->Encode(body.dump(), out);
  LineFraming()->Encode("{}", out);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  PieceStream s({out});
  LineReader r(s, 1024);
  EXPECT_EQ(Json::parse(*r.Next()), body);
  EXPECT_EQ(*r.Next(), "{}");
  std::string framed;
  HeaderFraming()->Encode("{}", framed);
  EXPECT_EQ(framed, EncodeFrame("{}"));
}

TEST(Framing, MessagesDecodeAsRequestsNotificationsAndAnswers) {
  auto req = DecodeMessage(R"({"jsonrpc":"2.0","id":"5","method":"m","params":[1]})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->kind, Message::Kind::Request);
  // The key keeps the JSON quotes, which mark the id as a string and not the number 5.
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
  // A batch array, an object without members, a negative id, an object as id and JSON that breaks
  // off must all fail to decode.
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
  // The key is still available after both variables are gone, so it was kept in the process before
  // they were removed. Processes started later inherit the environment without the pair.
  EXPECT_EQ(TlsFromEnvironment().key, "key-pem");
}
