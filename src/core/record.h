// Records declare their fields once. A record type lists its fields in one
// table (JSON key, member, omit-if-empty, documentation, constraints); that
// table drives encoding, decoding and the JSON Schema of the record.
//
//   struct HelloIn {
//     std::string ping;
//     static auto Fields() {
//       return std::make_tuple(core::Field("ping", &HelloIn::ping).MaxLength(128));
//     }
//   };
//
//   Json j = core::ToJson(hello);              // {"ping": "..."} in declared key order
//   core::Status s = core::FromJson(j, hello); // unknown keys ignored, missing keys empty
//   Json ref = core::SchemaOf<HelloIn>(registry);
//
// Field options: OmitEmpty() (left out when empty; not required in the
// schema), Doc(text), Enum("a,b"), MaxLength(n), Required(bool), Format(f).
// Embed(&T::member) flattens an embedded record's keys into the outer one.
// Keys match exactly first, then without regard to case. The component name
// of a record is its type name (first letter upper-cased) unless it declares
// `static constexpr const char* kRecordName`.
//
// Members may be: bool, integers, double, std::string, Json (any value),
// std::optional<T> (null when empty), std::vector<T> (always an array; use
// std::optional<std::vector<T>> where an absent list must be null),
// std::map<std::string, T>, system time points (RFC 3339), RawJson (a JSON
// value kept as text, telling a present null from an absent key), other
// records, and types with their own hooks:
//   void ToJson(Json&) const;  void FromJson(const Json&, DecodeContext&);
//   static Json JsonSchema(SchemaRegistry&);  static std::string JsonTypeName();
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quillmar::core {

// ---------------------------------------------------------------- fields

struct FieldOptions {
  const char* key = "";
  bool omitEmpty = false;
  bool embedded = false;
  const char* doc = nullptr;
  const char* enumValues = nullptr;  // comma-separated
  int maxLength = -1;
  int required = -1;  // -1: from omitEmpty
  const char* format = nullptr;
};

template <class C, class M>
struct FieldDecl {
  M C::*member;
  FieldOptions opt;

  FieldDecl OmitEmpty() const { return With([](FieldOptions& o) { o.omitEmpty = true; }); }
  FieldDecl Doc(const char* d) const { return With([d](FieldOptions& o) { o.doc = d; }); }
  FieldDecl Enum(const char* v) const { return With([v](FieldOptions& o) { o.enumValues = v; }); }
  FieldDecl MaxLength(int n) const { return With([n](FieldOptions& o) { o.maxLength = n; }); }
  FieldDecl Required(bool r = true) const { return With([r](FieldOptions& o) { o.required = r ? 1 : 0; }); }
  FieldDecl Format(const char* f) const { return With([f](FieldOptions& o) { o.format = f; }); }

 private:
  template <class F>
  FieldDecl With(F f) const {
    FieldDecl c = *this;
    f(c.opt);
    return c;
  }
};

template <class C, class M>
FieldDecl<C, M> Field(const char* key, M C::*m) {
  FieldDecl<C, M> d{m, {}};
  d.opt.key = key;
  return d;
}

template <class C, class M>
FieldDecl<C, M> Embed(M C::*m) {
  FieldDecl<C, M> d{m, {}};
  d.opt.embedded = true;
  return d;
}

// ---------------------------------------------------------------- decoding

// Collects the first decoding failure, with Go's texts:
// "json: cannot unmarshal string into Go struct field HelloIn.ping of type int".
class DecodeContext {
 public:
  void TypeError(const Json& value, const std::string& typeName);
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  const Error& err() const { return err_; }

  // Scope helpers used by the record decoder.
  void PushField(std::string key) { path_.push_back(std::move(key)); }
  void PopField() { path_.pop_back(); }
  void PushStruct(std::string name) { structs_.push_back(std::move(name)); }
  void PopStruct() { structs_.pop_back(); }

 private:
  Error err_;
  std::vector<std::string> path_;
  std::vector<std::string> structs_;
};

// The JSON kind of a value as Go names it in decoding failures.
std::string JsonKindName(const Json& v);
// The type of the generic value a JSON value decodes to, as Go prints it
// ("map[string]interface {}", "[]interface {}", "string", "bool",
// "float64", "<nil>").
std::string GenericValueTypeName(const Json& v);

// ---------------------------------------------------------------- schemas

// The component schemas of one document, by name.
class SchemaRegistry {
 public:
  // "#/components/schemas/" followed by the name.
  std::string refPrefix = "#/components/schemas/";

  // Defines the named component once (building it with build) and returns a
  // reference to it. A second type under the same name is a failure.
  Json Ref(const std::string& name, std::type_index type, const std::string& typeName,
           const std::function<Json(SchemaRegistry&)>& build);

  const Json& components() const { return components_; }
  const Error& err() const { return err_; }

 private:
  Json components_ = Json::object();
  std::map<std::string, std::pair<std::type_index, std::string>> owners_;
  Error err_;
};

// Type-name helpers. DemangledTypeName writes "quillmar::a::B" as "a.B" and
// leaves out anonymous namespaces, which are no part of a documented name.
std::string DemangledTypeName(const std::type_info& ti);
std::string RecordComponentName(const std::type_info& ti);

template <class T, class = void>
struct Codec;

template <class T>
concept HasFields = requires { T::Fields(); };

template <class T>
concept HasJsonHooks = requires(const T& c, T& m, Json& j, const Json& cj, DecodeContext& dc) {
  c.ToJson(j);
  m.FromJson(cj, dc);
};

// ---------------------------------------------------------------- scalars

template <>
struct Codec<bool> {
  static void Encode(bool v, Json& out) { out = v; }
  static void Decode(const Json& in, bool& v, DecodeContext& dc) {
    if (in.is_null()) return;
    if (!in.is_boolean()) return dc.TypeError(in, TypeName());
    v = in.get<bool>();
  }
  static bool Empty(bool v) { return !v; }
  static Json Schema(SchemaRegistry&) { return Json{{"type", "boolean"}}; }
  static std::string TypeName() { return "bool"; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(T v, Json& out) { out = v; }
  static void Decode(const Json& in, T& v, DecodeContext& dc) {
    if (in.is_null()) return;
    if (in.is_number_unsigned()) {
      auto u = in.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return dc.TypeError(in, TypeName());
      v = static_cast<T>(u);
      return;
    }
    if (in.is_number_integer()) {
      auto s = in.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) return dc.TypeError(in, TypeName());
      } else {
        if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return dc.TypeError(in, TypeName());
      }
      v = static_cast<T>(s);
      return;
    }
    dc.TypeError(in, TypeName());
  }
  static bool Empty(T v) { return v == 0; }
  static Json Schema(SchemaRegistry&) { return Json{{"type", "integer"}}; }
  static std::string TypeName() {
    if constexpr (std::is_same_v<T, int>) return "int";
    else if constexpr (std::is_unsigned_v<T>) return "uint" + std::to_string(sizeof(T) * 8);
    else return "int" + std::to_string(sizeof(T) * 8);
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Encode(T v, Json& out) { out = v; }
  static void Decode(const Json& in, T& v, DecodeContext& dc) {
    if (in.is_null()) return;
    if (!in.is_number()) return dc.TypeError(in, TypeName());
    // A number beyond the range of T fails this field only.
    double d = in.get<double>();
    if (!std::isfinite(d) || (sizeof(T) < sizeof(double) && std::fabs(d) > std::numeric_limits<T>::max()))
      return dc.TypeError(in, TypeName());
    v = static_cast<T>(d);
  }
  static bool Empty(T v) { return v == 0; }
  static Json Schema(SchemaRegistry&) { return Json{{"type", "number"}}; }
  static std::string TypeName() { return sizeof(T) == 4 ? "float32" : "float64"; }
};

template <>
struct Codec<std::string> {
  static void Encode(const std::string& v, Json& out) { out = v; }
  static void Decode(const Json& in, std::string& v, DecodeContext& dc) {
    if (in.is_null()) return;
    if (!in.is_string()) return dc.TypeError(in, TypeName());
    v = in.get<std::string>();
  }
  static bool Empty(const std::string& v) { return v.empty(); }
  static Json Schema(SchemaRegistry&) { return Json{{"type", "string"}}; }
  static std::string TypeName() { return "string"; }
};

// Any JSON value. Null counts as empty (absent).
template <>
struct Codec<Json> {
  static void Encode(const Json& v, Json& out) { out = v; }
  static void Decode(const Json& in, Json& v, DecodeContext&) { v = in; }
  static bool Empty(const Json& v) { return v.is_null() || v.is_discarded(); }
  static Json Schema(SchemaRegistry&) { return Json::object(); }
  static std::string TypeName() { return "json.RawMessage"; }
};

// A JSON value kept as the JSON text received, for values that are stored or
// passed on without being looked into. It tells a key sent as null (text
// "null") from a key left out (empty text): decoding a present key keeps the
// compact text of its value, whatever its kind; an absent key leaves the
// member empty. Encoding writes back the value held: an empty one is null,
// or left out under OmitEmpty; "null" is not empty and is always written.
// Its schema takes any JSON value.
class RawJson {
 public:
  RawJson() = default;
  // The compact text of v; a null v gives "null", not the empty value.
  static RawJson Of(const Json& v);
  // text kept as it is when it holds one JSON value (white space around it
  // allowed); blank text gives the empty value. Text that is not JSON fails
  // with the reader's complaint.
  static Result<RawJson> FromText(std::string_view text);

  const std::string& text() const { return text_; }
  // The value held; null when empty.
  const Json& value() const { return value_; }
  bool IsEmpty() const { return text_.empty(); }
  // Holds JSON null (a key sent as null), as opposed to being empty.
  bool IsNull() const { return !text_.empty() && value_.is_null(); }

  void ToJson(Json& out) const { out = value_; }
  void FromJson(const Json& in, DecodeContext&) { *this = Of(in); }
  static Json JsonSchema(SchemaRegistry&) { return Json::object(); }
  static std::string JsonTypeName() { return "json.RawMessage"; }

  friend bool operator==(const RawJson& a, const RawJson& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  Json value_;
};

// A point in time: RFC 3339 text.
using TimePoint = std::chrono::system_clock::time_point;
std::string EncodeTime(TimePoint t);
bool DecodeTime(const std::string& s, TimePoint& t);

template <>
struct Codec<TimePoint> {
  static void Encode(const TimePoint& v, Json& out) { out = EncodeTime(v); }
  static void Decode(const Json& in, TimePoint& v, DecodeContext& dc) {
    if (in.is_null()) return;
    if (!in.is_string() || !DecodeTime(in.get<std::string>(), v)) return dc.TypeError(in, TypeName());
  }
  static bool Empty(const TimePoint&) { return false; }
  static Json Schema(SchemaRegistry&) { return Json{{"type", "string"}, {"format", "date-time"}}; }
  static std::string TypeName() { return "time.Time"; }
};

// ---------------------------------------------------------------- containers

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(const std::optional<T>& v, Json& out) {
    if (!v) {
      out = nullptr;
      return;
    }
    Codec<T>::Encode(*v, out);
  }
  static void Decode(const Json& in, std::optional<T>& v, DecodeContext& dc) {
    if (in.is_null()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<T>::Decode(in, *v, dc);
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static Json Schema(SchemaRegistry& reg) {
    Json s = Codec<T>::Schema(reg);
    if (s.contains("$ref") || !s.contains("type")) return Json{{"anyOf", Json::array({s, {{"type", "null"}}})}};
    if (s["type"] == "array") return s;  // arrays are never nullable
    s["type"] = Json::array({s["type"], "null"});
    return s;
  }
  static std::string TypeName() { return "*" + Codec<T>::TypeName(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Encode(const std::vector<T>& v, Json& out) {
    out = Json::array();
    for (const auto& e : v) {
      Json j;
      Codec<T>::Encode(e, j);
      out.push_back(std::move(j));
    }
  }
  static void Decode(const Json& in, std::vector<T>& v, DecodeContext& dc) {
    if (in.is_null()) {
      v.clear();
      return;
    }
    if (!in.is_array()) return dc.TypeError(in, TypeName());
    v.clear();
    v.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) Codec<T>::Decode(in[i], v[i], dc);
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static Json Schema(SchemaRegistry& reg) { return Json{{"type", "array"}, {"items", Codec<T>::Schema(reg)}}; }
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void Encode(const std::map<std::string, T>& v, Json& out) {
    out = Json::object();
    for (const auto& [k, e] : v) {
      Json j;
      Codec<T>::Encode(e, j);
      out[k] = std::move(j);
    }
  }
  static void Decode(const Json& in, std::map<std::string, T>& v, DecodeContext& dc) {
    if (in.is_null()) {
      v.clear();
      return;
    }
    if (!in.is_object()) return dc.TypeError(in, TypeName());
    for (const auto& [k, e] : in.items()) Codec<T>::Decode(e, v[k], dc);
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static Json Schema(SchemaRegistry& reg) {
    return Json{{"type", "object"}, {"additionalProperties", Codec<T>::Schema(reg)}};
  }
  static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
};

// ---------------------------------------------------------------- custom hooks

template <class T>
struct Codec<T, std::enable_if_t<HasJsonHooks<T> && !HasFields<T>>> {
  static void Encode(const T& v, Json& out) { v.ToJson(out); }
  static void Decode(const Json& in, T& v, DecodeContext& dc) { v.FromJson(in, dc); }
  static bool Empty(const T& v) {
    if constexpr (requires { v.IsEmpty(); }) return v.IsEmpty();
    else return false;
  }
  static Json Schema(SchemaRegistry& reg) {
    if constexpr (requires { T::JsonSchema(reg); }) return T::JsonSchema(reg);
    else return Json::object();
  }
  static std::string TypeName() {
    if constexpr (requires { T::JsonTypeName(); }) return T::JsonTypeName();
    else if constexpr (requires { T::kTypeName; }) return T::kTypeName;
    else return DemangledTypeName(typeid(T));
  }
};

// ---------------------------------------------------------------- records

template <class T>
class RecordInfo {
 public:
  struct Entry {
    FieldOptions opt;
    std::function<void(const T&, Json&)> encode;
    std::function<void(const Json&, T&, DecodeContext&)> decode;
    std::function<Json(SchemaRegistry&)> schema;
  };

  static const RecordInfo& Get() {
    static const RecordInfo info;
    return info;
  }

  const std::vector<Entry>& entries() const { return entries_; }

  // The entry for a key: exact match first, then without regard to case.
  const Entry* Find(const std::string& key) const {
    if (auto it = exact_.find(key); it != exact_.end()) return &entries_[it->second];
    if (auto it = folded_.find(Fold(key)); it != folded_.end()) return &entries_[it->second];
    return nullptr;
  }

 private:
  RecordInfo() {
    std::apply([this](const auto&... decl) { (Add(decl), ...); }, T::Fields());
    for (size_t i = 0; i < entries_.size(); ++i) {
      exact_.emplace(entries_[i].opt.key, i);
      folded_.emplace(Fold(entries_[i].opt.key), i);
    }
  }

  static std::string Fold(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  template <class M>
  void Add(const FieldDecl<T, M>& decl) {
    M T::*m = decl.member;
    if constexpr (HasFields<M>) {
      if (decl.opt.embedded) {
        for (const auto& inner : RecordInfo<M>::Get().entries()) {
          Entry e;
          e.opt = inner.opt;
          e.encode = [m, f = inner.encode](const T& t, Json& j) { f(t.*m, j); };
          e.decode = [m, f = inner.decode](const Json& in, T& t, DecodeContext& dc) { f(in, t.*m, dc); };
          e.schema = inner.schema;
          entries_.push_back(std::move(e));
        }
        return;
      }
    }
    Entry e;
    e.opt = decl.opt;
    FieldOptions opt = decl.opt;
    e.encode = [m, opt](const T& t, Json& j) {
      if (opt.omitEmpty && Codec<M>::Empty(t.*m)) return;
      Json v;
      Codec<M>::Encode(t.*m, v);
      j[opt.key] = std::move(v);
    };
    e.decode = [m, opt](const Json& in, T& t, DecodeContext& dc) {
      dc.PushField(opt.key);
      Codec<M>::Decode(in, t.*m, dc);
      dc.PopField();
    };
    e.schema = [](SchemaRegistry& reg) { return Codec<M>::Schema(reg); };
    entries_.push_back(std::move(e));
  }

  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> exact_;
  std::unordered_map<std::string, size_t> folded_;
};

// Adds the field annotations to a property schema.
void AnnotateSchema(Json& schema, const FieldOptions& opt);

template <class T>
std::string RecordName() {
  if constexpr (requires { T::kRecordName; }) return T::kRecordName;
  else return RecordComponentName(typeid(T));
}

template <class T>
struct Codec<T, std::enable_if_t<HasFields<T>>> {
  static void Encode(const T& v, Json& out) {
    out = Json::object();
    for (const auto& e : RecordInfo<T>::Get().entries()) e.encode(v, out);
  }
  static void Decode(const Json& in, T& v, DecodeContext& dc) {
    if (in.is_null()) return;
    if (!in.is_object()) return dc.TypeError(in, TypeName());
    const auto& info = RecordInfo<T>::Get();
    static const std::string name = RecordName<T>();
    dc.PushStruct(name);
    for (const auto& [k, val] : in.items()) {
      if (const auto* e = info.Find(k)) e->decode(val, v, dc);
    }
    dc.PopStruct();
  }
  static bool Empty(const T&) { return false; }
  static Json Schema(SchemaRegistry& reg) {
    return reg.Ref(RecordName<T>(), typeid(T), DemangledTypeName(typeid(T)), [](SchemaRegistry& r) {
      Json props = Json::object();
      Json required = Json::array();
      for (const auto& e : RecordInfo<T>::Get().entries()) {
        Json s = e.schema(r);
        AnnotateSchema(s, e.opt);
        props[e.opt.key] = std::move(s);
        bool req = e.opt.required >= 0 ? e.opt.required == 1 : !e.opt.omitEmpty;
        if (req) required.push_back(e.opt.key);
      }
      Json schema = {{"type", "object"}, {"properties", std::move(props)}};
      if (!required.empty()) schema["required"] = std::move(required);
      schema["additionalProperties"] = false;
      return schema;
    });
  }
  // The record's documented name ("protocol.DidOpenTextDocumentParams"):
  // its kTypeName when it declares one, else its namespace and name.
  static std::string TypeName() {
    if constexpr (requires { T::kTypeName; }) return T::kTypeName;
    else return DemangledTypeName(typeid(T));
  }
};

// ---------------------------------------------------------------- entry points

template <class T>
Json ToJson(const T& v) {
  Json j;
  Codec<T>::Encode(v, j);
  return j;
}

// Decodes j into out with the rules above; the first failure is returned.
template <class T>
Status FromJson(const Json& j, T& out) {
  DecodeContext dc;
  Codec<T>::Decode(j, out, dc);
  if (dc.err()) return Fail(dc.err());
  return {};
}

template <class T>
Json SchemaOf(SchemaRegistry& reg) {
  return Codec<T>::Schema(reg);
}

template <class T>
std::string TypeNameOf() {
  return Codec<T>::TypeName();
}

// A record's codec compiled once: its area's header declares it with
// QUILLMAR_EXTERN_RECORD(T) after the area's namespace (T fully qualified:
// an explicit instantiation must sit outside quillmar::core's siblings), and
// one .cpp of the area instantiates it with QUILLMAR_INSTANTIATE_RECORD(T). Every other file that
// encodes, decodes or describes T calls that one copy.
#define QUILLMAR_EXTERN_RECORD(T) extern template struct ::quillmar::core::Codec<T>
#define QUILLMAR_INSTANTIATE_RECORD(T) template struct ::quillmar::core::Codec<T>

// Parses text as JSON; the failure text names the reader's complaint.
Result<Json> ParseJson(std::string_view text);

}  // namespace quillmar::core
