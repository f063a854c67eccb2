// Values and records written straight to JSON text: the bytes
// DumpJson(ToJson(v)) gives, keys in declared order and the same escapes,
// without building the Json value first. For large replies, where building
// and freeing the value costs more than writing it.
//
//   std::string text;
//   core::AppendJsonText(text, state);
//
// Records with embedded records, numbers with a fraction and types with
// their own hooks (RawJson aside) go through their Json value, so every type
// writes the same text both ways.
#pragma once

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/record.h"

namespace quillmar::core {

template <class T, class = void>
struct TextCodec {
  static void Write(const T& v, std::string& out) { AppendJson(ToJson(v), out); }
};

template <>
struct TextCodec<bool> {
  static void Write(bool v, std::string& out) { out += v ? "true" : "false"; }
};

template <class T>
struct TextCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(T v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
};

template <>
struct TextCodec<std::string> {
  static void Write(const std::string& v, std::string& out) { AppendJsonString(v, out); }
};

template <>
struct TextCodec<Json> {
  static void Write(const Json& v, std::string& out) { AppendJson(v, out); }
};

template <>
struct TextCodec<RawJson> {
  static void Write(const RawJson& v, std::string& out) { AppendJson(v.value(), out); }
};

template <>
struct TextCodec<TimePoint> {
  static void Write(const TimePoint& v, std::string& out) { AppendJsonString(EncodeTime(v), out); }
};

template <class T>
struct TextCodec<std::optional<T>> {
  static void Write(const std::optional<T>& v, std::string& out) {
    if (!v) out += "null";
    else TextCodec<T>::Write(*v, out);
  }
};

template <class T>
struct TextCodec<std::vector<T>> {
  static void Write(const std::vector<T>& v, std::string& out) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      TextCodec<T>::Write(v[i], out);
    }
    out += ']';
  }
};

template <class T>
struct TextCodec<std::map<std::string, T>> {
  static void Write(const std::map<std::string, T>& v, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(k, out);
      out += ':';
      TextCodec<T>::Write(e, out);
    }
    out += '}';
  }
};

namespace record_text_detail {

template <class C, class M>
void WriteField(const C& v, std::string& out, bool& first, const FieldDecl<C, M>& d) {
  if (d.opt.omitEmpty && Codec<M>::Empty(v.*d.member)) return;
  if (!first) out += ',';
  first = false;
  AppendJsonString(d.opt.key, out);
  out += ':';
  TextCodec<M>::Write(v.*d.member, out);
}

}  // namespace record_text_detail

template <class T>
struct TextCodec<T, std::enable_if_t<HasFields<T>>> {
  static void Write(const T& v, std::string& out) {
    static const auto fields = T::Fields();
    // An embedded record's keys merge with the outer ones in the Json value.
    static const bool flat = std::apply([](const auto&... d) { return (!d.opt.embedded && ...); }, fields);
    if (!flat) return AppendJson(ToJson(v), out);
    out += '{';
    bool first = true;
    std::apply([&](const auto&... d) { (record_text_detail::WriteField(v, out, first, d), ...); }, fields);
    out += '}';
  }
};

template <class T>
void AppendJsonText(std::string& out, const T& v) {
  TextCodec<T>::Write(v, out);
}

// A method's result already written as JSON text (the reply sends the text
// as it is); documented as T.
template <class T>
struct JsonText {
  std::string text;

  static JsonText Of(const T& v) {
    JsonText r;
    AppendJsonText(r.text, v);
    return r;
  }
};

template <class T>
struct Codec<JsonText<T>> {
  static void Encode(const JsonText<T>& v, Json& out) { out = DecodeJsonText(v.text).value; }
  static bool Empty(const JsonText<T>& v) { return v.text.empty(); }
  static Json Schema(SchemaRegistry& reg) { return Codec<T>::Schema(reg); }
  static std::string TypeName() { return Codec<T>::TypeName(); }
};

template <class T>
inline constexpr bool kIsJsonText = false;
template <class T>
inline constexpr bool kIsJsonText<JsonText<T>> = true;

}  // namespace quillmar::core
