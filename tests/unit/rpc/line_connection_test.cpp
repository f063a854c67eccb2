// The line framing through a whole connection, as the agents' side runs it:
// skip mode (banners, junk and over-long lines are skipped, reading goes
// on), the observer that sees every line, the read pause, and the pipe
// stream whose Close wakes a blocked writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/json.h"
#include "rpc/connection.h"

using namespace quillmar;
using namespace quillmar::rpc;
using namespace std::chrono_literals;

namespace {

QUILLMAR_SENTINEL(ErrPeerClosed, "test peer closed")

// Hands out its text at most `at` bytes a read, then the end of input.
class Chunks : public Stream {
 public:
  Chunks(std::string text, size_t at) : text_(std::move(text)), at_(at) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, at_, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  core::Status Write(std::string_view) override { return {}; }
  core::Status Close() override { return {}; }

 private:
  std::string text_;
  size_t at_, pos_ = 0;
};

// The peer's end of two pipes: what it writes the connection reads.
struct Peer {
  core::UniqueFd connRead, connWrite;  // handed to the connection
  core::UniqueFd out, in;              // the peer's own ends
  Peer() {
    int a[2], b[2];
    EXPECT_EQ(pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(b, O_CLOEXEC), 0);
    connRead = core::UniqueFd(a[0]);
    out = core::UniqueFd(a[1]);
    in = core::UniqueFd(b[0]);
    connWrite = core::UniqueFd(b[1]);
  }
  void Write(const std::string& text) {
    ASSERT_EQ(write(out.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line the connection wrote, or "" at the end or after 10 s.
  std::string Line() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{in.get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(in.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return "";
  }

 private:
  std::string buf_;
};

// What a skip-mode connection met, in order.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;     // shown to the observer
  std::vector<std::string> messages;  // handed to the handler
  int overlong = 0, skipped = 0;

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, pred);
  }
};

Connection::Options SkipMode(Seen& seen, size_t maxLine) {
  LineOptions lines;
  lines.maxLine = maxLine;
  lines.onOverlong = [&seen] {
    std::lock_guard lk(seen.mu);
    ++seen.overlong;
  };
  lines.observer = [&seen](std::string_view l) {
    std::lock_guard lk(seen.mu);
    seen.lines.emplace_back(l);
  };
  Connection::Options opts;
  opts.framing = LineFraming(std::move(lines));
  opts.onSkipped = [&seen](const core::Error&) {
    std::lock_guard lk(seen.mu);
    ++seen.skipped;
  };
  opts.closedError = ErrPeerClosed();
  return opts;
}

Connection::MessageHandler Recorder(Seen& seen) {
  // Recorded before the reply: once the peer reads a reply, every message
  // up to its request is in the record, and no late record of a closed
  // connection can land in the next case's.
  return [&seen](const std::shared_ptr<Connection>& c, Message m) {
    {
      std::lock_guard lk(seen.mu);
      seen.messages.push_back(m.method + " " + std::to_string(m.bytes));
      seen.cv.notify_all();
    }
    if (m.kind == Message::Kind::Request) (void)c->Reply(m.id, Json{{"echo", m.method}});
  };
}

// A started connection over the peer's pipes.
std::shared_ptr<Connection> Open(Peer& peer, Seen& seen, Connection::Options opts) {
  auto conn = Connection::New(NewPipeStream(std::move(peer.connRead), std::move(peer.connWrite), ErrPeerClosed()),
                              Recorder(seen), std::move(opts));
  conn->Start();
  return conn;
}

// Every kind of line an agent may print besides its messages, each skipped
// while the messages around it are served.
TEST(LineConnection, SkipModeSkipsWhatIsNotAMessageAndReadingGoesOn) {
  const std::string note = R"({"jsonrpc":"2.0","method":"note"})";
  const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"ask"})";
  const std::string deep =
      R"({"jsonrpc":"2.0","id":8,"method":"deep","params":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  constexpr size_t kMax = 1 << 17;            // room for the deep params
  const std::string longLine(3 * kMax, 'x');  // across several reads
  struct Case {
    const char* name;
    std::string line;  // as written, before its LF
    bool shown;        // shown to the observer (as written, less a CR)
    int skipped, overlong;
  } cases[] = {
      {"banner", "Agent v1.2 starting...", true, 1, 0},
      {"junk", "\x01\x02 {{", true, 1, 0},
      {"JSON, not an object", "[1,2]", true, 1, 0},
      {"an id of neither kind", R"({"jsonrpc":"2.0","id":true,"method":"m"})", true, 1, 0},
      {"params nested too deep", deep, true, 1, 0},
      {"blank", "  \t", true, 0, 0},
      {"empty", "", true, 0, 0},
      {"CR LF", note + "\r", true, 0, 0},
      {"over-long", longLine, false, 0, 1},
      {"one byte over", std::string(kMax + 1, 'y'), false, 0, 1},
      {"at the bound, and a CR", std::string(kMax, 'z') + "\r", true, 1, 0},
  };
  for (const auto& c : cases) {
    Peer peer;
    Seen seen;
    auto conn = Open(peer, seen, SkipMode(seen, kMax));
    peer.Write(note + "\n" + c.line + "\n" + request + "\n");
    std::vector<std::string> wantMessages = {"note " + std::to_string(note.size())};
    if (std::string_view(c.name) == "CR LF") wantMessages.push_back(wantMessages.back());
    wantMessages.push_back("ask " + std::to_string(request.size()));
    EXPECT_EQ(Json::parse(peer.Line()), (Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"echo", "ask"}}}})) << c.name;
    // Every message is recorded before the connection closes: the reader
    // must not reach this case's record once it has gone.
    ASSERT_TRUE(seen.WaitFor([&] { return seen.messages.size() >= wantMessages.size(); })) << c.name;
    conn->Close();
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.messages, wantMessages) << c.name;
    std::vector<std::string> wantLines = {note};
    if (c.shown) wantLines.push_back(c.line.ends_with('\r') ? c.line.substr(0, c.line.size() - 1) : c.line);
    wantLines.push_back(request);
    EXPECT_EQ(seen.lines, wantLines) << c.name;
    EXPECT_EQ(seen.skipped, c.skipped) << c.name;
    EXPECT_EQ(seen.overlong, c.overlong) << c.name;
  }
}

// Skipping an over-long line holds its state across reads of every size.
TEST(LineConnection, SkipModeReaderAtEveryCut) {
  const std::string a = R"({"a":1})", b = R"({"b":2})";
  const std::string all = a + "\n" + std::string(40, 'x') + "\r\n" + b + "\n" + std::string(40, 'y');
  for (size_t cut = 1; cut <= all.size(); ++cut) {
    Chunks s(all, cut);
    int overlong = 0;
    LineOptions opts;
    opts.maxLine = 16;
    opts.onOverlong = [&] { ++overlong; };
    LineReader r(s, opts);
    std::vector<std::string> got;
    for (auto m = r.Next(); m; m = r.Next()) got.push_back(*m);
    EXPECT_EQ(got, (std::vector<std::string>{a, b})) << "cut " << cut;
    EXPECT_EQ(overlong, 2) << "cut " << cut;  // the last one at the end of input
  }
}

// Without skip mode the first line that is not a message ends the
// connection, as on the app's side.
TEST(LineConnection, WithoutSkipModeJunkEndsTheConnection) {
  Peer peer;
  Seen seen;
  Connection::Options opts;
  opts.framing = LineFraming();
  opts.onReadFailure = [](const core::Error&) {};
  auto conn = Open(peer, seen, opts);
  peer.Write("Agent v1.2 starting...\n{\"jsonrpc\":\"2.0\",\"method\":\"note\"}\n");
  auto closed = std::async(std::launch::async, [&] { conn->WaitClosed(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  std::lock_guard lk(seen.mu);
  EXPECT_TRUE(seen.messages.empty());
}

// Notifications read before a response are handled before the caller has
// its answer; a response without result answers null in skip mode.
TEST(LineConnection, NotificationsBeforeAResponseReachTheHandlerFirst) {
  Peer peer;
  Seen seen;
  auto conn = Open(peer, seen, SkipMode(seen, 1024));
  for (int round = 0; round < 2; ++round) {
    auto call = std::async(std::launch::async, [&] { return conn->Call(core::Context(), "go", Json()); });
    Json req = Json::parse(peer.Line());
    std::string id = req["id"].dump();
    std::string answer = round == 0 ? R"(,"result":{"ok":true}})" : "}";
    peer.Write(R"({"jsonrpc":"2.0","method":"n1"})"
               "\n"
               R"({"jsonrpc":"2.0","method":"n2"})"
               "\n"
               R"({"jsonrpc":"2.0","id":)" +
               id + answer + "\n");
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (round == 0 ? Json{{"ok", true}} : Json()));
    std::lock_guard lk(seen.mu);
    ASSERT_EQ(seen.messages.size(), 2u * (round + 1));
    EXPECT_EQ(seen.messages[2 * round].substr(0, 3), "n1 ");
    EXPECT_EQ(seen.messages[2 * round + 1].substr(0, 3), "n2 ");
  }
  conn->Close();
  auto after = conn->Call(core::Context(), "late", Json());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrPeerClosed()));
}

// The hook before each read holds the reader: nothing more is read until it
// returns, and Close ends a pause.
TEST(LineConnection, TheReadPauseHoldsTheReader) {
  Peer peer;
  Seen seen;
  std::mutex mu;
  std::condition_variable cv;
  bool full = true, closing = false;
  int pauses = 0;
  auto opts = SkipMode(seen, 1024);
  opts.beforeRead = [&] {
    std::unique_lock lk(mu);
    ++pauses;
    cv.notify_all();
    cv.wait(lk, [&] { return !full || closing; });
  };
  opts.onClose = [&] {
    std::lock_guard lk(mu);
    closing = true;
    cv.notify_all();
  };
  auto conn = Open(peer, seen, opts);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return pauses == 1; }));
  }
  const std::string note = R"({"jsonrpc":"2.0","method":"note"})"
                           "\n";
  peer.Write(note + note);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(seen.mu);
    EXPECT_TRUE(seen.lines.empty());  // nothing read while paused
  }
  {
    std::lock_guard lk(mu);
    full = false;
    cv.notify_all();
  }
  ASSERT_TRUE(seen.WaitFor([&] { return seen.messages.size() == 2; }));
  {
    std::lock_guard lk(mu);
    EXPECT_GE(pauses, 2);  // one before each message
    full = true;
  }
  // A pause does not keep the connection from closing.
  conn->Close();
  auto closed = std::async(std::launch::async, [&] { conn->WaitClosed(); });
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
}

// A peer that never reads: the writer blocks in the pipe until Close wakes
// it. CloseWrite gives the peer the end of its input while reading goes on.
TEST(LineConnection, PipeStreamCloseWakesABlockedWriterAndCloseWriteHalfCloses) {
  {
    Peer peer;
    Seen seen;
    auto conn = Open(peer, seen, SkipMode(seen, 1024));
    auto blocked = std::async(std::launch::async, [&] { return conn->Notify("big", std::string(1 << 20, 'b')); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    conn->Close();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    auto st = blocked.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrPeerClosed()));
  }
  Peer peer;
  Seen seen;
  auto conn = Open(peer, seen, SkipMode(seen, 1024));
  ASSERT_TRUE(conn->CloseWrite());
  EXPECT_EQ(peer.Line(), "");  // the end of input, at once
  auto st = conn->Notify("after", Json());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPeerClosed()));
  peer.Write(R"({"jsonrpc":"2.0","method":"still"})"
             "\n");
  EXPECT_TRUE(seen.WaitFor([&] { return seen.messages.size() == 1; }));
  conn->Close();
}

}  // namespace
