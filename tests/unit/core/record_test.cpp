#include <gtest/gtest.h>

#include "core/record.h"

using namespace quillmar::core;

namespace rec {
struct Inner {
  std::string name;
  int count = 0;
  static auto Fields() {
    return std::make_tuple(Field("name", &Inner::name), Field("count", &Inner::count).OmitEmpty());
  }
};

struct Base {
  std::string id;
  static auto Fields() { return std::make_tuple(Field("id", &Base::id).Doc("the id")); }
};

struct Outer {
  Base base;
  std::string ping;
  bool flag = false;
  std::optional<int64_t> limit;
  std::vector<std::string> tags;
  std::optional<std::vector<Inner>> items;
  std::map<std::string, Inner> byName;
  Json raw;
  std::string kind;
  static auto Fields() {
    return std::make_tuple(Embed(&Outer::base), Field("ping", &Outer::ping).MaxLength(128),
                           Field("flag", &Outer::flag).OmitEmpty(), Field("limit", &Outer::limit).OmitEmpty(),
                           Field("tags", &Outer::tags), Field("items", &Outer::items),
                           Field("byName", &Outer::byName).OmitEmpty(), Field("raw", &Outer::raw).OmitEmpty(),
                           Field("kind", &Outer::kind).Enum("parent,current").Required(false));
  }
};

struct SameName {  // a second "Inner" under another namespace-less name
  static constexpr const char* kRecordName = "Inner";
  int x = 0;
  static auto Fields() { return std::make_tuple(Field("x", &SameName::x)); }
};
struct UsesBoth {
  Inner a;
  SameName b;
  static auto Fields() { return std::make_tuple(Field("a", &UsesBoth::a), Field("b", &UsesBoth::b)); }
};
}  // namespace rec

TEST(Record, EncodesInDeclaredOrderFlattenedAndOmittingEmpty) {
  rec::Outer o;
  o.base.id = "x1";
  o.ping = "hi";
  o.tags = {};
  EXPECT_EQ(ToJson(o).dump(), R"({"id":"x1","ping":"hi","tags":[],"items":null,"kind":""})");
  o.flag = true;
  o.limit = 0;
  o.items = std::vector<rec::Inner>{{"n", 0}, {"m", 2}};
  o.byName["b"] = {"b", 1};
  o.byName["a"] = {"a", 0};
  o.raw = Json{{"z", 1}};
  EXPECT_EQ(ToJson(o).dump(),
            R"({"id":"x1","ping":"hi","flag":true,"limit":0,"tags":[],"items":[{"name":"n"},{"name":"m","count":2}],)"
            R"("byName":{"a":{"name":"a"},"b":{"name":"b","count":1}},"raw":{"z":1},"kind":""})");
}

TEST(Record, DecodesLikeGo) {
  rec::Outer o;
  auto s = FromJson(Json::parse(R"({"ID":"up","Ping":"p","unknown":5,"limit":null,"items":[{"NAME":"q"}],)"
                                R"("byName":{"k":{"count":3}},"raw":[1,2]})"),
                    o);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(o.base.id, "up");  // keys match without regard to case
  EXPECT_EQ(o.ping, "p");
  EXPECT_FALSE(o.limit.has_value());
  ASSERT_TRUE(o.items.has_value());
  EXPECT_EQ((*o.items)[0].name, "q");
  EXPECT_EQ(o.byName["k"].count, 3);
  EXPECT_EQ(o.raw, Json::parse("[1,2]"));
}

TEST(Record, DecodeFailuresNameTheField) {
  struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"ping": 5})", "json: cannot unmarshal number into Go struct field Outer.ping of type string"},
      {R"({"limit": 1.5})", "json: cannot unmarshal number 1.5 into Go struct field Outer.limit of type int64"},
      {R"({"items": [{"count": "x"}]})",
       "json: cannot unmarshal string into Go struct field Inner.items.count of type int"},
      {R"([1])", "json: cannot unmarshal array into Go value of type rec.Outer"},
      {R"({"tags": {}})", "json: cannot unmarshal object into Go struct field Outer.tags of type []string"},
  };
  for (const auto& c : cases) {
    rec::Outer o;
    auto s = FromJson(Json::parse(c.json), o);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().text(), c.want);
  }
}

TEST(Record, SchemaFollowsTheDeclaration) {
  SchemaRegistry reg;
  Json ref = SchemaOf<rec::Outer>(reg);
  EXPECT_EQ(ref, Json::parse(R"({"$ref":"#/components/schemas/Outer"})"));
  const Json& outer = reg.components().at("Outer");
  EXPECT_EQ(outer["additionalProperties"], false);
  EXPECT_EQ(outer["required"], Json::parse(R"(["id","ping","tags","items"])"));
  EXPECT_EQ(outer["properties"]["id"]["description"], "the id");
  EXPECT_EQ(outer["properties"]["ping"]["maxLength"], 128);
  EXPECT_EQ(outer["properties"]["kind"]["enum"], Json::parse(R"(["parent","current"])"));
  EXPECT_EQ(outer["properties"]["tags"], Json::parse(R"({"type":"array","items":{"type":"string"}})"));
  // An optional list is still a plain array: arrays are never nullable.
  EXPECT_EQ(outer["properties"]["items"]["type"], "array");
  EXPECT_EQ(outer["properties"]["limit"]["type"], Json::parse(R"(["integer","null"])"));
  EXPECT_TRUE(reg.components().contains("Inner"));
  EXPECT_TRUE(reg.err().ok());
}

TEST(Record, TwoTypesUnderOneNameAreRefused) {
  SchemaRegistry reg;
  SchemaOf<rec::UsesBoth>(reg);
  ASSERT_TRUE(reg.err());
  EXPECT_EQ(reg.err().text(), "duplicate name: Inner, new type: rec.SameName, existing type: rec.Inner");
}
