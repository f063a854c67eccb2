// The stderr tail, the handshake error, the scanners of an agent's output
// and the process listing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "agents/process_tree.h"
#include "support/capture.h"

using namespace quillmar::agents;
using quillmar::core::Error;
using quillmar::core::Json;

namespace {

TEST(LineTail, KeepsTheLastLines) {
  LineTail tail(20);
  for (int i = 1; i <= 25; ++i) tail.Add("line " + std::to_string(i));
  std::string want;
  for (int i = 6; i <= 25; ++i) want += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(tail.String(), want);
  EXPECT_EQ(LineTail(20).String(), "");
  // A limit of zero is valid and keeps nothing.
  LineTail none(0);
  none.Add("x");
  EXPECT_EQ(none.String(), "");
  // White space around the result is removed, so "  " followed by " a " reads as "a".
  LineTail padded(3);
  padded.Add("  ");
  padded.Add(" a ");
  EXPECT_EQ(padded.String(), "a");
}

TEST(InitializeError, TextAndChain) {
  Error cause = Error::New("context deadline exceeded");
  struct Case {
    std::string tail, want;
  };
  // A tail of white space counts as empty. Otherwise the message would end in a stderr heading
  // with nothing below it.
  for (const Case& c : {Case{"", "acpproxy: initialize: context deadline exceeded"},
                        Case{"  \n ", "acpproxy: initialize: context deadline exceeded"},
                        Case{"boom", "acpproxy: initialize: context deadline exceeded; subprocess stderr:\nboom"}}) {
    Error e = InitializeError(cause, c.tail);
    EXPECT_EQ(e.text(), c.want);
    // The cause and the handshake kind are both in the chain, so a caller can test for either.
    EXPECT_TRUE(e.Is(cause));
    EXPECT_TRUE(e.Is(ErrInitializeHandshake()));
  }
  EXPECT_FALSE(Error::New("x").Is(ErrInitializeHandshake()));
}

TEST(ClassifyRuntimeStderr, CredentialMarkers) {
  const std::string all =
      "ERROR rmcp::transport::worker: Worker quit with fatal: AuthRequired(AuthRequiredError { "
      "WWW_Authenticate_Header: \"Bearer\" })";
  struct Case {
    std::string line;
    bool want;
  };
  // Case is ignored, but every marker must be in the line. The third row lacks the header name and
  // the fourth the transport module, so neither is reported.
  Case cases[] = {
      {all, true},
      {"RMCP::TRANSPORT::WORKER WORKER QUIT WITH FATAL: AUTHREQUIRED(AUTHREQUIREDERROR WWW_AUTHENTICATE_HEADER", true},
      {"rmcp::transport::worker worker quit with fatal: authrequired(authrequirederror", false},
      {"worker quit with fatal: authrequired(authrequirederror www_authenticate_header", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Error e = ClassifyRuntimeStderr(c.line);
    // An Error converts to true when it holds an error, so a line without the markers gives an
    // empty one.
    EXPECT_EQ(static_cast<bool>(e), c.want) << c.line;
    if (c.want) {
      EXPECT_TRUE(e.Is(ErrMCPConnectorCredentials()));
      EXPECT_EQ(e.text(), "MCP connector credentials were rejected; reconnect the connector in Settings, then retry");
    }
  }
}

TEST(ScanStderr, LinesTailCallbackAndOverlongLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string marker =
      "rmcp::transport::worker worker quit with fatal: authrequired(authrequirederror www_authenticate_header";
  // Writing needs its own thread: a pipe holds a limited amount, and a write beyond it blocks
  // until somebody reads.
  std::thread writer([&] {
    std::string data = "first\r\n" + marker + "\nsecond\n";
    data += std::string(kMaxStderrLine + 10, 'x') + "\nafter the long line\n" + marker + "\n";
    ssize_t off = 0;
    // A write may accept only part of the data, so it is repeated from the offset reached.
    while (off < static_cast<ssize_t>(data.size())) {
      ssize_t n = write(fds[1], data.data() + off, data.size() - off);
      ASSERT_GT(n, 0);
      off += n;
    }
    // Closing the write end is what gives the reader its end of input.
    close(fds[1]);
  });
  testsupport::LogCapture logs;
  LineTail tail(20);
  int calls = 0;
  ScanStderr("agent", fds[0], &tail, [&](const Error& e) {
    EXPECT_TRUE(e.Is(ErrMCPConnectorCredentials()));
    ++calls;
  });
  // The writer must be done before the read end is closed, or a write still under way would raise
  // SIGPIPE.
  writer.join();
  close(fds[0]);
  EXPECT_EQ(calls, 1);  // the marker after the long line is never read as a line
  // Scanning into lines ends at the overlong one, so the tail and the log hold just the three
  // lines before it. The carriage return of "first" is dropped.
  EXPECT_EQ(tail.String(), "first\n" + marker + "\nsecond");
  EXPECT_EQ(logs.WithMessage("acpproxy: subprocess stderr").size(), 3u);
  EXPECT_EQ(logs.WithMessage("acpproxy: subprocess stderr scanner error").size(), 1u);
}

TEST(ScanStderr, LastLineWithoutNewline) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Six bytes fit into the pipe, so no second thread is needed here. The write end is closed
  // before the scan, which would otherwise wait for more input.
  ASSERT_EQ(write(fds[1], "a\nlast", 6), 6);
  close(fds[1]);
  LineTail tail(20);
  ScanStderr("agent", fds[0], &tail, nullptr);
  close(fds[0]);
  EXPECT_EQ(tail.String(), "a\nlast");
}

TEST(ScanAuthUpdateLine, ForwardsNotificationsOnly) {
  struct Case {
    const char* name;
    std::string line;
    bool forwarded;
    Json params;
  };
  // The method field of the parsed message decides, not the mere presence of the name in the line.
  // A real id makes it a request, which is not forwarded, while a null id counts as none. Missing
  // or null params arrive as an empty object.
  Case cases[] = {
      {"notification with params", R"({"jsonrpc":"2.0","method":"authenticate/update","params":{"state":"ok"}})", true,
       Json{{"state", "ok"}}},
      {"null id counts as none", R"(  {"method":"authenticate/update","id":null}  )", true, Json::object()},
      {"null params become {}", R"({"method":"authenticate/update","params":null})", true, Json::object()},
      {"a request is not forwarded", R"({"method":"authenticate/update","id":1,"params":{}})", false, {}},
      {"the name only inside params", R"({"method":"session/update","params":{"x":"authenticate/update"}})", false, {}},
      {"not JSON", "authenticate/update", false, {}},
      {"no mention at all", R"({"method":"session/update"})", false, {}},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Json got;
    ScanAuthUpdateLine("agent", c.line, [&](const quillmar::core::Context&, const std::string& method, const Json& p) {
      EXPECT_EQ(method, "authenticate/update");
      got = p;
      ++calls;
    });
    EXPECT_EQ(calls, c.forwarded ? 1 : 0) << c.name;
    if (c.forwarded) {
      EXPECT_EQ(got, c.params) << c.name;
    }
  }
}

TEST(ProcessList, ParseAndDescendants) {
  std::string out =
      "    1     0\n"
      "  100     1\n"
      "  101   100\n"
      "  102   100\n"
      "  103   101\n"
      "  200     1\n"
      "garbage line here\n"
      "  12x   100\n"
      "  104\n"
      "\n"
      "  105   103";
  // Seven of the eleven lines parse, including the last one without a newline; words, "12x", a
  // lone pid and the blank line are skipped. From 100 the stack holds 101 and 102: 102 is taken
  // first, then 101, which adds 103, which adds 105. The root itself is not in the result.
  auto list = ParseProcessList(out);
  EXPECT_EQ(list.size(), 7u);
  // Depth first: the last child on the stack goes first.
  EXPECT_EQ(DescendantsFrom(list, 100), (std::vector<pid_t>{102, 101, 103, 105}));
  // Process 200 is listed but has no children. An empty list gives an empty result as well.
  EXPECT_TRUE(DescendantsFrom(list, 200).empty());
  EXPECT_TRUE(DescendantsFrom({}, 100).empty());
}

TEST(SignalProcessTree, GoneProcessesAreNotErrors) {
  // To kill(), pid 0 means the caller's own process group, so passing it on would end the test
  // run.
  EXPECT_TRUE(SignalProcessTree(0, SIGTERM));
  // A process that has been reaped: no such process, no error.
  pid_t p = fork();
  // _exit leaves the child at once, without running the rest of the tests or the parent's exit
  // handlers.
  if (p == 0) _exit(0);
  int st;
  // Until it is reaped, an ended child still occupies its pid and can be signalled. Only after
  // this wait is the process really gone.
  waitpid(p, &st, 0);
  EXPECT_TRUE(SignalProcessTree(p, SIGKILL));
}

}  // namespace
