// The app's params of the session methods as the dispatcher decodes them:
// the texts the proxy reads must be texts (or absent, or null), else the
// request is refused as invalid params before any agent is asked.
#include <gtest/gtest.h>

#include "handler/method_table.h"
#include "support/handler_call.h"

using namespace quillmar;
using core::Json;

namespace {

// params with an agent server nobody configured: a request that gets past
// decoding fails on the name and never reaches an agent.
Json With(Json params) {
  params["agentServer"] = "nope";
  return params;
}

}  // namespace

TEST(SessionParams, AMistypedTextIsInvalidParamsWithTheDecodersText) {
  auto built = handler::New();
  ASSERT_TRUE(built) << built.error().text();
  auto& h = **built;
  struct {
    const char* method;
    Json params;
    std::string cause;  // after "json: cannot unmarshal "
  } cases[] = {
      {"session/prompt", {{"sessionId", 5}}, "number into Go struct field PromptRequest.sessionId of type string"},
      {"session/prompt", {{"sessionId", {"s"}}}, "array into Go struct field PromptRequest.sessionId of type string"},
      {"_session/steering", {{"sessionId", 5}}, "number into Go struct field ACPSteerRequest.sessionId of type string"},
      {"session/cancel",
       {{"sessionId", true}},
       "bool into Go struct field CancelNotification.sessionId of type string"},
      {"session/set_mode",
       {{"sessionId", Json::object()}},
       "object into Go struct field SetSessionModeRequest.sessionId of type string"},
      {"session/set_mode",
       {{"sessionId", "s"}, {"modeId", 3}},
       "number into Go struct field SetSessionModeRequest.modeId of type string"},
      {"session/set_config_option",
       {{"sessionId", 5}, {"configId", "model"}, {"value", "m"}},
       "number into Go struct field SetSessionConfigOptionRequest.sessionId of type string"},
      {"session/new", {{"cwd", 5}}, "number into Go struct field NewSessionRequest.cwd of type string"},
      {"session/load",
       {{"sessionId", 5}, {"cwd", "/w"}},
       "number into Go struct field LoadSessionRequest.sessionId of type string"},
      {"session/load",
       {{"sessionId", "s"}, {"cwd", false}},
       "bool into Go struct field LoadSessionRequest.cwd of type string"},
      {"session/resume",
       {{"sessionId", {1}}},
       "array into Go struct field ResumeSessionRequest.sessionId of type string"},
      {"session/list", {{"cwd", 5}}, "number into Go struct field ListSessionsRequest.cwd of type string"},
      {"session/list", {{"cursor", 5}}, "number into Go struct field ListSessionsRequest.cursor of type string"},
      {"_codex/session/goal_control",
       {{"sessionId", 5}, {"action", "pause"}},
       "number into Go struct field ACPCodexGoalControlRequest.sessionId of type string"},
  };
  for (const auto& c : cases) {
    std::string method = std::string("quillmar/acp/") + c.method;
    SCOPED_TRACE(method + " " + c.params.dump());
    auto out = testsupport::CallAsApp(h, method, With(c.params));
    ASSERT_TRUE(out.found);
    EXPECT_FALSE(out.accepted) << out.err.text();
    EXPECT_EQ(out.err.text(), "could not decode input as map[string]interface {}: json: cannot unmarshal " + c.cause +
                                  "\ninvalid request params");
  }
}

// Absent and JSON null are absent, as the decoder takes them, and texts
// pass: the request is decoded and fails only on the unknown agent server.
TEST(SessionParams, AbsentNullAndTextsAreAccepted) {
  auto built = handler::New();
  ASSERT_TRUE(built) << built.error().text();
  auto& h = **built;
  const char* methods[] = {
      "session/prompt", "_session/steering", "session/cancel", "session/set_mode", "session/set_config_option",
      "session/new",    "session/load",      "session/resume", "session/list",     "_codex/session/goal_control"};
  const Json shapes[] = {
      Json::object(),
      {{"sessionId", nullptr},
       {"cwd", nullptr},
       {"cursor", nullptr},
       {"modeId", nullptr},
       {"configId", nullptr},
       {"action", nullptr}},
      {{"sessionId", "s"},
       {"cwd", "/w"},
       {"cursor", "c"},
       {"modeId", "m"},
       {"configId", "c"},
       {"action", "pause"},
       {"value", "v"}},
  };
  for (const char* m : methods) {
    for (const Json& params : shapes) {
      SCOPED_TRACE(std::string(m) + " " + params.dump());
      auto out = testsupport::CallAsApp(h, std::string("quillmar/acp/") + m, With(params));
      EXPECT_TRUE(out.accepted) << out.err.text();
    }
  }
}
