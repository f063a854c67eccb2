// The method table and the API description compared with fixtures recorded
// from a known-good build: every name in registration order with its flags
// and description, and the exact text "/openapi.json" serves. A change that
// reorders, drops, renames or re-flags a method, or alters a schema, shows
// here as a difference. Set QUILLMAR_UPDATE_FIXTURES=1 to rewrite the
// fixtures after an intended change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "handler/method_table.h"

using namespace quillmar;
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

// Calls a method as the app would, with the given params.
rpc::Outcome Call(handler::QuillmarHandler& h, const std::string& method, const Json& params) {
  rpc::Request r;
  r.method = method;
  r.hasParams = true;
  r.params = params;
  r.id = rpc::RequestID::Number(1);
  return h.Handle(r);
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
    auto out = Call(h, e.name, nullptr);
    bool refusesNull = out.err && out.err.text().rfind("params must be an object, not null", 0) == 0;
    EXPECT_EQ(refusesNull, e.options.nullParams == handler::NullParams::Refused) << e.name;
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
  // What the documentation server sends for "/openapi.json".
  ExpectFixture("openapi.json", (*built)->openAPI().Document().dump(2));
}
