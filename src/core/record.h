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
#include <limits>
#include <map>
#include <optional>
#include <span>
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

  FieldDecl OmitEmpty() const {
    return With([](FieldOptions& o) { o.omitEmpty = true; });
  }
  FieldDecl Doc(const char* d) const {
    return With([d](FieldOptions& o) { o.doc = d; });
  }
  FieldDecl Enum(const char* v) const {
    return With([v](FieldOptions& o) { o.enumValues = v; });
  }
  FieldDecl MaxLength(int n) const {
    return With([n](FieldOptions& o) { o.maxLength = n; });
  }
  FieldDecl Required(bool r = true) const {
    return With([r](FieldOptions& o) { o.required = r ? 1 : 0; });
  }
  FieldDecl Format(const char* f) const {
    return With([f](FieldOptions& o) { o.format = f; });
  }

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

  // Scope helpers used by the record decoder. The texts are a record's
  // keys and names, which live as long as the program.
  void PushField(const char* key);
  void PopField() { path_.pop_back(); }
  void PushStruct(const char* name) { structs_.push_back(name); }
  void PopStruct() { structs_.pop_back(); }

 private:
  Error err_;
  std::vector<const char*> path_;
  std::vector<const char*> structs_;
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
  Json Ref(const std::string& name, std::type_index type, const std::string& typeName, Json (*build)(SchemaRegistry&));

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
concept HasFields = requires {
  T::Fields();
};

template <class T>
concept HasJsonHooks = requires(const T& c, T& m, Json& j, const Json& cj, DecodeContext& dc) {
  c.ToJson(j);
  m.FromJson(cj, dc);
};

// ---------------------------------------------------------------- scalars

Json IntegerSchema();
Json NumberSchema();

// The scalar codecs' work, compiled once in core/record.cpp. A failure is
// reported with the type name typeName gives.
void EncodeSigned(int64_t v, Json& out);
void EncodeUnsigned(uint64_t v, Json& out);
void EncodeFloat(double v, Json& out);
void EncodeText(const std::string& v, Json& out);
void EncodeBool(bool v, Json& out);
// Read a number within [min, max] (or up to max) into v; false for null,
// and for anything else that does not fit, with the failure recorded.
bool DecodeSigned(const Json& in, int64_t min, int64_t max, int64_t& v, DecodeContext& dc, std::string (*typeName)());
bool DecodeUnsigned(const Json& in, uint64_t max, uint64_t& v, DecodeContext& dc, std::string (*typeName)());
bool DecodeFloat(const Json& in, double max, double& v, DecodeContext& dc, std::string (*typeName)());
void DecodeText(const Json& in, std::string& v, DecodeContext& dc);
void DecodeBool(const Json& in, bool& v, DecodeContext& dc);
void CopyJson(const Json& in, Json& out);

template <>
struct Codec<bool> {
  static void Encode(bool v, Json& out) { EncodeBool(v, out); }
  static void Decode(const Json& in, bool& v, DecodeContext& dc) { DecodeBool(in, v, dc); }
  static bool Empty(bool v) { return !v; }
  static Json Schema(SchemaRegistry&);
  static std::string TypeName() { return "bool"; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(T v, Json& out) {
    if constexpr (std::is_unsigned_v<T>) EncodeUnsigned(v, out);
    else EncodeSigned(v, out);
  }
  static void Decode(const Json& in, T& v, DecodeContext& dc) {
    if constexpr (std::is_unsigned_v<T>) {
      uint64_t u = 0;
      if (DecodeUnsigned(in, std::numeric_limits<T>::max(), u, dc, &TypeName)) v = static_cast<T>(u);
    } else {
      int64_t n = 0;
      if (DecodeSigned(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n, dc, &TypeName))
        v = static_cast<T>(n);
    }
  }
  static bool Empty(T v) { return v == 0; }
  static Json Schema(SchemaRegistry&) { return IntegerSchema(); }
  static std::string TypeName() {
    if constexpr (std::is_same_v<T, int>) return "int";
    else if constexpr (std::is_unsigned_v<T>) return "uint" + std::to_string(sizeof(T) * 8);
    else return "int" + std::to_string(sizeof(T) * 8);
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Encode(T v, Json& out) { EncodeFloat(v, out); }
  static void Decode(const Json& in, T& v, DecodeContext& dc) {
    // A number beyond the range of T fails this field only.
    double d = 0;
    if (DecodeFloat(in, std::numeric_limits<T>::max(), d, dc, &TypeName)) v = static_cast<T>(d);
  }
  static bool Empty(T v) { return v == 0; }
  static Json Schema(SchemaRegistry&) { return NumberSchema(); }
  static std::string TypeName() { return sizeof(T) == 4 ? "float32" : "float64"; }
};

template <>
struct Codec<std::string> {
  static void Encode(const std::string& v, Json& out) { EncodeText(v, out); }
  static void Decode(const Json& in, std::string& v, DecodeContext& dc) { DecodeText(in, v, dc); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static Json Schema(SchemaRegistry&);
  static std::string TypeName() { return "string"; }
};

// Any JSON value. Null counts as empty (absent).
template <>
struct Codec<Json> {
  static void Encode(const Json& v, Json& out) { CopyJson(v, out); }
  static void Decode(const Json& in, Json& v, DecodeContext&) { CopyJson(in, v); }
  static bool Empty(const Json& v) { return v.is_null() || v.is_discarded(); }
  static Json Schema(SchemaRegistry&);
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

// A text member read in place: decoding refers to the string inside the JSON
// value decoded, without copying it, so a record carrying a large payload
// (audio as base64) holds no second copy of it. The decoded value must
// outlive the record's use of the text: a method's params live until its
// handler returns. Assigning a string makes the member own its text. On the
// wire and in schemas it is a plain string.
class TextRef {
 public:
  TextRef() = default;
  TextRef(std::string text) : owned_(std::move(text)) {}  // NOLINT: assigned like a string
  TextRef(const TextRef& o) : owned_(o.ref_ ? std::string(*o.ref_) : o.owned_) {}
  TextRef& operator=(const TextRef& o) {
    if (this != &o) *this = TextRef(o);
    return *this;
  }
  TextRef(TextRef&&) noexcept = default;
  TextRef& operator=(TextRef&&) noexcept = default;

  std::string_view view() const { return ref_ ? std::string_view(*ref_) : std::string_view(owned_); }
  bool IsEmpty() const { return view().empty(); }

  void ToJson(Json& out) const { out = std::string(view()); }
  void FromJson(const Json& in, DecodeContext& dc);
  static Json JsonSchema(SchemaRegistry&) { return Json{{"type", "string"}}; }
  static std::string JsonTypeName() { return "string"; }

 private:
  std::string owned_;
  const std::string* ref_ = nullptr;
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

// The schema of a value that may be null (an array's stays as it is), of an
// array of items and of an object of values.
Json NullableSchema(Json s);
Json ArraySchema(Json items);
Json MapSchema(Json values);
// Makes out an empty array with room for n items; a new last item, null.
void StartArray(Json& out, size_t n);
Json& AppendItem(Json& out);
// Makes out an empty object; a new member named key (not yet in out), null.
void StartObject(Json& out);
Json& AppendMember(Json& out, const std::string& key);
// The items of an array, the members of an object.
std::span<const Json> ArrayItems(const Json& in);
const Json::object_t& ObjectMembers(const Json& in);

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
  static Json Schema(SchemaRegistry& reg) { return NullableSchema(Codec<T>::Schema(reg)); }
  static std::string TypeName() { return "*" + Codec<T>::TypeName(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Encode(const std::vector<T>& v, Json& out) {
    StartArray(out, v.size());
    for (const auto& e : v) Codec<T>::Encode(e, AppendItem(out));
  }
  static void Decode(const Json& in, std::vector<T>& v, DecodeContext& dc) {
    if (in.is_null()) {
      v.clear();
      return;
    }
    if (!in.is_array()) return dc.TypeError(in, TypeName());
    std::span<const Json> items = ArrayItems(in);
    v.clear();
    v.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) Codec<T>::Decode(items[i], v[i], dc);
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static Json Schema(SchemaRegistry& reg) { return ArraySchema(Codec<T>::Schema(reg)); }
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void Encode(const std::map<std::string, T>& v, Json& out) {
    StartObject(out);
    for (const auto& [k, e] : v) Codec<T>::Encode(e, AppendMember(out, k));
  }
  static void Decode(const Json& in, std::map<std::string, T>& v, DecodeContext& dc) {
    if (in.is_null()) {
      v.clear();
      return;
    }
    if (!in.is_object()) return dc.TypeError(in, TypeName());
    for (const auto& [k, e] : ObjectMembers(in)) Codec<T>::Decode(e, v[k], dc);
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static Json Schema(SchemaRegistry& reg) { return MapSchema(Codec<T>::Schema(reg)); }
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

// The keys of a record in declared order, embedded records' keys in place,
// with the lookup decoding uses: exact match first, then without regard to
// case.
class RecordKeys {
 public:
  RecordKeys(std::vector<const char*> keys, std::string structName);
  // The index of a key, or -1.
  int Find(const std::string& key) const;
  const std::vector<const char*>& keys() const { return keys_; }
  size_t size() const { return keys_.size(); }
  // The record's name in decoding failures ("Go struct field HelloIn.ping").
  const std::string& structName() const { return structName_; }

 private:
  std::vector<const char*> keys_;
  std::string structName_;
  std::unordered_map<std::string, int> exact_;
  std::unordered_map<std::string, int> folded_;
};

// Adds the field annotations to a property schema.
void AnnotateSchema(Json& schema, const FieldOptions& opt);

template <class T>
std::string RecordName() {
  if constexpr (requires { T::kRecordName; }) return T::kRecordName;
  else return RecordComponentName(typeid(T));
}

// The codec of a record. Its functions are declared here and defined in
// core/record_impl.h, which only the file that compiles the record's codec
// includes: an area's header declares its records with
// QUILLMAR_EXTERN_RECORD(T) and one .cpp of the area compiles them with
// QUILLMAR_INSTANTIATE_RECORD(T). Every other file calls that one copy.
template <class T>
struct RecordCodec {
  static void Encode(const T& v, Json& out);
  static void Decode(const Json& in, T& v, DecodeContext& dc);
  static bool Empty(const T&) { return false; }
  static Json Schema(SchemaRegistry& reg);
  // The record's documented name ("protocol.DidOpenTextDocumentParams"):
  // its kTypeName when it declares one, else its namespace and name.
  static std::string TypeName() {
    if constexpr (requires { T::kTypeName; }) return T::kTypeName;
    else return DemangledTypeName(typeid(T));
  }

  // For the records that embed this one.
  static void EncodeInto(const T& v, Json& out);
  static void SchemaInto(SchemaRegistry& reg, Json& props, Json& required);
  static const RecordKeys& Keys();
  // Decodes the value of the key at index i of Keys().
  static void DecodeKey(size_t i, const Json& in, T& v, DecodeContext& dc);
};

template <class T>
struct Codec<T, std::enable_if_t<HasFields<T>>> : RecordCodec<T> {};

// ---------------------------------------------------------------- entry points

template <class T>
Json ToJson(const T& v) {
  Json j;
  Codec<T>::Encode(v, j);
  return j;
}

// Runs decode over j and out; the first failure is returned.
Status RunDecode(const Json& j, void* out, void (*decode)(const Json&, void*, DecodeContext&));

// Decodes j into out with the rules above; the first failure is returned.
template <class T>
Status FromJson(const Json& j, T& out) {
  return RunDecode(j, &out,
                   [](const Json& in, void* o, DecodeContext& dc) { Codec<T>::Decode(in, *static_cast<T*>(o), dc); });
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
// one .cpp of the area instantiates it with QUILLMAR_INSTANTIATE_RECORD(T)
// (core/record_impl.h). A record that embeds or holds another calls that
// record's copy.
#define QUILLMAR_EXTERN_RECORD(T) extern template struct ::quillmar::core::RecordCodec<T>

// Parses text as JSON; the failure text names the reader's complaint.
Result<Json> ParseJson(std::string_view text);

}  // namespace quillmar::core
