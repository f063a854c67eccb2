/*
 * Sends hand-built requests through the central handler, and registers rows in bare method tables,
 * to pin down how a method is registered, checked, described and answered. Handler tests get their
 * handler from Built(), which also sets the environment that decides whether params are checked
 * against their schema, or construct one directly; RunMethod() then gives the outcome without a
 * transport. Table tests add their own rows to a MethodTable and look at the entry, the handler's
 * result or the derived API document. Every test makes its own handler or table, so a registration
 * in one cannot reach another. Most expected texts are compared whole or as a prefix, so a change
 * of wording in an error counts as a change of behaviour.
 */
#include <gtest/gtest.h>

#include <thread>

#include "api/registry.h"
#include "handler/method_table.h"
#include "handler/records.h"
#include "methods/errors.h"

using namespace quillmar;
using namespace quillmar::api;
using namespace quillmar::handler;
using core::Json;

namespace {

// What varies between requests. The flag is separate from the value because params that were not
// sent and params sent as JSON null get different answers; a Call made from a value alone counts
// as sent.
struct Call {
  Json params;
  bool hasParams = true;
};

// Runs one request through the central handler as the transport would.
rpc::Outcome RunMethod(QuillmarHandler& h, const std::string& method, const Call& c) {
  rpc::Request r;
  r.method = method;
  r.hasParams = c.hasParams;
  r.params = c.params;
  // In JSON-RPC a message with an id is a call that expects an answer, while one without is a
  // notification.
  r.id = rpc::RequestID::Number(1);
  return h.Handle(r);
}

// New() takes no environment, so it is set afterwards by publishing a config. All other config
// fields keep their defaults, which leaves the environment as the only difference between two
// handlers built here.
std::shared_ptr<QuillmarHandler> Built(const std::string& env) {
  auto h = New();
  EXPECT_TRUE(h) << (h ? "" : h.error().text());
  auto cfg = std::make_shared<Config>();
  cfg->corvelEnvironment = env;
  (*h)->publishConfig(cfg);
  return *h;
}

}  // namespace

// The environment name must match exactly: "Development" with a capital and the empty name both
// leave validation off. Without validation a missing "ping" and an unknown key "extra" are let
// through as well.
TEST(Registry, HelloValidatesOnlyInTestingAndDevelopment) {
  // One character over the limit of 128 on HelloIn.ping, so the length rule is the only one this
  // value breaks.
  std::string long129(129, 'p');
  struct {
    std::string env;
    Json params;
    bool refused;
  } cases[] = {
      {"testing", {{"ping", long129}}, true},
      {"development", {{"ping", long129}}, true},
      {"production", {{"ping", long129}}, false},
      {"", {{"ping", long129}}, false},
      {"Development", {{"ping", long129}}, false},
      {"development", Json::object(), true},
      {"production", Json::object(), false},
      {"development", {{"ping", "x"}, {"extra", 1}}, true},
      {"production", {{"ping", "x"}, {"extra", 1}}, false},
  };
  for (const auto& c : cases) {
    auto h = Built(c.env);
    auto out = RunMethod(*h, "quillmar/hello", {c.params});
    if (c.refused) {
      EXPECT_FALSE(out.accepted) << c.env << " " << c.params.dump();
      // rfind with position 0 is a prefix test. The schema's own message follows on the next line
      // and differs from case to case.
      EXPECT_EQ(out.err.text().rfind("invalid request params\n", 0), 0u) << out.err.text();
    } else {
      EXPECT_TRUE(out.accepted) << c.env << " " << c.params.dump() << " " << out.err.text();
      // Echoes whatever was sent: the 129 characters come back uncut, and a missing "ping" comes
      // back as an empty string, which is what value() falls back to here.
      EXPECT_EQ(out.result["pong"], c.params.value("ping", ""));
    }
  }
  auto h = Built("development");
  // An array key never accepts null.
  auto nullList = RunMethod(*h, "quillmar/getDiagnosticsresp", {{{"diagnostics", nullptr}}});
  EXPECT_FALSE(nullList.accepted);
  // The part in parentheses is the path of the offending value and the value itself.
  EXPECT_NE(nullList.err.text().find("expected array, but got null (#/diagnostics: null)"), std::string::npos)
      << nullList.err.text();
  // The outermost braces make the Call, the next pair the JSON object and the innermost one its
  // key and value. Dropping a level changes what is sent.
  auto out = RunMethod(*h, "quillmar/hello", {{{"ping", long129}}});
  EXPECT_NE(out.err.text().find("length must be <= 128, but got 129 (#/ping: "), std::string::npos) << out.err.text();
}

// These failures come before the method's own function runs. A missing value is reported as empty
// input, null as a refusal, and a wrong type with the text of Go's JSON decoder, naming the record
// and, for a field, its key and wanted type.
TEST(Registry, ParamsThatAreMissingNullOrOfTheWrongShape) {
  struct {
    const char* name;
    std::string method;
    Call call;
    std::string text;
  } cases[] = {
      {"missing",
       "quillmar/hello",
       {nullptr, false},
       "could not parse input as json: unexpected end of JSON input\ninvalid request params"},
      {"null", "quillmar/hello", {nullptr, true}, "params must be an object, not null\ninvalid request params"},
      {"array",
       "quillmar/hello",
       {Json::array({1}), true},
       "could not decode input as *methods.HelloIn: json: cannot unmarshal array into Go value of type "
       "methods.HelloIn\ninvalid request params"},
      {"wrong field type",
       "quillmar/abort",
       {Json{{"operationId", 5}}, true},
       "could not decode input as *methods.AbortParams: json: cannot unmarshal number into Go struct field "
       "AbortParams.operationId of type string\ninvalid request params"},
  };
  // With no environment the schema check is off, so the wrong types get as far as the decoder. In
  // development the schema would refuse them first, with another text.
  auto h = Built("");
  for (const auto& c : cases) {
    auto out = RunMethod(*h, c.method, c.call);
    // Found but not accepted is how a known method with bad params differs from an unknown method.
    EXPECT_TRUE(out.found) << c.name;
    EXPECT_FALSE(out.accepted) << c.name;
    EXPECT_EQ(out.err.text(), c.text) << c.name;
  }
  // Nothing on this handler was started under the id "op", yet aborting it succeeds with an empty
  // object.
  auto ok = RunMethod(*h, "quillmar/abort", {Json{{"operationId", "op"}}});
  EXPECT_TRUE(ok.accepted);
  EXPECT_EQ(ok.result, Json::object());
}

// An application error or a wire error keeps its own code and message, and the context wrapped
// around it is dropped: "load" does not appear in the first message. A plain error has no code, so
// it becomes -32603, the JSON-RPC internal error, and keeps its context, as in "saving: disk
// full".
TEST(Registry, ErrorsBecomeWireErrors) {
  methods::JSONRPCError withData{
      {1404},
      "conversation not found",
      methods::JSONRPCErrorData{methods::EntityNotFoundData{{"sandbox_definition"}, "c1"}, {}, {}}};
  methods::JSONRPCError noData{{1409}, "conflict here", {}};
  // Data that is present with no member set must give an empty object on the wire, unlike noData
  // above, which gives no data at all.
  methods::JSONRPCError emptyData{{1423}, "bad settings", methods::JSONRPCErrorData{}};
  struct {
    const char* name;
    core::Error err;
    int64_t code;
    std::string message;
    // nullopt means the wire error has no data; an optional holding an empty object means it has
    // data with nothing in it.
    std::optional<Json> data;
  } cases[] = {
      {"application error with data in context", core::Error::Wrap(withData, "load"), 1404, "conversation not found",
       Json{{"entityNotFound", {{"entityType", "sandbox_definition"}, {"entityId", "c1"}}}}},
      {"application error without data", core::Error::Wrap(noData, "x"), 1409, "conflict here", std::nullopt},
      {"data whose members are all absent", emptyData, 1423, "bad settings", Json::object()},
      {"wire error inside context",
       core::Error::Wrap(core::Error::Wire({-32000, "agent said no", Json(7), false}), "ctx"), -32000, "agent said no",
       Json(7)},
      {"plain error", core::Error::Wrap(core::Error::New("disk full"), "saving"), -32603, "saving: disk full",
       std::nullopt},
  };
  for (const auto& c : cases) {
    core::Error w = errorToWire(c.err);
    ASSERT_TRUE(w.wire().has_value()) << c.name;
    EXPECT_EQ(w.wire()->code, c.code) << c.name;
    EXPECT_EQ(w.wire()->message, c.message) << c.name;
    EXPECT_EQ(w.wire()->data, c.data) << c.name;
    EXPECT_TRUE(w.causes().empty()) << "a wire error wraps nothing: " << c.name;
  }
  // No error stays no error, so a success can be passed through the conversion too.
  EXPECT_TRUE(errorToWire(core::Error()).ok());
}

TEST(Registry, DuplicateTypedRegistrationStopsConstruction) {
  // Built by hand instead of through New(), so that the full table is in place and the test can
  // then register into it again.
  QuillmarHandler h;
  ASSERT_TRUE(RegisterMethods(h));
  auto again = registerExtensionMethod<HelloIn, HelloOut>(
      h.table(), "quillmar/hello", {},
      [](const core::Context&, const HelloIn*) -> core::Result<HelloOut> { return HelloOut{}; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "attempting register duplicate method \"quillmar/hello\"");
  // An untyped registration silently replaces.
  EXPECT_TRUE((registerUnserializedExtensionMethodUntyped<core::Json, core::Json>(
      h.table(), "quillmar/hello", {},
      [](const core::Context&, const core::Json*) -> core::Result<core::Json> { return Json("new"); })));
  // The answer "new" can only come from the replacing function. The params lack "ping", which the
  // replaced typed method requires by its schema.
  EXPECT_EQ(RunMethod(h, "quillmar/hello", {Json::object()}).result, "new");
}

// The document is derived when first read, from every row registered by
// then: the same text as reading it after each registration, one build
// shared by readers that race for it, and a row added after a read is in
// the next one.
TEST(Registry, TheDocumentIsDerivedOnFirstReadFromEveryRow) {
  // Takes a pointer to any record type, so one body can serve rows with different params.
  auto fn = [](const core::Context&, const auto*) -> core::Result<Json> { return Json::object(); };
  using Register = std::function<core::Status(MethodTable&)>;
  std::vector<Register> rows = {
      [&](MethodTable& t) { return registerExtensionMethod<HelloIn, Json>(t, "t/hello", {.description = "d"}, fn); },
      [&](MethodTable& t) { return registerLSPMethod<AbortParams, Json>(t, "t/abort", {}, fn); },
      [&](MethodTable& t) { return registerExtensionMethodUntyped<Json, Json>(t, "t/untyped", {}, fn); },
      [](MethodTable& t) { return t.Publish<RuntimeFilesOutput>("t/files", "sent"); },
      [&](MethodTable& t) { return registerExtensionMethod<GetUserConfigParams, Json>(t, "t/config", {}, fn); },
  };
  // The same rows go into both tables. The first is read after each row and so derives its
  // document again and again, the second is read only once all rows are in.
  MethodTable eager, lazy;
  for (const auto& add : rows) {
    ASSERT_TRUE(add(eager));
    (void)eager.openAPI().Document();
    ASSERT_TRUE(add(lazy));
  }
  // Hello, abort, files and config make four. "t/untyped" is a row but has no operation, and the
  // message added by Publish() counts as one.
  EXPECT_EQ(lazy.openAPI().OperationCount(), 4u);
  EXPECT_EQ(lazy.openAPI().Document().dump(2), eager.openAPI().Document().dump(2));
  EXPECT_TRUE(lazy.openAPI().err().ok());

  // Readers racing for the first build all get the one document.
  MethodTable raced;
  for (const auto& add : rows) ASSERT_TRUE(add(raced));
  std::vector<const Json*> seen(8);
  std::vector<std::thread> readers;
  // Each thread writes only its own element and the vector does not grow meanwhile, so no lock is
  // needed; the joins below make the results visible to this thread.
  for (size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([&, i] { seen[i] = raced.openAPI().RequestSchema("t/hello"); });
  for (auto& r : readers) r.join();
  // Compares addresses, not texts: two builds with equal content would still fail here.
  for (const Json* s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ((*seen[0])["$ref"], "#/components/schemas/HelloIn");
  EXPECT_EQ(raced.openAPI().RequestSchema("t/untyped"), nullptr);

  // A row added after a read is described by the next read.
  ASSERT_TRUE((registerExtensionMethod<AbortOutput, Json>(raced, "t/late", {}, fn)));
  // The path shows that the new row is described, and the AbortOutput component that its schema
  // was added too, as no earlier row is registered with that record.
  EXPECT_TRUE(raced.openAPI().Document()["paths"].contains("/t/late"));
  EXPECT_TRUE(raced.openAPI().Components().contains("AbortOutput"));
}

// Messages the server sends to the client are in the table for the sake of the document. A client
// that calls one gets a wire error saying so, not an answer that the method is unknown.
TEST(Registry, ClientSideMessagesAreDocumentedAndRefused) {
  auto h = Built("");
  const Json doc = h->openAPI().Document();
  int clientSide = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    const Json& op = item["post"];
    // A summary is what marks an operation as client side; methods the helper serves have none.
    if (op.contains("summary")) {
      ++clientSide;
      EXPECT_EQ(op["summary"], path.substr(1) + " (client side)");
      EXPECT_TRUE(op.contains("description"));
    }
  }
  EXPECT_EQ(clientSide, 13);
  EXPECT_TRUE(doc["paths"].contains("/quillmar/acp/elicitation/createresp"));
  auto out = RunMethod(*h, "quillmar/mcpServers/didChange", {Json::object()});
  ASSERT_TRUE(out.err.wire().has_value());
  EXPECT_EQ(out.err.wire()->code, -32603);
  EXPECT_EQ(out.err.wire()->message, "invalid - client called a server -> client method or notification");
  EXPECT_FALSE(h->IsConcurrentMethod("quillmar/mcpServers/didChange"));
  EXPECT_TRUE(h->IsConcurrentMethod("quillmar/hello"));
}

TEST(Registry, TheDocumentDescribesEveryTypedMethod) {
  auto h = Built("");
  Json doc = h->openAPI().Document();
  EXPECT_EQ(doc["openapi"], "3.1.0");
  // Compared as a whole object, so an added member fails as well as a changed one.
  EXPECT_EQ(doc["info"], Json::parse(R"({"title":"quillmar helper","version":"0.1.0"})"));
  const Json& hello = doc["paths"]["/quillmar/hello"]["post"];
  EXPECT_EQ(hello["operationId"], "quillmar/hello");
  EXPECT_EQ(hello["description"], "simple ping/pong endpoint for verification");
  EXPECT_FALSE(hello.contains("summary"));
  EXPECT_EQ(hello["requestBody"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/HelloIn");
  const Json& helloIn = doc["components"]["schemas"]["HelloIn"];
  EXPECT_EQ(helloIn["required"], Json::array({"ping"}));
  EXPECT_EQ(helloIn["properties"]["ping"], Json::parse(R"({"type":"string","maxLength":128})"));
  // This is what makes an unknown key such as "extra" a refusal wherever validation is on.
  EXPECT_EQ(helloIn["additionalProperties"], false);
  // The 3.0 form has no type lists.
  Json d30 = h->openAPI().Document30();
  // OpenAPI 3.1 can say "string or null" with a list of types. Version 3.0 has no such list and
  // uses a "nullable" flag beside a single type.
  EXPECT_EQ(d30["openapi"], "3.0.3");
  EXPECT_EQ(d30["components"]["schemas"]["SearchSymbolDefinitionsParams"]["properties"]["type"],
            Json::parse(R"({"type":"string","nullable":true})"));
  // A schema fetched by itself has no document around it, so its references point to other schema
  // files instead of "#/components/schemas/".
  auto one = h->openAPI().SchemaByName("SearchSymbolDefinitionsOutput");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["properties"]["defs"]["items"]["$ref"], "/schemas/SymbolDefinition.json");
}

// Absent means the function is called with a null pointer, refused means it is not called at all.
// The order of the two lines in the expected text tells who refused: the option puts its reason
// first, the schema puts "invalid request params" first.
TEST(Registry, NullParamsAreAbsentOrRefusedAsTheEntrySays) {
  struct {
    const char* name;
    Options options;
    // What the table's validation callback returns. It has an effect only on entries with validate
    // set: "untyped, absent" runs with it on and null still reaches the function.
    bool validating;
    bool called;
    std::string text;
  } cases[] = {
      {"typed, absent", {}, false, true, ""},
      {"typed, refused",
       {.nullParams = NullParams::Refused},
       false,
       false,
       "params must be an object, not null\ninvalid request params"},
      {"untyped, absent", {.validate = false}, true, true, ""},
      {"untyped, refused",
       {.validate = false, .nullParams = NullParams::Refused},
       true,
       false,
       "params must be an object, not null\ninvalid request params"},
      // With validation on, the schema refuses null before the option is asked.
      {"typed, refused, validating",
       {.nullParams = NullParams::Refused},
       true,
       false,
       "invalid request params\nexpected object, but got null"},
  };
  for (const auto& c : cases) {
    MethodTable t;
    // A bare table has no config to ask, so the case itself says whether schemas are checked.
    t.SetValidation([&c] { return c.validating; });
    bool called = false, sawNull = false;
    // Add() is used directly because the register wrappers would overwrite the validate option the
    // case sets.
    ASSERT_TRUE((t.Add<HelloIn, HelloOut>("t/m", c.options, [&](const core::Context&, const HelloIn* in) {
      called = true;
      sawNull = in == nullptr;
      return core::Result<HelloOut>(HelloOut{"p"});
    })));
    // A default-constructed Json is JSON null. Its address is passed below, so the params are
    // present with the value null.
    const Json null;
    MethodResult r = t.Find("t/m")->handler(core::Context(), &null);
    EXPECT_EQ(called, c.called) << c.name;
    if (c.called) {
      EXPECT_TRUE(sawNull) << c.name;
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.text();
    } else {
      EXPECT_TRUE(r.err.Is(ErrInvalidRequestParams())) << c.name;
      // Only the start is compared, since the schema's message may go on after the expected text.
      EXPECT_EQ(r.err.text().substr(0, c.text.size()), c.text) << c.name;
    }
  }
}

// The flags a wrapper stands for override the caller's, while description, null handling and quiet
// logging pass through. With registerLSPMethod the caller asks for concurrent, no deadline and no
// validation, and gets false, false and true.
TEST(Registry, EachWrapperGivesItsFlagsAndKeepsTheCallersOptions) {
  using Fn = TypedHandler<Json, Json>;
  using Wrapper = core::Status (*)(MethodTable&, const std::string&, Options, Fn&&);
  struct {
    const char* name;
    Wrapper wrap;
    bool concurrent, noDeadline, validate;
  } cases[] = {
      {"registerLSPMethod", registerLSPMethod<Json, Json, Fn>, false, false, true},
      {"registerExtensionMethod", registerExtensionMethod<Json, Json, Fn>, true, false, true},
      {"registerExtensionMethodNoDeadline", registerExtensionMethodNoDeadline<Json, Json, Fn>, true, true, true},
      {"registerExtensionMethodUntyped", registerExtensionMethodUntyped<Json, Json, Fn>, false, false, false},
      {"registerUnserializedExtensionMethodUntyped", registerUnserializedExtensionMethodUntyped<Json, Json, Fn>, true,
       false, false},
      {"registerUnserializedExtensionMethodUntypedNoDeadline",
       registerUnserializedExtensionMethodUntypedNoDeadline<Json, Json, Fn>, true, true, false},
  };
  for (const auto& c : cases) {
    MethodTable t;
    // The caller asks for the opposite flags: the wrapper's kind wins.
    Options asked{.description = "d",
                  .concurrent = !c.concurrent,
                  .noDeadline = !c.noDeadline,
                  .validate = !c.validate,
                  .nullParams = NullParams::Refused,
                  .quietLog = true};
    ASSERT_TRUE(c.wrap(t, "t/m", asked, [](const core::Context&, const Json*) -> core::Result<Json> {
      return Json(1);
    })) << c.name;
    const auto* e = t.Find("t/m");
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->options.concurrent, c.concurrent) << c.name;
    EXPECT_EQ(e->options.noDeadline, c.noDeadline) << c.name;
    EXPECT_EQ(e->options.validate, c.validate) << c.name;
    EXPECT_EQ(e->options.nullParams, NullParams::Refused) << c.name;
    EXPECT_TRUE(e->options.quietLog) << c.name;
    // The validate flag also decides whether a row is described, so the count follows from it.
    EXPECT_EQ(t.openAPI().OperationCount(), c.validate ? 1u : 0u) << c.name << ": only typed methods are described";
  }
}

// Hostile params of the lifecycle router: a params failure with the
// decoder's text, never a fault, and no C++ internals in the text.
TEST(Registry, RouterParamsOfTheWrongTypeAreParamsFailures) {
  struct {
    const char* name;
    std::string method;
    Json params;
    std::string text;
  } cases[] = {
      {"logTrace message a number",
       "$/logTrace",
       {{"message", 5}},
       "json: cannot unmarshal number into Go struct field LogTraceParams.message of type string"},
      {"logTrace verbose an object",
       "$/logTrace",
       {{"message", "m"}, {"verbose", Json::object()}},
       "json: cannot unmarshal object into Go struct field LogTraceParams.verbose of type string"},
      {"initialize params a list", "initialize", Json::array({1}),
       "json: cannot unmarshal array into Go value of type handler.InitializeParams"},
  };
  for (const auto& c : cases) {
    // A new handler for each case, because the router's lifecycle state and the error reporter
    // belong to it.
    QuillmarHandler h;
    std::vector<std::string> reported;
    h.SetErrorReporter([&](const std::string&, const std::string& op, const core::Error&) { reported.push_back(op); });
    // Marks the handshake as done so that "$/logTrace" gets as far as its params. "initialize" is
    // itself the first message of the handshake and must arrive before that.
    if (c.method != "initialize") h.router().SetInitialized();
    auto out = RunMethod(h, c.method, {c.params});
    EXPECT_TRUE(out.found) << c.name;
    EXPECT_FALSE(out.accepted) << c.name;
    EXPECT_EQ(out.err.text(), c.text) << c.name;
    // A stack would mean the failure was caught as a crash and not returned as an ordinary error.
    EXPECT_FALSE(out.err.HasStack()) << c.name;
    // Exactly one report per request, under this operation name; a second report of the same
    // failure would fail here.
    EXPECT_EQ(reported, std::vector<std::string>{"rpc_error"}) << c.name;
  }
}
