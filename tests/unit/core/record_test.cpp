/*
 * Checks how records that list their members in a static Fields() are encoded to JSON, decoded
 * from it and described by a schema. The sample records in namespace rec feed all three
 * directions, so one field declaration decides key order, omission, error wording and the schema's
 * required list together. The later tests cover two member types with rules of their own: TextRef,
 * which can refer to a string inside the decoded value, and RawJson, which keeps a value as text
 * and tells an absent key from null.
 */
#include <gtest/gtest.h>

#include "core/record_impl.h"

using namespace quillmar::core;

namespace rec {
// Used both as a list element and as a map value. A count of 0 is left out when encoding, so {"n",
// 0} becomes {"name":"n"}.
struct Inner {
  std::string name;
  int count = 0;
  static auto Fields() {
    return std::make_tuple(Field("name", &Inner::name), Field("count", &Inner::count).OmitEmpty());
  }
};

// Embedded in Outer, where its id appears as a key of the outer object and not under a nested
// "base".
struct Base {
  std::string id;
  static auto Fields() { return std::make_tuple(Field("id", &Base::id).Doc("the id")); }
};

// Mixes the member kinds the encoder, decoder and schema must handle. Changing a field or its
// options here changes the expected texts of several tests below.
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
    // The order of this tuple is the order of the encoded keys. limit and items are both optional,
    // but only limit has OmitEmpty: unset, limit disappears while items is written as null. kind
    // is still written when empty; Required(false) only takes it off the schema's required list.
    return std::make_tuple(Embed(&Outer::base), Field("ping", &Outer::ping).MaxLength(128),
                           Field("flag", &Outer::flag).OmitEmpty(), Field("limit", &Outer::limit).OmitEmpty(),
                           Field("tags", &Outer::tags), Field("items", &Outer::items),
                           Field("byName", &Outer::byName).OmitEmpty(), Field("raw", &Outer::raw).OmitEmpty(),
                           Field("kind", &Outer::kind).Enum("parent,current").Required(false));
  }
};

struct SameName {  // a second "Inner" under another namespace-less name
  // Replaces the name taken from the type, so this record is registered as "Inner" and collides
  // with the real one.
  static constexpr const char* kRecordName = "Inner";
  int x = 0;
  static auto Fields() { return std::make_tuple(Field("x", &SameName::x)); }
};
struct Payload {
  TextRef data;
  std::string note;
  static auto Fields() {
    return std::make_tuple(Field("data", &Payload::data), Field("note", &Payload::note).OmitEmpty());
  }
};
struct PayloadCopy {  // the same record with a plain text member
  // Sharing the name lets error texts and schemas be compared with those of Payload for exact
  // equality.
  static constexpr const char* kRecordName = "Payload";
  std::string data;
  std::string note;
  static auto Fields() {
    return std::make_tuple(Field("data", &PayloadCopy::data), Field("note", &PayloadCopy::note).OmitEmpty());
  }
};
// Reaches both records named Inner from one root; a comes first, so rec.Inner is the one already
// registered when b is met.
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
  // flag, limit, byName and raw are empty and have OmitEmpty, so they vanish, while the empty tags
  // list stays as [].
  EXPECT_EQ(ToJson(o).dump(), R"({"id":"x1","ping":"hi","tags":[],"items":null,"kind":""})");
  o.flag = true;
  // An optional is empty only when unset: a limit holding 0 is still written.
  o.limit = 0;
  o.items = std::vector<rec::Inner>{{"n", 0}, {"m", 2}};
  // Inserted as b then a, yet written as a then b, because std::map iterates in key order.
  o.byName["b"] = {"b", 1};
  o.byName["a"] = {"a", 0};
  o.raw = Json{{"z", 1}};
  EXPECT_EQ(ToJson(o).dump(),
            R"({"id":"x1","ping":"hi","flag":true,"limit":0,"tags":[],"items":[{"name":"n"},{"name":"m","count":2}],)"
            R"("byName":{"a":{"name":"a"},"b":{"name":"b","count":1}},"raw":{"z":1},"kind":""})");
}

// Unknown keys are skipped without failing, and a null for an optional member leaves it unset.
TEST(Record, DecodesLikeGo) {
  rec::Outer o;
  auto s = FromJson(Json::parse(R"({"ID":"up","Ping":"p","unknown":5,"limit":null,"items":[{"NAME":"q"}],)"
                                R"("byName":{"k":{"count":3}},"raw":[1,2]})"),
                    o);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(o.base.id, "up");  // keys match without regard to case
  EXPECT_EQ(o.ping, "p");
  EXPECT_FALSE(o.limit.has_value());
  // Must stop the test here, since the next check dereferences the optional.
  ASSERT_TRUE(o.items.has_value());
  EXPECT_EQ((*o.items)[0].name, "q");
  // operator[] would add a default Inner with count 0 for a missing key, so a lost entry shows up
  // as 0 instead of 3.
  EXPECT_EQ(o.byName["k"].count, 3);
  EXPECT_EQ(o.raw, Json::parse("[1,2]"));
}

// The message names the record that directly holds the failing field, but gives the path from the
// outermost one: a bad count inside items is reported as Inner.items.count. The number itself is
// quoted when it does not fit an integer field, as with 1.5, and not when the field is of another
// kind.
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
      // A key of an embedded record is the outer record's field.
      {R"({"id": 7})", "json: cannot unmarshal number into Go struct field Outer.id of type string"},
      // Optional fields fail with the type they hold.
      {R"({"limit": "9"})", "json: cannot unmarshal string into Go struct field Outer.limit of type int64"},
      {R"({"items": {}})", "json: cannot unmarshal object into Go struct field Outer.items of type []rec.Inner"},
      // Maps: the value's record and path, without the map's key.
      {R"({"byName": []})",
       "json: cannot unmarshal array into Go struct field Outer.byName of type map[string]rec.Inner"},
      {R"({"byName": {"k": {"name": false}}})",
       "json: cannot unmarshal bool into Go struct field Inner.byName.name of type string"},
      {R"({"byName": {"k": 3}})", "json: cannot unmarshal number into Go struct field Outer.byName of type rec.Inner"},
      // Only the first failure is kept.
      {R"({"ping": 5, "flag": "x"})", "json: cannot unmarshal number into Go struct field Outer.ping of type string"},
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
  // The caller gets only a reference; the schema body is stored in the registry under the record's
  // name.
  Json ref = SchemaOf<rec::Outer>(reg);
  EXPECT_EQ(ref, Json::parse(R"({"$ref":"#/components/schemas/Outer"})"));
  const Json& outer = reg.components().at("Outer");
  EXPECT_EQ(outer["additionalProperties"], false);
  // Fields with OmitEmpty are not required, nor is kind, which opts out explicitly. The embedded
  // id is listed with the outer record's own keys.
  EXPECT_EQ(outer["required"], Json::parse(R"(["id","ping","tags","items"])"));
  EXPECT_EQ(outer["properties"]["id"]["description"], "the id");
  EXPECT_EQ(outer["properties"]["ping"]["maxLength"], 128);
  EXPECT_EQ(outer["properties"]["kind"]["enum"], Json::parse(R"(["parent","current"])"));
  EXPECT_EQ(outer["properties"]["tags"], Json::parse(R"({"type":"array","items":{"type":"string"}})"));
  // An optional list is still a plain array: arrays are never nullable.
  EXPECT_EQ(outer["properties"]["items"]["type"], "array");
  // Unlike the list above, an optional scalar does admit null in its schema.
  EXPECT_EQ(outer["properties"]["limit"]["type"], Json::parse(R"(["integer","null"])"));
  EXPECT_TRUE(reg.components().contains("Inner"));
  // Inner is reached twice, through items and byName; meeting the same type again under its name
  // is no conflict.
  EXPECT_TRUE(reg.err().ok());
}

TEST(Record, TwoTypesUnderOneNameAreRefused) {
  SchemaRegistry reg;
  // The conflict is not reported by this call's result but recorded in the registry, so callers
  // have to look at err() after building schemas.
  SchemaOf<rec::UsesBoth>(reg);
  ASSERT_TRUE(reg.err());
  EXPECT_EQ(reg.err().text(), "duplicate name: Inner, new type: rec.SameName, existing type: rec.Inner");
}

namespace rec {
// Two raw members that differ only in OmitEmpty: an absent meta stays absent when encoded, an
// absent plain becomes null.
struct WithRaw {
  RawJson meta;
  RawJson plain;
  static auto Fields() {
    return std::make_tuple(Field("meta", &WithRaw::meta).OmitEmpty().Doc("the app's value"),
                           Field("plain", &WithRaw::plain));
  }
};
}  // namespace rec

// A text read in place refers to the decoded value's string; a copy of the
// record owns its text; on the wire and in failures it is a plain string.
TEST(TextRef, ReadsInPlaceAndBehavesAsAString) {
  // Declared outside the block so that it is still there after both the parsed value and the
  // record read from it are destroyed.
  rec::Payload kept;
  {
    Json in = Json::parse(R"({"data":"QUJDRA==","note":"n"})");
    rec::Payload p;
    ASSERT_TRUE(FromJson(in, p));
    // Compares addresses, not contents: equal pointers show that no copy was made. It also means
    // that p must not be used after in is gone or its string has changed.
    EXPECT_EQ(p.data.view().data(), in["data"].get_ref<const std::string&>().data());
    EXPECT_EQ(ToJson(p), in);
    kept = p;
  }
  EXPECT_EQ(kept.data.view(), "QUJDRA==") << "a copy outlives the value it was read from";

  rec::Payload assigned;
  assigned.data = std::string("x");
  EXPECT_EQ(ToJson(assigned), Json::parse(R"({"data":"x"})"));
  EXPECT_EQ(ToJson(rec::Payload{}), Json::parse(R"({"data":""})"));

  // Decodes the same bad input into the TextRef record and the std::string record; a caller must
  // not be able to tell them apart by the error.
  for (const char* bad : {R"({"data":5})", R"({"data":{}})"}) {
    rec::Payload a;
    rec::PayloadCopy b;
    auto sa = FromJson(Json::parse(bad), a);
    auto sb = FromJson(Json::parse(bad), b);
    ASSERT_FALSE(sa);
    ASSERT_FALSE(sb);
    EXPECT_EQ(sa.error().text(), sb.error().text());
  }
  // A null is accepted and leaves the text empty, as distinct from the number and the object
  // refused above.
  rec::Payload null;
  ASSERT_TRUE(FromJson(Json::parse(R"({"data":null})"), null));
  EXPECT_TRUE(null.data.IsEmpty());

  // Two registries are needed because both records carry the name Payload, and one registry would
  // refuse the second type.
  SchemaRegistry ra, rb;
  SchemaOf<rec::Payload>(ra);
  SchemaOf<rec::PayloadCopy>(rb);
  EXPECT_EQ(ra.components(), rb.components());
}

TEST(RawJson, KeepsWhatWasSentAndTellsNullFromAbsent) {
  struct Case {
    const char* in;        // the record as received
    const char* metaText;  // what the member keeps
    bool isNull;
    const char* out;  // the record encoded again
  };
  const Case cases[] = {
      {R"({})", "", false, R"({"plain":null})"},
      {R"({"meta":null})", "null", true, R"({"meta":null,"plain":null})"},
      {R"({"meta":{"z":1,"a":[true,null]},"plain":{}})", R"({"z":1,"a":[true,null]})", false,
       R"({"meta":{"z":1,"a":[true,null]},"plain":{}})"},
      {R"({"meta":[1,"x",[]]})", R"([1,"x",[]])", false, R"({"meta":[1,"x",[]],"plain":null})"},
      {R"({"meta":"text"})", R"("text")", false, R"({"meta":"text","plain":null})"},
      {R"({"meta":""})", R"("")", false, R"({"meta":"","plain":null})"},
      {R"({"meta":false,"plain":0})", "false", false, R"({"meta":false,"plain":0})"},
      {R"({"meta":-2.5})", "-2.5", false, R"({"meta":-2.5,"plain":null})"},
      {R"({"META":{}})", "{}", false, R"({"meta":{},"plain":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto parsed = ParseJson(c.in);
    ASSERT_TRUE(parsed) << parsed.error().text();
    rec::WithRaw r;
    ASSERT_TRUE(FromJson(*parsed, r));
    EXPECT_EQ(r.meta.text(), c.metaText);
    // Empty means that no text is held at all. The JSON string "" is two characters of text, the
    // quotes, so it counts as present.
    EXPECT_EQ(r.meta.IsEmpty(), std::string(c.metaText).empty());
    EXPECT_EQ(r.meta.IsNull(), c.isNull);
    EXPECT_EQ(DumpJson(ToJson(r)), c.out);
    // Decoding what was encoded gives the same members back.
    rec::WithRaw again;
    ASSERT_TRUE(FromJson(ToJson(r), again));
    // Only meta is compared, because plain may change on the way: absent at first, it is encoded
    // as null and comes back as a present null.
    EXPECT_EQ(again.meta, r.meta);
  }
}

// Decodes three times into the same record, so what an earlier input left behind is visible to the
// later ones.
TEST(RawJson, DecodingAPresentKeyReplacesWhatWasHeld) {
  rec::WithRaw r;
  ASSERT_TRUE(FromJson(Json::parse(R"({"meta":[1]})"), r));
  ASSERT_TRUE(FromJson(Json::parse(R"({"meta":null})"), r));
  EXPECT_TRUE(r.meta.IsNull());
  ASSERT_TRUE(FromJson(Json::parse(R"({"plain":1})"), r));
  EXPECT_TRUE(r.meta.IsNull()) << "an absent key leaves the member alone";
}

// Text of nothing but whitespace is accepted and means absent, while a cut-off value, a second
// value after the first or a misspelt literal is an error.
TEST(RawJson, FromTextKeepsTheTextAndRefusesWhatIsNotJson) {
  struct Case {
    std::string text;
    bool ok;
    bool empty;
    Json value;
  };
  const Case cases[] = {
      {"", true, true, nullptr},          {" \t\r\n", true, true, nullptr},
      {" null ", true, false, nullptr},   {R"({ "a" : 1 })", true, false, Json{{"a", 1}}},
      {"[]", true, false, Json::array()}, {"{", false, false, nullptr},
      {"1 2", false, false, nullptr},     {"nul", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = RawJson::FromText(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->text() : r.error().text());
    if (!c.ok) {
      EXPECT_FALSE(r.error().text().empty());
      continue;
    }
    EXPECT_EQ(r->IsEmpty(), c.empty);
    // Blank input is the exception: " \t\r\n" is reduced to no text, whereas " null " keeps its
    // spaces.
    EXPECT_EQ(r->text(), c.empty ? "" : c.text);  // kept byte for byte
    EXPECT_EQ(r->value(), c.value);
    // value() gives null both for absent text and for a written null, so IsNull is what separates
    // the two.
    EXPECT_EQ(r->IsNull(), !c.empty && c.value.is_null());
  }
}

TEST(RawJson, OfAValueIsPresentEvenWhenNull) {
  EXPECT_EQ(RawJson::Of(nullptr).text(), "null");
  EXPECT_TRUE(RawJson::Of(nullptr).IsNull());
  EXPECT_EQ(RawJson::Of(Json{{"k", "v"}}).text(), R"({"k":"v"})");
  // A number beyond a double is written as null, and held as what is written.
  auto huge = ParseJson("1e999");
  // Parsing accepts the oversized number; it turns into null only once it is written out as text.
  ASSERT_TRUE(huge);
  RawJson r = RawJson::Of(*huge);
  EXPECT_EQ(r.text(), "null");
  EXPECT_TRUE(r.IsNull());
  EXPECT_EQ(DumpJson(ToJson(r)), "null");
}

TEST(RawJson, SchemaTakesAnyValue) {
  SchemaRegistry reg;
  SchemaOf<rec::WithRaw>(reg);
  ASSERT_TRUE(reg.err().ok()) << reg.err().text();
  const Json& schema = reg.components().at("WithRaw");
  // The description is the whole schema of meta: with no "type" key, nothing restricts the value.
  // For plain, which has no description, that leaves an empty object.
  EXPECT_EQ(schema.at("properties").at("meta"), Json({{"description", "the app's value"}}));
  EXPECT_EQ(schema.at("properties").at("plain"), Json::object());
  EXPECT_EQ(schema.at("required"), Json::array({"plain"}));
  EXPECT_EQ(TypeNameOf<RawJson>(), "json.RawMessage");
}
