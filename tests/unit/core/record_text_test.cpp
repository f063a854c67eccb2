// Text written straight from records must be the bytes the Json value's dump
// gives: every case compares the two.
#include "core/record_text.h"

#include <gtest/gtest.h>

#include <random>

#include "core/record_impl.h"

using namespace quillmar::core;

namespace rectext {

struct Leaf {
  bool on = false;
  int64_t n = 0;
  uint8_t small = 0;
  double ratio = 0;
  std::string text;
  static auto Fields() {
    return std::make_tuple(Field("on", &Leaf::on), Field("n", &Leaf::n).OmitEmpty(), Field("small", &Leaf::small),
                           Field("ratio", &Leaf::ratio), Field("text", &Leaf::text).OmitEmpty());
  }
};

struct Base {
  std::string id;
  static auto Fields() { return std::make_tuple(Field("id", &Base::id)); }
};

struct WithEmbed {
  std::string id;  // the embedded record's key too: the value holds it once
  Base base;
  static auto Fields() { return std::make_tuple(Field("id", &WithEmbed::id), Embed(&WithEmbed::base)); }
};

struct Tree {
  std::string name;
  std::optional<std::string> parent;
  std::vector<Leaf> leaves;
  std::optional<std::vector<Leaf>> maybe;
  std::map<std::string, int> counts;
  Json any;
  RawJson raw;
  RawJson rawOmitted;
  TimePoint at{};
  std::optional<WithEmbed> embed;
  static auto Fields() {
    return std::make_tuple(Field("name \"quoted\"", &Tree::name), Field("parent", &Tree::parent).OmitEmpty(),
                           Field("leaves", &Tree::leaves), Field("maybe", &Tree::maybe), Field("counts", &Tree::counts),
                           Field("any", &Tree::any).OmitEmpty(), Field("raw", &Tree::raw),
                           Field("rawOmitted", &Tree::rawOmitted).OmitEmpty(), Field("at", &Tree::at),
                           Field("embed", &Tree::embed).OmitEmpty());
  }
};

}  // namespace rectext

namespace {

std::string ViaJson(std::string_view s) { return DumpJson(Json(std::string(s))); }
std::string Direct(std::string_view s) {
  std::string out = "x";  // appends: what is there stays
  AppendJsonString(s, out);
  return out.substr(1);
}

TEST(RecordText, StringsMatchTheDumpOnEveryByteAndSequence) {
  std::vector<std::string> cases = {"", "plain", "quote \" back \\ slash /", "\b\f\n\r\t", std::string("nul\0mid", 7),
                                    "\x1f\x7f", "naïve 日本語 🚀", "\u2028\u2029",
                                    // Not UTF-8: lone tails, cut sequences, overlong forms, surrogates,
                                    // beyond U+10FFFF, and bad bytes among good ones.
                                    "\x80", "ab\xff", "\xc3", "\xe2\x82", "\xf0\x9f\x9a", "\xc0\xaf", "\xe0\x80\xaf",
                                    "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                                    "ok\xc3\xa9\xffok\xe2\x82\xac\x80"};
  for (int b = 0; b < 256; ++b) cases.push_back(std::string(1, static_cast<char>(b)) + "z");
  // Short strings over an alphabet of the bytes that matter, seeded.
  const unsigned char alphabet[] = {'a',  '"',  '\\', 0x01, 0x1f, 0x7f, 0x80, 0xbf, 0xc2, 0xc3, 0xdf, 0xe0,
                                    0xa0, 0xed, 0x9f, 0xef, 0xf0, 0x90, 0xf4, 0x8f, 0xf5, 0xff, '\n'};
  std::mt19937 rng(37);
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 7, '\0');
    for (auto& c : s) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    cases.push_back(std::move(s));
  }
  for (const auto& s : cases) ASSERT_EQ(Direct(s), ViaJson(s)) << testing::PrintToString(s);
}

TEST(RecordText, RecordsMatchTheDumpOfTheirValue) {
  using rectext::Leaf;
  using rectext::Tree;
  auto raw = [](std::string_view text) { return RawJson::FromText(text).value(); };
  std::vector<Tree> cases;
  cases.emplace_back();  // every field empty
  Tree full;
  full.name = "tree \x01 ü";
  full.parent = "";
  full.leaves = {Leaf{}, Leaf{true, -9223372036854775807 - 1, 255, 0.1, "t\t"}, Leaf{false, 42, 0, 1e300, "x"}};
  full.maybe = std::vector<Leaf>{};
  full.counts = {{"b", 2}, {"a\"", -1}};
  full.any = Json::parse(R"({"z":[1,2.5,null,"s"],"a":{}})");
  full.raw = raw(R"( { "k" : [1.0, 1E2, 1e400, 18446744073709551615, "\u00e9\u0001"] } )");
  full.rawOmitted = raw("null");
  full.at = TimePoint(std::chrono::seconds(1767225600) + std::chrono::nanoseconds(5));
  full.embed = rectext::WithEmbed{"outer", {"inner"}};
  cases.push_back(full);
  Tree bad = full;
  bad.name = "bad \xff\xfe";
  bad.leaves[1].text = "\xe2\x82";
  bad.raw = RawJson();
  cases.push_back(bad);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string text;
    AppendJsonText(text, cases[i]);
    EXPECT_EQ(text, DumpJson(ToJson(cases[i]))) << "case " << i;
  }
  // The carrier of a written result: its schema and name are the record's,
  // and its Json is the value the text holds.
  auto written = JsonText<Tree>::Of(full);
  EXPECT_EQ(written.text, DumpJson(ToJson(full)));
  EXPECT_EQ(TypeNameOf<JsonText<Tree>>(), TypeNameOf<Tree>());
  EXPECT_EQ(DumpJson(ToJson(written)), written.text);
}

}  // namespace
