/*
 * Pins down the texts and JSON forms that the methods layer exchanges: error codes and their
 * schemas, application errors found through wrapping, client origins, and agent-server parameters.
 * Most checks compare whole strings or dumps, so a change in wording or key order shows up as a
 * failure. The parameter test uses a small local request type to exercise the ACPParams template.
 */
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/record_impl.h"
#include "methods/acp_params.h"
#include "methods/errors.h"
#include "methods/origin.h"

using namespace quillmar;
using namespace quillmar::methods;
using core::Json;

// Validity is membership, not a range: 1501 lies between the valid 1500 and 1502 but is refused,
// and its text falls back to the number in parentheses.
TEST(Methods, ErrorCodesAndTheirTexts) {
  struct {
    int64_t code;
    std::string text;
    bool valid;
  } cases[] = {
      {1404, "entity_not_found", true},         {1409, "conflict", true},
      {1422, "entity_invalid", true},           {1423, "user_config_invalid", true},
      {1500, "internal_error", true},           {1502, "agent_install_failed", true},
      {1501, "QuillmarErrorCode(1501)", false}, {-32011, "QuillmarErrorCode(-32011)", false},
  };
  for (const auto& c : cases) {
    QuillmarErrorCode code{c.code};
    EXPECT_EQ(code.String(), c.text);
    EXPECT_EQ(code.IsValid(), c.valid);
  }
}

// Matching is case-sensitive. The error quotes the input in its text and still matches the shared
// sentinel through Is.
TEST(Methods, EntityTypesParseExactly) {
  EXPECT_TRUE(ParseErrorEntityType("sandbox_definition"));
  for (std::string bad : {"Sandbox_definition", "SANDBOX_DEFINITION", ""}) {
    auto r = ParseErrorEntityType(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), bad + " is not a valid ErrorEntityType");
    EXPECT_TRUE(r.error().Is(ErrInvalidErrorEntityType()));
  }
}

// The two arrays pair up by position and are sorted by name, not by number: 1502 comes first
// because AgentInstallFailed sorts before Conflict.
TEST(Methods, EnumSchemasListValuesByConvertedName) {
  EXPECT_EQ(QuillmarErrorCode::Schema(),
            Json::parse(R"({"enum":[1502,1409,1422,1404,1500,1423],)"
                        R"("x-enumNames":["AgentInstallFailed","Conflict","EntityInvalid",)"
                        R"("EntityNotFound","InternalError","UserConfigInvalid"],)"
                        R"("type":"integer","format":"int64"})"));
  EXPECT_EQ(ErrorEntityType::Schema(),
            Json::parse(R"({"enum":["sandbox_definition"],"x-enumNames":["SandboxDefinition"],"type":"string"})"));
  // Underscores, dashes, dots and spaces split words and vanish, while + and $ stay and the next
  // letter is capitalized. In "HTTPServer" the last capital of the run begins the next word,
  // giving Http and Server; in "myURL2go" the digit also splits, giving My, Url, 2, Go.
  struct {
    const char* in;
    const char* want;
  } names[] = {{"entity_not_found", "EntityNotFound"},
               {"HTTPServer", "HttpServer"},
               {"myURL2go", "MyUrl2Go"},
               {"already Camel", "AlreadyCamel"},
               {"__x--y..z  ", "XYZ"},
               {"a+b", "A+B"},
               {"c++_17$x", "C++17$X"},
               {"v2beta", "V2Beta"},
               {"café_bar", "CaféBar"},
               {"", ""}};
  for (const auto& n : names) EXPECT_EQ(EnumName(n.in), n.want) << n.in;
}

TEST(Methods, ApplicationErrorsMatchByCodeThroughWrapping) {
  JSONRPCError nf{
      {1404}, "conversation not found", JSONRPCErrorData{EntityNotFoundData{{"sandbox_definition"}, "id-1"}, {}, {}}};
  // The prefix changes only the text of the wrapper; the error found inside keeps its own message
  // and data.
  core::Error wrapped = core::Error::Wrap(nf, "acpnav");
  EXPECT_EQ(wrapped.text(), "acpnav: conversation not found");
  EXPECT_TRUE(IsErrorCode(wrapped, 1404));
  EXPECT_FALSE(IsErrorCode(wrapped, 1409));
  auto found = FindApplicationError(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->message, "conversation not found");
  // The two empty members of the data leave no keys in the JSON.
  EXPECT_EQ(found->data->dump(), R"({"entityNotFound":{"entityType":"sandbox_definition","entityId":"id-1"}})");
}

// The device is what stands between "remote:" and the first slash, or the end if there is none, so
// "remote:a/b/c" gives "a". The prefix is case-sensitive.
TEST(Methods, ClientOrigins) {
  struct {
    std::string origin, device;
  } cases[] = {
      {"remote:dev1/0b9c", "dev1"}, {"remote:dev1", "dev1"}, {"remote:", ""},
      {"remote:a/b/c", "a"},        {"primary", ""},         {"Remote:dev1/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientOriginDevice(c.origin), c.device) << c.origin;
  EXPECT_EQ(ClientOriginFromContext(core::Context()), "primary");
  // An empty origin stored in the context reads the same as none at all.
  EXPECT_EQ(ClientOriginFromContext(WithClientOrigin(core::Context(), "")), "primary");
  EXPECT_EQ(ClientOriginFromContext(WithClientOrigin(core::Context(), "remote:d/1")), "remote:d/1");
}

namespace {
struct PromptRequest {
  std::string sessionId;
  std::vector<Json> prompt;
  static auto Fields() {
    return std::make_tuple(core::Field("sessionId", &PromptRequest::sessionId),
                           core::Field("prompt", &PromptRequest::prompt));
  }
};
}  // namespace

// The selector and the request share one flat object: each takes its own keys on reading, and
// writing merges them with agentServer first.
TEST(Methods, AgentServerParamsReadOneObjectTwice) {
  ACPParams<PromptRequest> p;
  ASSERT_TRUE(
      core::FromJson(Json::parse(R"({"agentServer":"claude","sessionId":"s1","prompt":[{"type":"text"}]})"), p));
  EXPECT_EQ(p.selector.agentServer, "claude");
  EXPECT_EQ(p.request.sessionId, "s1");
  EXPECT_EQ(core::ToJson(p).dump(), R"({"agentServer":"claude","sessionId":"s1","prompt":[{"type":"text"}]})");

  ACPParams<PromptRequest> none;
  ASSERT_TRUE(core::FromJson(Json::parse(R"({"sessionId":"s2"})"), none));
  EXPECT_EQ(none.selector.agentServer, "");

  // A number where a string is expected fails the selector, which is read first, so sessionId must
  // still be empty.
  ACPParams<PromptRequest> bad;
  auto s = core::FromJson(Json::parse(R"({"agentServer":5,"sessionId":"s3"})"), bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(bad.request.sessionId, "") << "the request is not read after the selector fails";

  // With true as the second argument, the selector is left out of the output even though it is
  // set. The unset prompt is still written, as an empty array.
  ACPParams<PromptRequest, true> bare;
  bare.selector.agentServer = "claude";
  bare.request.sessionId = "s4";
  EXPECT_EQ(core::ToJson(bare).dump(), R"({"sessionId":"s4","prompt":[]})");
}
