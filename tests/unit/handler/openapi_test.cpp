// The API description: one operation per typed method and per documented
// client-side message, with the table's texts, and its YAML form, which
// must read back as the JSON form while staying plain where YAML allows.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <functional>
#include <map>
#include <set>

#include "api/openapi.h"
#include "handler/method_table.h"

using namespace quillmar;
using namespace quillmar::api;
using namespace quillmar::handler;
using core::Json;

namespace {

std::shared_ptr<QuillmarHandler> Built() {
  auto h = New();
  EXPECT_TRUE(h) << (h ? "" : h.error().text());
  return h ? *h : nullptr;
}

// What a YAML 1.2 reader makes of a plain scalar; quoted scalars are texts.
Json ResolvePlain(const std::string& s) {
  static const RE2 kInt("[-+]?[0-9]+"), kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  if (s == "null" || s == "~" || s.empty()) return nullptr;
  if (s == "true" || s == "false") return s == "true";
  if (RE2::FullMatch(s, kInt)) return std::stoll(s);
  if (RE2::FullMatch(s, kFloat)) return std::stod(s);
  return s;
}

// The JSON value of a parsed YAML node. A key must come back as text.
Json FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : n) {
        Json key = kv.first.Tag() == "!" ? Json(kv.first.Scalar()) : ResolvePlain(kv.first.Scalar());
        EXPECT_TRUE(key.is_string()) << "key " << kv.first.Scalar() << " reads as " << key.dump();
        out[kv.first.Scalar()] = FromYaml(kv.second);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& e : n) out.push_back(FromYaml(e));
      return out;
    }
    case YAML::NodeType::Scalar: return n.Tag() == "!" ? Json(n.Scalar()) : ResolvePlain(n.Scalar());
    default: return nullptr;
  }
}

Json ReadBack(const std::string& yaml) { return FromYaml(YAML::Load(yaml)); }

}  // namespace

TEST(OpenAPIYaml, TextsArePlainUnlessTheyWouldReadOtherwise) {
  struct {
    std::string text, form;
  } cases[] = {
      // Plain: what people write unquoted.
      {"quillmar helper", "quillmar helper"},
      {"3.1.0", "3.1.0"},
      {"application/json", "application/json"},
      {"/quillmar/acp/session/list", "/quillmar/acp/session/list"},
      {"$ref", "$ref"},
      {"it's a:b, [c] {d} e#f", "it's a:b, [c] {d} e#f"},
      {"-x", "-x"},
      {"Ünïcödé ✓ 😀", "Ünïcödé ✓ 😀"},
      {"%s (client side)", "'%s (client side)'"},
      // Texts a YAML 1.2 or 1.1 reader would take for another type.
      {"", "''"},
      {"200", "'200'"},
      {"-32602", "'-32602'"},
      {std::string(100, '7'), "'" + std::string(100, '7') + "'"},
      {"1e3", "'1e3'"},
      {".5", "'.5'"},
      {"0x1F", "'0x1F'"},
      {"0o17", "'0o17'"},
      {"012", "'012'"},
      {"1_000", "'1_000'"},
      {"190:20:30", "'190:20:30'"},
      {".inf", "'.inf'"},
      {"-.Inf", "'-.Inf'"},
      {".NaN", "'.NaN'"},
      {"2001-12-14", "'2001-12-14'"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"yes", "'yes'"},
      {"off", "'off'"},
      {"y", "'y'"},
      {"N", "'N'"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"<<", "'<<'"},
      // Texts plain YAML cannot hold.
      {"#/components/schemas/HelloIn", "'#/components/schemas/HelloIn'"},
      {"a: b", "'a: b'"},
      {"ends:", "'ends:'"},
      {"a #comment", "'a #comment'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"- item", "'- item'"},
      {"-", "'-'"},
      {"--- doc", "'--- doc'"},
      {"...", "'...'"},
      {"*alias", "'*alias'"},
      {"&anchor", "'&anchor'"},
      {"!tag", "'!tag'"},
      {"|", "'|'"},
      {">", "'>'"},
      {"[a]", "'[a]'"},
      {"{a}", "'{a}'"},
      {"@at", "'@at'"},
      {"`tick", "'`tick'"},
      {"? key", "'? key'"},
      {"'q'", "'''q'''"},
      {"\"q\"", "'\"q\"'"},
      // Characters that need escapes.
      {"a\nb", "\"a\\nb\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0!", 5), "\"nul\\x00!\""},
      {"del\x7f", "\"del\\x7F\""},
      {"nel\xc2\x85", "\"nel\\x85\""},
      {"ls\xe2\x80\xa8", "\"ls\\u2028\""},
      {"bad\xff byte \"q\" \\", "\"bad\\uFFFD byte \\\"q\\\" \\\\\""},
      {"lead\xf8\x80\x80", "\"lead\\uFFFD\\uFFFD\\uFFFD\""},
      {"surrogate\xed\xa0\x80", "\"surrogate\\uFFFD\\uFFFD\\uFFFD\""},
      {"cut\xe2\x80", "\"cut\\uFFFD\""},
      {"cut\xf0\x9f\x98 short", "\"cut\\uFFFD short\""},
  };
  for (const auto& c : cases) {
    std::string yaml = ToYaml(Json{{c.text, c.text}});
    EXPECT_EQ(yaml, c.form + ": " + c.form + "\n") << c.text;
    // It reads back as the same text, as a key and as a value.
    // Bytes that are not UTF-8 read back as U+FFFD, as the JSON form writes them.
    std::string want = Json::parse(core::DumpJson(Json(c.text))).get<std::string>();
    EXPECT_EQ(ReadBack(yaml), (Json{{want, want}})) << yaml;
  }
}

TEST(OpenAPIYaml, CollectionsAreIndentedBlocks) {
  Json v = Json::parse(R"({
    "openapi": "3.1.0",
    "info": {"title": "t", "version": "0.1.0"},
    "required": ["ping", "200"],
    "rows": [{"a": 1, "b": [true, null]}, [1.5, -2], {}, []],
    "empty": {},
    "none": [],
    "big": 1e30,
    "small": -0.25
  })");
  EXPECT_EQ(ToYaml(v),
            "openapi: 3.1.0\n"
            "info:\n"
            "  title: t\n"
            "  version: 0.1.0\n"
            "required:\n"
            "  - ping\n"
            "  - '200'\n"
            "rows:\n"
            "  - a: 1\n"
            "    b:\n"
            "      - true\n"
            "      - null\n"
            "  - - 1.5\n"
            "    - -2\n"
            "  - {}\n"
            "  - []\n"
            "empty: {}\n"
            "none: []\n"
            "big: 1.0e+30\n"
            "small: -0.25\n");
  EXPECT_EQ(ReadBack(ToYaml(v)), v);
  // A value that is not a collection is one line.
  EXPECT_EQ(ToYaml(Json("yes")), "'yes'\n");
  EXPECT_EQ(ToYaml(Json::object()), "{}\n");
}

TEST(OpenAPIYaml, TheServedDocumentsReadBackAsTheirJSON) {
  auto h = Built();
  ASSERT_TRUE(h);
  for (const Json& doc : {h->openAPI().Document(), h->openAPI().Document30()}) {
    std::string yaml = ToYaml(doc);
    EXPECT_EQ(ReadBack(yaml), doc) << doc["openapi"];
    // Keys here never need escapes, so no key is double-quoted.
    EXPECT_FALSE(RE2::PartialMatch(yaml, "(?m)^ *(- )?\"[^\"]*\":"));
  }
  // The forms people write.
  std::string yaml = ToYaml(h->openAPI().Document());
  for (const char* line :
       {"openapi: 3.1.0\n", "\ninfo:\n  title: quillmar helper\n  version: 0.1.0\n",
        "\n  /quillmar/hello:\n    post:\n      description: simple ping/pong endpoint for verification\n",
        "\n      operationId: quillmar/hello\n", "\n              $ref: '#/components/schemas/HelloIn'\n",
        "\n        '200':\n          description: OK\n", "\n          maxLength: 128\n",
        "\n      summary: quillmar/acpNav/didChange (client side)\n"}) {
    EXPECT_NE(yaml.find(line), std::string::npos) << line;
  }
}

// Every typed method and every documented client-side message has its
// operation, with the table's texts; the untyped methods have none.
TEST(OpenAPIDocument, OneOperationPerTypedMethodAndClientSideMessage) {
  auto h = Built();
  ASSERT_TRUE(h);
  const Json doc = h->openAPI().Document();
  const Json& paths = doc["paths"];
  size_t typed = 0, clientSide = 0;
  for (const auto& e : h->table().Entries()) {
    std::string path = "/" + e.name;
    if (!e.options.validate) {
      EXPECT_FALSE(paths.contains(path)) << e.name << " is untyped";
      continue;
    }
    (e.clientSide ? clientSide : typed)++;
    ASSERT_TRUE(paths.contains(path)) << e.name;
    ASSERT_EQ(paths[path].size(), 1u) << e.name;
    const Json& op = paths[path]["post"];
    EXPECT_EQ(op["operationId"], e.name);
    EXPECT_EQ(op.value("description", ""), e.options.description) << e.name;
    EXPECT_EQ(op.contains("description"), !e.options.description.empty()) << e.name;
    if (e.clientSide) EXPECT_EQ(op["summary"], e.name + " (client side)");
    else EXPECT_FALSE(op.contains("summary")) << e.name;
  }
  EXPECT_EQ(clientSide, 13u);
  EXPECT_EQ(paths.size(), typed + clientSide);
  EXPECT_EQ(h->openAPI().OperationCount(), paths.size());
}

// The complete table has 123 typed methods and 13 client-side messages.
TEST(OpenAPIDocument, TheCompleteTableHas136Operations) {
  auto h = Built();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->openAPI().Document()["paths"].size(), 136u);
}

TEST(OpenAPIDocument, OperationsAndSchemasHaveTheDocumentedShape) {
  auto h = Built();
  ASSERT_TRUE(h);
  const Json doc = h->openAPI().Document();
  const Json& schemas = doc["components"]["schemas"];
  // The nine editor notifications and every client-side message answer any value.
  std::set<std::string> anyResult = {"textDocument/didOpen",
                                     "textDocument/didChange",
                                     "textDocument/didClose",
                                     "workspace/didChangeWorkspaceFolders",
                                     "workspace/didChangeWatchedFiles",
                                     "workspace/willDeleteFiles",
                                     "workspace/didDeleteFiles",
                                     "workspace/didCreateFiles",
                                     "workspace/didRenameFiles"};
  for (const auto& e : h->table().Entries())
    if (e.clientSide) anyResult.insert(e.name);
  for (const auto& [path, item] : doc["paths"].items()) {
    const Json& op = item["post"];
    const Json& body = op["requestBody"];
    EXPECT_FALSE(body.contains("required")) << path;
    EXPECT_TRUE(body["content"]["application/json"]["schema"].contains("$ref")) << path << ": params are a record";
    const Json& ok = op["responses"]["200"];
    EXPECT_EQ(ok["description"], "OK") << path;
    const Json& result = ok["content"]["application/json"]["schema"];
    EXPECT_EQ(result == Json::object(), anyResult.count(path.substr(1)) == 1) << path << " " << result.dump();
  }
  // Every reference names a component schema, and every component schema
  // is reached.
  std::set<std::string> referenced;
  std::function<void(const Json&)> walk = [&](const Json& v) {
    if (v.is_object()) {
      for (const auto& [k, e] : v.items()) {
        if (k == "$ref") {
          std::string ref = e.get<std::string>();
          ASSERT_EQ(ref.rfind("#/components/schemas/", 0), 0u) << ref;
          referenced.insert(ref.substr(21));
        } else {
          walk(e);
        }
      }
    } else if (v.is_array()) {
      for (const auto& e : v) walk(e);
    }
  };
  walk(doc);
  for (const auto& name : referenced) EXPECT_TRUE(schemas.contains(name)) << name;
  for (const auto& [name, s] : schemas.items()) {
    EXPECT_TRUE(referenced.count(name)) << name << " is never used";
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name[0]))) << name;
    // The error enumerations are no method's params or result.
    EXPECT_FALSE(s.dump().find("x-enumNames") != std::string::npos) << name;
  }
}

// The field annotations of the documented records are these and no others:
// a description, allowed values or a length limit anywhere else would be
// published to every client that reads the document.
TEST(OpenAPIDocument, OnlyTheAnnotatedFieldsCarryAnnotations) {
  auto h = Built();
  ASSERT_TRUE(h);
  const Json& schemas = h->openAPI().Components();
  std::map<std::string, Json> want = {
      {"HelloIn.ping", {{"maxLength", 128}}},
      {"AbortParams.operationId", {{"description", "an identifier that can be used to halt an operation"}}},
      {"GetUserConfigOutput.settingsFilePaths", {{"description", "location of all user settings files"}}},
      {"GetUserConfigOutput.sandboxConfig", {{"description", "the current sandbox configuration"}}},
      {"RuntimeFiles.key", {{"enum", {"user_settings_yaml"}}}},
      {"SearchFileMenuControl.kind", {{"enum", {"parent", "current"}}}},
      {"SearchFile.virtualKind", {{"enum", {"workspace-folder"}}}},
  };
  std::map<std::string, Json> got;
  for (const auto& [name, s] : schemas.items()) {
    const Json props = s.value("properties", Json::object());
    for (const auto& [key, p] : props.items()) {
      Json ann = Json::object();
      for (const char* a : {"description", "enum", "maxLength", "format"})
        if (p.contains(a)) ann[a] = p[a];
      // A point in time is a date-time string by its type, not by annotation.
      if (ann.value("format", "") == "date-time") ann.erase("format");
      if (!ann.empty()) got[name + "." + key] = ann;
    }
  }
  EXPECT_EQ(Json(got), Json(want));
  // "metadata" is optional by annotation although it is always written.
  const Json& telemetry = schemas["RecordTelemetryInput"];
  EXPECT_EQ(telemetry["required"], Json::array({"event_type"}));
  EXPECT_TRUE(telemetry["properties"].contains("metadata"));
}
