/*
 * Checks the JSON reader, the writer, and the test for text that the writer would give back
 * unchanged, mostly with tables that pair an input with an exact result. The reader must repair
 * bad UTF-8, keep number kinds, word its errors as Go does and stop at a depth limit. The writer
 * functions are compared with one another, and texts accepted by IsEncoderForm are decoded and
 * dumped again. EncodedJson then places such text inside a tree, which must be written as if it
 * held the decoded value.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <string>

#include "core/json.h"
#include "core/record_impl.h"

using namespace quillmar::core;

namespace {

// Puts inner inside depth arrays, so Nested(3) is [[[1]]]. Containers within inner add to the
// total depth, while the default 1 adds nothing.
std::string Nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

TEST(JsonDecode, ReadsWhatStrictReadersRefuseAsGoDoes) {
  // Each byte of a bad sequence becomes its own U+FFFD (EF BF BD): the cut E2 82 gives two and the
  // encoded surrogate ED A0 80 gives three. Some literals are split because a hex escape would
  // otherwise swallow a following letter such as b.
  struct {
    const char* name;
    std::string text;
    Json want;
  } cases[] = {
      {"raw 0xFF byte",
       "\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"each bad byte of a cut sequence", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong encoding", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate encoded in UTF-8", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid multibyte kept", "\"h\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80\"",
       "h\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud83d")", "\xEF\xBF\xBD"},
      {"lone low surrogate", R"("x\ude00y")", "x\xEF\xBF\xBDy"},
      {"high surrogate before a plain escape", R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\u0000")", std::string("\"\\/\b\f\n\r\t\xC3\xA9\0", 11)},
      {"invalid UTF-8 in a key", "{\"k\xff\":1}", Json{{"k\xEF\xBF\xBD", 1}}},
      {"a repeated key keeps its place and takes the last value", R"({"a":1,"b":2,"a":3})", Json{{"a", 3}, {"b", 2}}},
      {"whitespace around", " \t\r\n[ 1 , {} , [] ]\n", Json::array({1, Json::object(), Json::array()})},
  };
  for (const auto& c : cases) {
    auto d = DecodeJsonText(c.text);
    ASSERT_TRUE(d.ok) << c.name << ": " << d.error;
    EXPECT_EQ(d.value, c.want) << c.name;
  }
}

TEST(JsonDecode, NumbersKeepTheirKindAndOverflowBecomesInfinity) {
  // A whole number keeps an integer kind as long as it fits in 64 bits: 18446744073709551615 is
  // the largest unsigned value, and one more makes it a float. A minus sign selects the signed
  // kind, even for -0.
  struct {
    const char* text;
    Json::value_t kind;
    double value;
  } cases[] = {
      {"0", Json::value_t::number_unsigned, 0},
      {"18446744073709551615", Json::value_t::number_unsigned, 18446744073709551615.0},
      {"18446744073709551616", Json::value_t::number_float, 18446744073709551616.0},
      {"-9223372036854775808", Json::value_t::number_integer, -9223372036854775808.0},
      {"-9223372036854775809", Json::value_t::number_float, -9223372036854775809.0},
      {"-0", Json::value_t::number_integer, 0},
      {"1.5e3", Json::value_t::number_float, 1500},
      {"1e400", Json::value_t::number_float, HUGE_VAL},
      {"-1e400", Json::value_t::number_float, -HUGE_VAL},
      {"1e-400", Json::value_t::number_float, 0},
  };
  for (const auto& c : cases) {
    auto d = DecodeJsonText(c.text);
    ASSERT_TRUE(d.ok) << c.text << ": " << d.error;
    EXPECT_EQ(d.value.type(), c.kind) << c.text;
    EXPECT_EQ(d.value.get<double>(), c.value) << c.text;
  }
  // JSON has no spelling for infinity, so in a decoded value it can only stand for a number that
  // did not fit a double.
  EXPECT_TRUE(IsOutOfRangeNumber(DecodeJsonText("1e400").value));
  EXPECT_FALSE(IsOutOfRangeNumber(DecodeJsonText("1e300").value));
}

TEST(JsonDecode, SyntaxErrorsReadAsGoWordsThemAndSayWhere) {
  // Offsets count bytes from 0. Text that stops too soon is reported at its length, one past the
  // last byte, so "[1," gives 3. A stray byte is worded as the character with that code, which is
  // why 0xFF appears as C3 BF.
  struct {
    std::string text, error;
    size_t offset;  // the byte the complaint is about
  } cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"[1,", "unexpected end of JSON input", 3},
      {"\"abc", "unexpected end of JSON input", 4},
      {"x", "invalid character 'x' looking for beginning of value", 0},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 7},
      {"{,}", "invalid character ',' looking for beginning of object key string", 1},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"{} x", "invalid character 'x' after top-level value", 3},
      {"01", "invalid character '1' after top-level value", 1},
      {"-a", "invalid character 'a' in numeric literal", 1},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 2},
      {"1e+", "unexpected end of JSON input", 3},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2},
      {"tru", "unexpected end of JSON input", 3},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 3},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 2},
      {"\"\\x\"", "invalid character 'x' in string escape code", 2},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value", 0},
  };
  for (const auto& c : cases) {
    auto d = DecodeJsonText(c.text);
    EXPECT_FALSE(d.ok) << c.text;
    EXPECT_EQ(d.error, c.error) << c.text;
    EXPECT_EQ(d.errorOffset, c.offset) << c.text;
  }
}

TEST(JsonDecode, FirstValueOnlyLeavesWhatFollowsUnread) {
  // What follows the first value may be broken, but the value itself must be complete, so an
  // unclosed object still fails.
  struct {
    std::string text;
    bool ok;
    Json value;
  } cases[] = {
      {"{\"a\":1} x", true, Json{{"a", 1}}},
      {" [1]{", true, Json::array({1})},
      {"\"s\"\"t\"", true, Json("s")},
      {"{\"a\":1", false, nullptr},
      {"", false, nullptr},
  };
  JsonDecodeOptions firstValue;
  firstValue.firstValueOnly = true;
  for (const auto& c : cases) {
    auto d = DecodeJsonText(c.text, firstValue);
    EXPECT_EQ(d.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d.value, c.value) << c.text;
    }
  }
}

TEST(JsonDecode, NestingIsLimitedWhileReading) {
  // The limit is inclusive: exactly kMaxJsonDepth levels pass and one more fails.
  EXPECT_TRUE(DecodeJsonText(Nested(kMaxJsonDepth)).ok);
  auto deep = DecodeJsonText(Nested(kMaxJsonDepth + 1));
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.error, "exceeded max depth");
  // Far deeper than any stack could recurse through.
  auto deeper = DecodeJsonText(std::string(1'000'000, '[') + std::string(1'000'000, ']'));
  EXPECT_EQ(deeper.error, "exceeded max depth");
}

TEST(JsonDecode, ReadingNeverRecursesThroughWhatItHasRead) {
  // Members after a deep one make the object grow; growing must not copy the
  // deep value (a copy recurses once per level). The reader runs on a thread
  // whose stack holds a few hundred levels of recursion at most.
  std::string text = "{\"deep\":" + Nested(kMaxJsonDepth - 3, "{\"x\":[]}");
  // The deep member above sits exactly at the limit: one level for the outer object, kMaxJsonDepth
  // - 3 arrays, and two for the inner object with its empty array. These forty members come after
  // it, so the object has to grow while it already holds the deep value.
  for (int i = 0; i < 40; ++i) text += ",\"k" + std::to_string(i) + "\":" + Nested(3);
  text += ",\"list\":[" + Nested(kMaxJsonDepth - 3) + "," + Nested(kMaxJsonDepth - 3) + "]}";
  // Carries the input and the result through the one pointer a pthread takes. It lives on this
  // stack, so it must not be read or left before the join.
  struct Run {
    const std::string* text;
    JsonDecoded out;
  } run{&text, {}};
  // Plain pthreads are used because std::thread offers no way to set the stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* r = static_cast<Run*>(p);
                  r->out = DecodeJsonText(*r->text);
                  return nullptr;
                },
                &run),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(run.out.ok) << run.out.error;
  // The deep member, forty k members and the list make 42.
  EXPECT_EQ(run.out.value.size(), 42u);
  EXPECT_EQ(run.out.value.begin().key(), "deep");
}

TEST(JsonDecode, ARefusableMemberTooDeepIsLeftOutAndNamed) {
  JsonDecodeOptions opts;
  // The outer object takes one of the four levels and leaves three for a member: [[[1]]] fits,
  // [[[[1]]]] does not.
  opts.maxDepth = 4;
  // Just params may be dropped; a different member that goes too deep, such as result, fails the
  // whole text.
  opts.mayRefuseMember = [](std::string_view k) { return k == "params"; };
  // A refused member is still read to its end, so brackets inside its strings must not count as
  // nesting and a syntax error in it still fails the text. For a repeated key the last value
  // decides: a shallow one clears the name from tooDeep, a deep one removes the value kept before.
  struct {
    const char* name;
    std::string text;
    bool ok;
    Json want;
    std::vector<std::string> tooDeep;
  } cases[] = {
      {"at the limit", R"({"id":1,"params":[[[1]]]})", true, Json{{"id", 1}, {"params", {{{1}}}}}, {}},
      {"one level over",
       R"({"id":1,"params":[[[[1]]]],"method":"m"})",
       true,
       Json{{"id", 1}, {"method", "m"}},
       {"params"}},
      {"far over, with strings and objects inside",
       R"({"params":{"a":[{"b":[[["]]]",{"c":[[]]}]]]}]},"id":2})",
       true,
       Json{{"id", 2}},
       {"params"}},
      {"a later shallow value replaces a refused one",
       R"({"params":[[[[1]]]],"params":{"x":1}})",
       true,
       Json{{"params", {{"x", 1}}}},
       {}},
      {"a later deep value removes an earlier shallow one",
       R"({"params":1,"params":[[[[1]]]]})",
       true,
       Json::object(),
       {"params"}},
      {"another member too deep fails the whole text", R"({"params":1,"result":[[[[1]]]]})", false, nullptr, {}},
      {"a syntax error inside the refused member still fails", R"({"params":[[[[1]]]}]})", false, nullptr, {}},
      {"a refused member must still end", R"({"params":[[[[[)", false, nullptr, {}},
  };
  for (const auto& c : cases) {
    auto d = DecodeJsonText(c.text, opts);
    ASSERT_EQ(d.ok, c.ok) << c.name << ": " << d.error;
    if (!c.ok) continue;
    EXPECT_EQ(d.value, c.want) << c.name;
    EXPECT_EQ(d.tooDeep, c.tooDeep) << c.name;
  }
}

TEST(JsonDecode, ManyKeysReadInLinearTime) {
  // A quadratic key lookup would take minutes here.
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  // Repeats a key from near the start, which must replace that value without adding a member, so
  // the size stays 200000.
  text += ",\"7\":\"again\"}";
  auto d = DecodeJsonText(text);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.value.size(), 200000u);
  EXPECT_EQ(d.value["7"], "again");
  EXPECT_EQ(d.value.begin().key(), "0");
}

TEST(JsonDump, InvalidUtf8IsWrittenAsReplacement) {
  // C3 opens a two-byte sequence that ( cannot continue, so just the C3 is replaced and the ( is
  // kept. NaN has no JSON form and is written as null.
  Json v = {{"name\xff", "a\xc3(b"}, {"n", std::nan("")}, {"ok", "\xE2\x98\x83"}};
  EXPECT_EQ(DumpJson(v), "{\"name\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(b\",\"n\":null,\"ok\":\"\xE2\x98\x83\"}");
  EXPECT_EQ(DumpJson(Json::array({1}), 1), "[\n 1\n]");
}

// A record with one field of each kind a number may be decoded into.
struct NumberRec {
  double d = 0;
  float f = 0;
  int64_t i = 0;
  Json raw;
  std::string s;
  // The names given here are the JSON keys, and they come back in the error texts below, as in
  // NumberRec.d.
  static auto Fields() {
    return std::make_tuple(Field("d", &NumberRec::d), Field("f", &NumberRec::f), Field("i", &NumberRec::i),
                           Field("raw", &NumberRec::raw), Field("s", &NumberRec::s));
  }
};

TEST(JsonDecode, AnOutOfRangeNumberFailsOnlyTheFieldDecodedAsANumber) {
  // 1e39 fits a double but not a float, so its error can still show the number, whereas 1e400 has
  // already become infinity and can only be called out of range.
  struct {
    const char* text;
    const char* error;  // empty: decodes
  } cases[] = {
      {R"({"d":1e400})", "json: cannot unmarshal number out of range into Go struct field NumberRec.d of type float64"},
      {R"({"d":-1e400})",
       "json: cannot unmarshal number out of range into Go struct field NumberRec.d of type float64"},
      {R"({"f":1e39})", "json: cannot unmarshal number 1e+39 into Go struct field NumberRec.f of type float32"},
      {R"({"i":1e400})", "json: cannot unmarshal number out of range into Go struct field NumberRec.i of type int64"},
      {R"({"s":1e400})", "json: cannot unmarshal number into Go struct field NumberRec.s of type string"},
      {R"({"raw":[1e400],"unread":1e400,"d":2.5})", ""},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.text);
    ASSERT_TRUE(j) << c.text;
    NumberRec r;
    auto s = FromJson(*j, r);
    if (*c.error) {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().text(), c.error) << c.text;
    } else {
      // raw takes the infinity as it is and unread matches no field, so neither stops d from being
      // decoded.
      EXPECT_TRUE(s) << c.text << ": " << s.error().text();
      EXPECT_EQ(r.d, 2.5);
    }
  }
}

// Strings are crossed several bytes at a time: every byte that ends a plain
// run, at every place within and across those steps, must still be seen, by
// the reader and by the writer (which must write what DumpJson writes).
TEST(JsonString, EveryBytePlaceOfAnEscapeOrMultiByteSequence) {
  // The zero byte is built by count, since a literal holding it would give an empty string. The
  // last two entries are not valid UTF-8: a byte that never occurs in it, and a first byte with
  // nothing after it.
  const std::string specials[] = {"\"", "\\",       "\n",           std::string(1, '\0'), "\x01", "\x1f", "\x7f",
                                  " ",  "\xC3\xA9", "\xE2\x98\x83", "\xF0\x9F\x98\x80",   "\xff", "\xC3"};
  for (const auto& special : specials) {
    for (size_t at = 0; at < 20; ++at) {
      // The special sequence comes last in the text, then with nine plain bytes after it, then
      // inside a text of 40 bytes, so that it meets both the stepping over several bytes and the
      // shorter rest at the end.
      for (size_t len : {at + special.size(), at + special.size() + 9, size_t{40}}) {
        if (len < at + special.size()) continue;
        std::string s(len, 'a');
        s.replace(at, special.size(), special);
        std::string text;
        AppendJsonString(s, text);
        ASSERT_EQ(text, DumpJson(Json(s))) << "special " << Json(special).dump(-1, ' ', true) << " at " << at;
        auto d = DecodeJsonText(text);
        ASSERT_TRUE(d.ok) << text;
        // Invalid UTF-8 reads back as the replacement DumpJson wrote.
        EXPECT_EQ(d.value.get<std::string>(), DecodeJsonText(DumpJson(Json(s))).value.get<std::string>());
        // The two invalid sequences were replaced on writing, so the original string cannot come
        // back for them.
        if (special != "\xff" && special != "\xC3") {
          EXPECT_EQ(d.value.get<std::string>(), s) << at;
        }
      }
    }
  }
  // A long plain run (base64) reads whole, and a control byte after it is
  // refused where it stands.
  std::string b64(1 << 20, 'Q');
  auto d = DecodeJsonText("\"" + b64 + "\"");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.value.get<std::string>(), b64);
  auto bad = DecodeJsonText("\"" + b64 + "\x02\"");
  ASSERT_FALSE(bad.ok);
  // The opening quote moves the control byte one place beyond the length of the run.
  EXPECT_EQ(bad.errorOffset, b64.size() + 1);
}

// The forwarding check must hold only where writing the decoded value gives
// the same bytes back; where it does not, forwarding would change the wire.
TEST(JsonEncoderForm, HoldsOnlyWhereTheWriterGivesTheTextBack) {
  struct Case {
    std::string text;
    bool form;
  };
  // A false does not mean invalid JSON: 1.5 and the 19-digit integer are well formed and refused
  // all the same. Refusing too much is allowed, but accepting a text that the writer would change
  // is not.
  const std::vector<Case> cases = {
      {R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})",
       true},
      {R"({"a":[1,-2,0,true,false,null,{},[]],"b":"","":{"x":123456789012345678}})", true},
      {R"({"s":"\u007f"})", false},  // DEL is written as it is
      {R"({"s":"q\"b\\ \n\r\t\b\f\u0001\u001f/)"
       "\x7f"
       R"("})",
       true},
      {"{\"s\":\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", true},
      {R"({"a": 1})", false},  // whitespace
      {" {\"a\":1}", false},   // whitespace around the value
      {"{\"a\":1}\n", false},
      {R"({"s":"a\/b"})", false},  // escape the writer does not use
      {R"({"s":"\u0041"})", false},
      {R"({"s":"\u000a"})", false},  // has a short form
      {R"({"s":"\u001F"})", false},  // upper-case hex
      {R"({"s":"\ud83d\ude00"})", false},
      {"{\"s\":\"\xff\"}", false},      // not UTF-8: written as U+FFFD
      {"{\"s\":\"\xc0\xaf\"}", false},  // overlong
      {"{\"s\":\"a\x01\"}", false},     // raw control character
      {R"({"a":1,"a":2})", false},      // repeated key
      {R"({"a\"":1,"a\"":2})", false},
      {R"({"a":-0})", false},
      {R"({"a":1.5})", false},
      {R"({"a":1e3})", false},
      {R"({"a":1234567890123456789})", false},  // 19 digits: conservatively refused
      {R"({"a":01})", false},
      {R"({"a":tru})", false},
      {R"({"a":1,})", false},
      {R"([1,2)", false},
      {R"({"a")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsEncoderForm(c.text), c.form);
    // Only a true makes a promise, which the round trip below then has to bear out byte for byte.
    if (!c.form) continue;
    auto decoded = DecodeJsonText(c.text);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(DumpJson(decoded.value), c.text);
  }
  // Deep nesting is refused even though the text is otherwise in form: 63 levels pass and 65 do
  // not.
  EXPECT_TRUE(IsEncoderForm(Nested(63)));
  EXPECT_FALSE(IsEncoderForm(Nested(65)));
  // An object with 65 keys is refused as well, though its keys are distinct and its text is what
  // the writer would produce.
  std::string wide = "{";
  for (int i = 0; i < 65; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  EXPECT_FALSE(IsEncoderForm(wide + "}"));
}

TEST(JsonEncoderForm, RawTextIsWrittenAsTheDecodedTreeWouldBe) {
  // This text is already in the writer's own form, which is what makes it interchangeable with its
  // decoded tree.
  const std::string params = R"({"sessionId":"s1","update":{"sessionUpdate":"plan","entries":[{"n":1}]}})";
  auto tree = DecodeJsonText(params).value;
  // Builds the same surroundings for either form of params, so a difference in the output can only
  // come from there. The quote in agentServer checks that values around the raw text are still
  // escaped.
  auto envelope = [](Json p) {
    Json message = {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", std::move(p)}};
    return Json{{"agentServer", "a\"b"}, {"message", std::move(message)}, {"sessionSeq", 7}, {"list", {1, "x"}}};
  };
  EXPECT_EQ(DumpJson(EncodedJson(params)), params);
  EXPECT_EQ(DumpJson(envelope(EncodedJson(params))), DumpJson(envelope(tree)));
  // Starts out non-empty to show that AppendJson adds to the string and does not replace it.
  std::string appended = "x";
  AppendJson(Json::array({EncodedJson(params), nullptr, 2.5}), appended);
  EXPECT_EQ(appended, "x[" + params + ",null,2.5]");
  EXPECT_TRUE(IsEncodedJson(EncodedJson(params)));
  // An ordinary binary value must not be mistaken for encoded text.
  EXPECT_FALSE(IsEncodedJson(Json::binary({1, 2})));
}
