// The client side's handlers without an agent: file reads and writes, the
// extension methods and their validation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agents/client.h"
#include "support/capture.h"
#include "support/file_kinds.h"
#include "support/files.h"

using namespace quillmar::agents;
using quillmar::core::Json;
using quillmar::core::RawJson;
namespace fs = std::filesystem;
namespace core = quillmar::core;

namespace {

// The caller owns the folder and has to remove it, as TearDown does.
fs::path TempDir() { return testsupport::MakeTempDir("quillmar-client"); }

struct Queued {
  std::string method;
  Json params;
  QueueRoute route;
};
// Keeps what the client enqueues in order of arrival, so a test can check the method, params and
// route by index. The last argument is ignored. There is no lock, so it suits handlers that are
// called from one thread.
struct FakeQueue : NotificationQueue {
  std::vector<Queued> items;
  void Enqueue(const std::string& method, Json params, QueueRoute route, size_t) override {
    items.push_back({method, std::move(params), route});
  }
};

TEST(SelectLines, Ranges) {
  const std::string three = "a\nb\nc";
  // An empty wantErr means that the call must succeed and give want, which may itself be empty.
  struct Case {
    const char* name;
    std::string text;
    std::optional<int64_t> line, limit;
    std::string want;
    std::string wantErr;
  };
  Case cases[] = {
      {"from line 2", three, 2, std::nullopt, "b\nc", ""},
      {"line 2, one line", three, 2, 1, "b", ""},
      {"limit from the start", three, std::nullopt, 2, "a\nb", ""},
      {"line 0 is the whole text", three, 0, std::nullopt, three, ""},
      {"a negative limit is the whole text", three, std::nullopt, -4, three, ""},
      {"the last line", three, 3, 10, "c", ""},
      {"past the end", three, 5, std::nullopt, "", "line is out of range (5 > 3)"},
      {"a final line break makes an empty last line", "a\nb\n", 3, std::nullopt, "", ""},
      {"one past that", "a\nb\n", 4, std::nullopt, "", "line is out of range (4 > 3)"},
      {"empty text has one line", "", 1, 1, "", ""},
  };
  for (const auto& c : cases) {
    auto r = SelectLines("/f", c.text, c.line, c.limit);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.wantErr) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

// Reads and writes go through a client with a single hook, the editor's text. A test puts text
// into open to act as an editor with unsaved changes and leaves it out to have the file read from
// disk.
class ReadWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = TempDir();
    ACPClient::Hooks hooks;
    // Looks into open at the time of each call, so text added after SetUp counts. No value means
    // that the editor does not have the file, and the client reads the disk.
    hooks.editorText = [this](const core::Context&, const std::string& path) -> std::optional<std::string> {
      if (auto it = open.find(path); it != open.end()) return it->second;
      return std::nullopt;
    };
    client = std::make_shared<ACPClient>("quillmar", hooks);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Goes through the dispatch by method name, so the decoding of the params is tested along with
  // the reading.
  core::Result<Json> Read(Json params) { return client->HandleRequest(core::Context(), "fs/read_text_file", params); }

  fs::path dir;
  std::map<std::string, std::string> open;
  std::shared_ptr<ACPClient> client;
};

TEST_F(ReadWriteTest, EditorTextDiskAndRanges) {
  std::string file = (dir / "a.txt").string();
  std::ofstream(file) << "one\ntwo\nthree\n";
  EXPECT_EQ(Read({{"path", file}}).value(), (Json{{"content", "one\ntwo\nthree\n"}}));
  EXPECT_EQ(Read({{"path", file}, {"line", 2}, {"limit", 1}}).value(), (Json{{"content", "two"}}));
  // A null line counts as not given, so the limit applies from the first line.
  EXPECT_EQ(Read({{"path", file}, {"line", nullptr}, {"limit", 2}}).value(), (Json{{"content", "one\ntwo"}}));
  // Numbers far out of range are answered, not trusted.
  auto huge = Read({{"path", file}, {"line", 1e300}, {"limit", UINT64_MAX}});
  ASSERT_FALSE(huge);
  // 1e300 does not fit an integer and is held at 9007199254740992, which is 2 to the power of 53.
  // The file has 4 lines because its final line break opens an empty one.
  EXPECT_EQ(huge.error().text(), "line is out of range (9007199254740992 > 4)");
  // Far below zero both numbers behave like 0 or a small negative: no range, so the whole text.
  EXPECT_EQ(Read({{"path", file}, {"line", -1e300}, {"limit", INT64_MIN}}).value(),
            (Json{{"content", "one\ntwo\nthree\n"}}));
  // Called directly with the largest values, where adding line and limit would overflow. The start
  // is out of range, and the error shows the number unchanged.
  EXPECT_EQ(SelectLines("/f", "a\nb", INT64_MAX, INT64_MAX).error().text(),
            "line is out of range (9223372036854775807 > 2)");
  auto past = Read({{"path", file}, {"line", 9}});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "line is out of range (9 > 4)");

  // The editor's unsaved text comes first.
  open[file] = "edited\ntext";
  EXPECT_EQ(Read({{"path", file}}).value(), (Json{{"content", "edited\ntext"}}));
  EXPECT_EQ(Read({{"path", file}, {"line", 2}}).value(), (Json{{"content", "text"}}));

  // Without a path the params decode to an empty one, which is refused as not absolute. That is
  // why the second message ends after the colon.
  struct Bad {
    Json params;
    std::string want;
  };
  std::string missing = (dir / "missing").string();
  for (const Bad& b :
       {Bad{{{"path", "rel/x"}}, "path must be absolute: rel/x"}, Bad{Json::object(), "path must be absolute: "},
        Bad{{{"path", missing}}, "read " + missing + ": open " + missing + ": no such file or directory"}}) {
    auto r = Read(b.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.want);
  }
}

TEST_F(ReadWriteTest, EveryKindOfFileIsAnsweredAtOnceAndWithinTheBound) {
  testsupport::FileKinds k("quillmar-client-kinds");
  using K = testsupport::FileKinds;
  const std::string notRegular = ": not a regular file";
  std::string ten;
  // Ten lines of kBigLineBytes - 1 characters, joined by line breaks but with none after the last,
  // which is how a limited read returns them.
  for (int i = 0; i < 10; ++i) ten += (i ? "\n" : "") + std::string(K::kBigLineBytes - 1, 'x');
  // 6291456 is 6 * 1024 * 1024 and the bound 5242880 is 5 * 1024 * 1024, so the big file is over
  // the limit by 1 MiB.
  const std::string tooLarge =
      "file is too large to read without a line range: " + k.big + " is 6291456 bytes, max is 5242880 bytes";
  // The start alone is compared where the rest can vary, such as the content of a procfs file, or
  // where an error goes on after the part that matters.
  enum Want { kContent, kContentStart, kErrorStart };
  struct Case {
    const char* name;
    Json params;
    Want kind;
    std::string want;
  };
  // Opening a FIFO without a writer can block, and /dev/zero has no end, so these must be refused
  // by their kind before a read, with or without a range. The big file is refused by its size when
  // no range is given; with a range it is the size of the answer that counts, so ten lines pass
  // and the whole file does not.
  Case cases[] = {
      {"a regular file", {{"path", k.regular}}, kContent, "one\ntwo\nthree\n"},
      {"a regular file, one line", {{"path", k.regular}, {"line", 2}, {"limit", 1}}, kContent, "two"},
      {"an empty file", {{"path", k.empty}}, kContent, ""},
      {"an empty file by range", {{"path", k.empty}, {"line", 1}}, kContent, ""},
      {"a FIFO with no writer", {{"path", k.fifo}}, kErrorStart, "read " + k.fifo + notRegular},
      {"a FIFO with a range", {{"path", k.fifo}, {"line", 1}}, kErrorStart, "read " + k.fifo + notRegular},
      {"a character device", {{"path", K::kDevZero}}, kErrorStart, "read /dev/zero" + notRegular},
      {"a character device with a range",
       {{"path", K::kDevZero}, {"limit", 1}},
       kErrorStart,
       "read /dev/zero" + notRegular},
      // Regular, but 0 bytes to fstat: read to its end all the same.
      {"a procfs file", {{"path", K::kProcStatus}}, kContentStart, "Name:"},
      {"a procfs file, one line", {{"path", K::kProcStatus}, {"limit", 1}}, kContentStart, "Name:"},
      {"a folder", {{"path", k.folder}}, kErrorStart, "read " + k.folder + notRegular},
      {"a missing file",
       {{"path", k.missing}},
       kErrorStart,
       "read " + k.missing + ": open " + k.missing + ": no such file or directory"},
      {"6 MiB without a range", {{"path", k.big}}, kErrorStart, tooLarge},
      {"6 MiB, the first ten lines", {{"path", k.big}, {"line", 1}, {"limit", 10}}, kContent, ten},
      {"6 MiB asked whole by range",
       {{"path", k.big}, {"line", 1}},
       kErrorStart,
       "read_text_file response is too large: " + k.big + " would return 52439"},
  };
  for (const auto& c : cases) {
    auto r = k.Answered(c.name, [&] { return Read(c.params); });
    if (c.kind == kErrorStart) {
      ASSERT_FALSE(r) << c.name;
      // rfind with position 0 tests for a prefix: it gives 0 if the text starts with want and npos
      // otherwise.
      EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto content = (*r)["content"].get<std::string>();
    if (c.kind == kContent) EXPECT_EQ(content, c.want) << c.name;
    else EXPECT_EQ(content.rfind(c.want, 0), 0u) << c.name << ": " << content;
  }

  // The same text open in the editor is judged by its own size, and a FIFO
  // the editor has open is its text.
  open[k.big] = std::string(6 << 20, 'y');
  // The editor's text is 6 << 20 = 6291456 bytes, as large as the file, so the same message is
  // expected.
  auto r = Read({{"path", k.big}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), tooLarge);
  open[k.fifo] = "typed";
  // The editor is asked before the kind of the file is looked at, so the FIFO is not opened here
  // and cannot hold up the read.
  EXPECT_EQ(Read({{"path", k.fifo}}).value()["content"], "typed");
}

TEST_F(ReadWriteTest, WriteCreatesFolders) {
  // Neither "new" nor "deep" exists yet, so the write has to create both levels.
  std::string path = (dir / "new" / "deep" / "f.txt").string();
  auto w = client->HandleRequest(core::Context(), "fs/write_text_file", {{"path", path}, {"content", "hi"}});
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, Json::object());
  std::ifstream f(path);
  std::string got((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, "hi");
  // The new folder must have mode 0755: everything for the owner, reading and entering for the
  // rest.
  EXPECT_EQ(fs::status(dir / "new" / "deep").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  auto rel = client->HandleRequest(core::Context(), "fs/write_text_file", {{"path", "x"}, {"content", "hi"}});
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().text(), "path must be absolute: x");
  // Uses the file just written as if it were a folder. Creating the parent fails, and the error
  // names that parent, not the target; the system's reason after it is not compared.
  std::string under = (dir / "new" / "deep" / "f.txt" / "g").string();
  auto blocked = client->HandleRequest(core::Context(), "fs/write_text_file", {{"path", under}, {"content", "x"}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text().rfind("mkdir " + path + ": ", 0), 0u) << blocked.error().text();
}

TEST(ValidClaudeSDKMessage, Table) {
  // value() fails on text that is not JSON, so a typing error in the table is not mistaken for a
  // refused message.
  auto raw = [](const char* text) { return RawJson::FromText(text).value(); };
  struct Case {
    std::string type, suggestion;
    RawJson value;
    bool want;
  };
  // A suggestion must be more than white space. A goal may be null, but a value that is absent is
  // refused. A goal object needs all four keys, a condition that is not blank and whole iterations
  // from 0 up, so -1 and 1.5 fail, while set_at may be a fraction such as 1.5.
  Case cases[] = {
      {"prompt_suggestion", "next step", {}, true},
      {"prompt_suggestion", "  \n", {}, false},
      {"active_goal", "", raw("null"), true},
      {"active_goal", "", raw(R"({"condition":"tests pass","iterations":0,"set_at":1.5,"tokens_at_start":0})"), true},
      {"active_goal", "", raw(R"({"condition":"c","iterations":-1,"set_at":1,"tokens_at_start":0})"), false},
      {"active_goal", "", raw(R"({"condition":" ","iterations":1,"set_at":1,"tokens_at_start":0})"), false},
      {"active_goal", "", raw(R"({"condition":"c","iterations":1,"set_at":1})"), false},
      {"active_goal", "", raw(R"({"condition":"c","iterations":1.5,"set_at":1,"tokens_at_start":0})"), false},
      {"active_goal", "", raw(R"("text")"), false},
      {"active_goal", "", {}, false},
      {"other", "x", raw("null"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidClaudeSDKMessage(c.type, c.suggestion, "u", "s", c.value), c.want)
        << c.type << " " << c.value.text();
}

TEST(ExtensionMethods, DispatchTable) {
  auto queue = std::make_shared<FakeQueue>();
  std::vector<Json> shown;
  ACPClient::Hooks hooks;
  hooks.queue = queue;
  // Stands in for the connection to the editor: whatever the client would show is collected here,
  // after a check that it uses the one expected method.
  hooks.lspNotify = [&](const core::Context&, const std::string& method, const Json& params) {
    EXPECT_EQ(method, "window/showMessage");
    shown.push_back(params);
  };
  ACPClient client("quillmar", hooks);
  core::Context bg;

  struct Case {
    std::string type;
    int want;
  };
  // "error" becomes 1 and "warning" 2. Everything else becomes 3, including "log" and an empty
  // type, so an unfamiliar type is still shown.
  for (const Case& c : {Case{"error", 1}, Case{"warning", 2}, Case{"info", 3}, Case{"log", 3}, Case{"", 3}}) {
    EXPECT_EQ(client.HandleRequest(bg, "_quillmar/show_message", {{"type", c.type}, {"message", "m"}}).value(), Json());
    EXPECT_EQ(shown.back(), (Json{{"type", c.want}, {"message", "m"}}));
  }
  testsupport::LogCapture logs(core::log::Level::Debug);
  size_t before = shown.size();
  // The number 5 cannot be decoded as a type. The request still succeeds, but nothing is shown and
  // the failure is found only in the log.
  EXPECT_TRUE(client.HandleRequest(bg, "_quillmar/show_message", {{"type", 5}}));
  EXPECT_EQ(shown.size(), before);
  EXPECT_EQ(logs.WithMessage("acpproxy: failed to unmarshal show_message").size(), 1u);

  Json goal = {{"sessionId", "s"}, {"message", {{"type", "active_goal"}, {"value", nullptr}}}};
  // Well formed apart from iterations, where -1 breaks the rule for goals.
  Json badGoal = {{"sessionId", "s"},
                  {"message",
                   {{"type", "active_goal"},
                    {"value", {{"condition", "c"}, {"iterations", -1}, {"set_at", 1}, {"tokens_at_start", 0}}}}}};
  Json noSession = {{"message", {{"type", "prompt_suggestion"}, {"suggestion", "go"}}}};
  // The good and the bad goal both get a null reply, so the agent cannot tell them apart; the
  // queue below holds only the good one.
  EXPECT_EQ(client.HandleRequest(bg, "_claude/sdkMessage", goal).value(), Json());
  EXPECT_EQ(client.HandleRequest(bg, "_claude/sdkMessage", badGoal).value(), Json());
  client.HandleNotification(bg, "_claude/sdkMessage", noSession, 0);
  client.HandleNotification(bg, "_claude/sdkMessage", Json::array(), 0);
  // The bad goal, the message without a session and the array all stay out of the queue, yet this
  // text is logged just once among them.
  EXPECT_EQ(logs.WithMessage("acpproxy: ignored malformed Claude SDK message").size(), 1u);
  client.HandleNotification(bg, "_quillmar/compaction_update", {{"sessionId", "s"}, {"id", "c1"}, {"phase", "start"}},
                            0);
  // The id is a number instead of a string, so decoding fails and nothing is queued.
  client.HandleNotification(bg, "_quillmar/compaction_update", {{"id", 5}}, 0);
  EXPECT_EQ(logs.WithMessage("acpproxy: failed to unmarshal compaction_update").size(), 1u);
  client.HandleNotification(bg, "session/update", {{"sessionId", "s"}, {"update", {{"sessionUpdate", "x"}}}}, 0);
  client.HandleNotification(bg, "_unknown/notice", {{"a", 1}}, 0);  // dropped

  // The goal, the valid compaction update and the session update are the three that pass, in the
  // order they were sent. The ASSERT protects the indexing that follows.
  ASSERT_EQ(queue->items.size(), 3u);
  EXPECT_EQ(queue->items[0].method, "_claude/sdkMessage");
  EXPECT_EQ(queue->items[0].route, QueueRoute::ClaudeSessionEvent);
  EXPECT_EQ(queue->items[0].params, goal);
  // The method is renamed on its way to the queue, from "_quillmar/compaction_update" to the name
  // used here, while the params pass through unchanged.
  EXPECT_EQ(queue->items[1].method, "quillmar/acp/compaction_update");
  EXPECT_EQ(queue->items[1].route, QueueRoute::CompactionUpdate);
  EXPECT_EQ(queue->items[1].params, (Json{{"sessionId", "s"}, {"id", "c1"}, {"phase", "start"}}));
  EXPECT_EQ(queue->items[2].route, QueueRoute::SessionUpdate);

  // A request needs a reply, so an unknown method is answered with an error, whereas the unknown
  // notification above was simply dropped.
  auto unknown = client.HandleRequest(bg, "_vendor/thing", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrMethodNotFound()));
  auto mcp = client.HandleRequest(bg, "mcp/connect", Json::object());
  ASSERT_FALSE(mcp);
  EXPECT_TRUE(mcp.error().Is(ErrMethodNotFound()));
  // Asked twice with the same result: the id is fixed, and no terminal is counted or kept.
  EXPECT_EQ(client.HandleRequest(bg, "terminal/create", Json::object()).value(), (Json{{"terminalId", "term-stub-1"}}));
  EXPECT_EQ(client.HandleRequest(bg, "terminal/create", Json::object()).value(), (Json{{"terminalId", "term-stub-1"}}));

  // Without a store an elicitation cannot wait; a permission is cancelled.
  auto el =
      client.HandleRequest(bg, "_quillmar/elicitation", {{"mode", "form"}, {"message", "m"}, {"elicitationId", "e"}});
  ASSERT_FALSE(el);
  EXPECT_EQ(el.error().text(), "acpproxy: approval store not configured for elicitation");
  // The params are decoded before the store is looked for, so a wrong type gives this error and
  // not the one about the missing store.
  auto badEl = client.HandleRequest(bg, "_quillmar/elicitation", {{"mode", 3}});
  ASSERT_FALSE(badEl);
  EXPECT_EQ(badEl.error().text().rfind("acpproxy: unmarshal elicitation params: ", 0), 0u) << badEl.error().text();
  EXPECT_EQ(client.HandleRequest(bg, "session/request_permission", {{"sessionId", "s"}}).value(),
            (Json{{"outcome", {{"outcome", "cancelled"}}}}));
  // The variant is checked first as well: a mode that is neither form nor url is refused for that
  // reason, though there is no store either.
  auto neither = client.HandleRequest(bg, "elicitation/create", {{"mode", "other"}, {"message", "m"}});
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().text(), "acpproxy: elicitation request without form or url variant");
}

}  // namespace
