// The method table and the API description compared with fixtures recorded
// from a known-good build: every name in registration order with its flags
// and description, and the exact text "/openapi.json" serves. A change that
// reorders, drops, renames or re-flags a method, or alters a schema, shows
// here as a difference. Set QUILLMAR_UPDATE_FIXTURES=1 to rewrite the
// fixtures after an intended change.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "handler/method_table.h"
#include "support/handler_call.h"

using namespace quillmar;
using namespace std::chrono_literals;
using core::Json;

namespace {

// QUILLMAR_TEST_DATA_DIR is tests/unit of the source tree (set by the build).
std::string FixturePath(const std::string& name) {
  return std::string(QUILLMAR_TEST_DATA_DIR) + "/handler/testdata/" + name;
}

std::string ReadFixture(const std::string& name) {
  std::ifstream f(FixturePath(name));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Compares text with a fixture, or rewrites the fixture when asked to.
void ExpectFixture(const std::string& name, const std::string& text) {
  const char* update = std::getenv("QUILLMAR_UPDATE_FIXTURES");
  if (update && std::string(update) == "1") {
    std::ofstream(FixturePath(name)) << text;
    return;
  }
  std::string want = ReadFixture(name);
  ASSERT_FALSE(want.empty()) << "missing fixture " << FixturePath(name);
  if (want == text) return;
  // Point at the first differing line rather than dumping both texts.
  std::istringstream a(want), b(text);
  std::string la, lb;
  for (int line = 1;; ++line) {
    bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
    if (ea || eb || la != lb) {
      ADD_FAILURE() << name << " differs at line " << line << ":\n  fixture: " << (ea ? "<end>" : la)
                    << "\n  now:     " << (eb ? "<end>" : lb);
      return;
    }
  }
}

}  // namespace

TEST(MethodTableFixture, NamesFlagsAndDescriptionsInRegistrationOrder) {
  auto built = handler::New();
  ASSERT_TRUE(built) << built.error().text();
  auto& h = **built;
  std::string text;
  for (const auto& e : h.table().Entries()) {
    // Whether JSON null params are refused is also seen from the outside:
    // the answer names the refusal, and it must agree with the option.
    auto out = testsupport::CallAsApp(h, e.name, nullptr);
    bool refusesNull = out.err && out.err.text().rfind("params must be an object, not null", 0) == 0;
    EXPECT_EQ(refusesNull, e.options.nullParams == api::NullParams::Refused) << e.name;
    EXPECT_EQ(h.IsConcurrentMethod(e.name), e.options.concurrent) << e.name;
    Json row = Json::object();
    row["method"] = e.name;
    row["concurrent"] = e.options.concurrent;
    row["noDeadline"] = e.options.noDeadline;
    row["typed"] = e.options.validate;
    row["nullParams"] = refusesNull ? "refused" : "absent record";
    row["quietLog"] = e.options.quietLog;
    row["clientSide"] = e.clientSide;
    row["description"] = e.options.description;
    text += row.dump() + "\n";
  }
  ExpectFixture("method_table.jsonl", text);
}

TEST(MethodTableFixture, TheServedDocument) {
  auto built = handler::New();
  ASSERT_TRUE(built) << built.error().text();
  // What the documentation server sends for "/openapi.json"; no two
  // records of the table share a schema name.
  ExpectFixture("openapi.json", (*built)->openAPI().Document().dump(2));
  EXPECT_TRUE((*built)->openAPI().err().ok()) << (*built)->openAPI().err().text();
}

namespace {

// One row of the table as the dispatcher sees it.
struct Row {
  std::string name;
  bool clientSide, typed, concurrent, noDeadline;
};

std::vector<Row> TableRows(const api::MethodTable& t) {
  std::vector<Row> rows;
  for (const auto& e : t.Entries()) {
    rows.push_back({e.name, e.clientSide, e.options.validate, e.options.concurrent, e.options.noDeadline});
  }
  return rows;
}

}  // namespace

TEST(MethodTableFixture, CountsKindsAndPlaces) {
  auto built = handler::New();
  ASSERT_TRUE(built) << built.error().text();
  std::vector<Row> rows = TableRows((*built)->table());
  ASSERT_EQ(rows.size(), 152u);

  size_t served = 0, concurrent = 0, noDeadline = 0;
  // Served rows by wrapper: typed, concurrent, no deadline.
  std::map<std::tuple<bool, bool, bool>, size_t> kinds;
  for (const Row& r : rows) {
    concurrent += r.concurrent;
    noDeadline += r.noDeadline;
    EXPECT_TRUE(!r.noDeadline || r.concurrent) << r.name << ": no deadline but serialized";
    if (r.clientSide) {
      EXPECT_TRUE(r.typed && !r.concurrent && !r.noDeadline) << r.name;
      continue;
    }
    ++served;
    ++kinds[{r.typed, r.concurrent, r.noDeadline}];
  }
  EXPECT_EQ(served, 139u);
  EXPECT_EQ(concurrent, 129u);
  EXPECT_EQ(noDeadline, 12u);
  using K = std::tuple<bool, bool, bool>;
  EXPECT_EQ(kinds[K(true, false, false)], 9u) << "registerLSPMethod";
  EXPECT_EQ(kinds[K(true, true, false)], 111u) << "registerExtensionMethod";
  EXPECT_EQ(kinds[K(true, true, true)], 3u) << "registerExtensionMethodNoDeadline";
  EXPECT_EQ(kinds[K(false, false, false)], 1u) << "registerExtensionMethodUntyped";
  EXPECT_EQ(kinds[K(false, true, false)], 6u) << "registerUnserializedExtensionMethodUntyped";
  EXPECT_EQ(kinds[K(false, true, true)], 9u) << "registerUnserializedExtensionMethodUntypedNoDeadline";

  // Rows are numbered from 1 in registration order; the client-side
  // messages sit at their numbers, and each group starts where it should.
  const std::vector<std::pair<size_t, std::string>> placed = {
      {1, "textDocument/didOpen"},
      {10, "quillmar/runtimeFiles"},
      {59, "quillmar/acpNav/list"},
      {94, "quillmar/acpNav/didChange"},
      {95, "quillmar/localInference/didChange"},
      {96, "quillmar/searchSymbolDefinitions"},
      {97, "quillmar/searchSymbolDefinitionsresp"},
      {98, "quillmar/getDiagnostics"},
      {99, "quillmar/getDiagnosticsresp"},
      {100, "quillmar/mcpOAuthURL"},
      {101, "quillmar/acp/initialize"},
      {108, "quillmar/acp/session/list"},
      {123, "quillmar/acp/elicitation/create"},
      {124, "quillmar/acp/elicitation/createresp"},
      {125, "quillmar/acp/approvals/respond"},
      {127, "quillmar/acp/approvals/didChange"},
      {128, "quillmar/acp/compaction_update"},
      {129, "quillmar/acp/turn_ended"},
      {130, "quillmar/mcpServers/didChange"},
      {131, "quillmar/remote/resume"},
      {139, "quillmar/remoteTerminal/create"},
      {147, "quillmar/voiceInput/getState"},
      {152, "quillmar/voiceInput/transcribe"},
  };
  std::set<size_t> clientSideAt;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].clientSide) clientSideAt.insert(i + 1);
  EXPECT_EQ(clientSideAt, (std::set<size_t>{94, 95, 96, 97, 98, 99, 100, 123, 124, 127, 128, 129, 130}));
  for (const auto& [number, name] : placed) EXPECT_EQ(rows[number - 1].name, name) << "row " << number;
}

namespace {
// Exposes the dispatcher's choice of request context.
struct ContextProbe : handler::QuillmarHandler {
  using QuillmarHandler::newRequestContext;
};
}  // namespace

// The time limit each kind of message gets from the registered table: a
// prompt turn (and the other no-deadline rows) is never cut off by the
// helper, other concurrent rows get 30 seconds, serialized ones 5.
TEST(MethodTableFixture, RequestTimeLimitsOfTheRegisteredRows) {
  ContextProbe h;
  ASSERT_TRUE(handler::RegisterMethods(h));
  const std::optional<std::chrono::seconds> none;
  const std::vector<std::pair<std::string, std::optional<std::chrono::seconds>>> cases = {
      {"quillmar/acp/session/prompt", none},
      {"quillmar/acp/_session/steering", none},
      {"quillmar/acp/_quillmar/mcp/authenticate", none},
      {"quillmar/remoteAccess/enable", none},
      {"quillmar/voiceInput/transcribe", none},
      {"quillmar/acp/session/cancel", 30s},
      {"quillmar/acp/session/delete", 30s},
      {"quillmar/hello", 30s},
      {"quillmar/acp/session/list", 5s},
      {"textDocument/didChange", 5s},
      {"workspace/willDeleteFiles", 5s},
      {"quillmar/acpNav/didChange", 5s},  // client-side
      {"initialize", 5s},                 // the lifecycle router's
  };
  for (const auto& [method, limit] : cases) {
    auto [ctx, cancel] = h.newRequestContext(method);
    auto deadline = ctx.Deadline();
    EXPECT_EQ(deadline.has_value(), limit.has_value()) << method;
    if (deadline && limit) {
      auto left = *deadline - core::Clock::now();
      EXPECT_GT(left, *limit - 1s) << method;
      EXPECT_LE(left, *limit) << method;
    }
    cancel();
  }
}
