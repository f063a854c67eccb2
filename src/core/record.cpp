/*
 * Supplies the untemplated half of turning records into JSON, reading them back and describing
 * them as schemas. Decoding starts in RunDecode, goes through DecodeRecord, which maps each
 * member's key to an index, and ends in the scalar decoders; they all report to one DecodeContext,
 * which keeps the first error. Schemas are built through a SchemaRegistry, where a record is
 * stored once under its name and referred to by $ref. The caller passes in the type-specific steps
 * as function pointers, and records travel as void pointers.
 */
#include "core/record.h"

#include <cxxabi.h>

#include <cstdlib>

#include "core/gofmt.h"
#include "core/record_impl.h"

namespace quillmar::core {

std::string GenericValueTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "map[string]interface {}";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "<nil>";
    // Every kind of number ends here, integers included.
    default: return "float64";
  }
}

std::string JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // The value is part of the name, as in "number 300"; TypeError cuts it off again where it does
    // not matter.
    case Json::value_t::number_float: return IsOutOfRangeNumber(v) ? "number out of range" : "number " + DumpJson(v);
    default: return "value";
  }
}

void DecodeContext::TypeError(const Json& value, const std::string& typeName) {
  // The first error wins; decoding may go on after it, and later ones are dropped.
  if (err_) return;
  std::string kind = JsonKindName(value);
  // Go names a plain number "number" unless the value itself is the problem.
  if (kind.rfind("number ", 0) == 0 &&
      !(typeName.find("int") != std::string::npos || typeName.find("float") != std::string::npos)) {
    // 300 for an integer type stays "number 300", while for a string it becomes "number". "number
    // out of range" is shortened in the same way.
    kind = "number";
  }
  std::string text = "json: cannot unmarshal " + kind;
  if (!path_.empty()) {
    std::string field;
    for (const auto& p : path_) {
      if (!field.empty()) field += ".";
      field += p;
    }
    // The struct is the innermost one but the path is the whole one: a bad name inside outer reads
    // "Inner.outer.name".
    text += " into Go struct field " + std::string(structs_.empty() ? "" : structs_.back()) + "." + field +
            " of type " + typeName;
  } else {
    text += " into Go value of type " + typeName;
  }
  err_ = Error::New(std::move(text));
}

std::string DemangledTypeName(const std::type_info& ti) {
  int status = 0;
  char* d = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d) ? d : ti.name();
  // The demangler allocates its result with malloc; name already holds a copy, and freeing null
  // does nothing.
  std::free(d);
  // "quillmar::handler::HelloIn" -> "handler.HelloIn"
  if (name.rfind("quillmar::", 0) == 0) name = name.substr(10);
  static const std::string kAnonymous = "(anonymous namespace)::";
  // Removed before the colons are turned into dots, so a type in an unnamed namespace reads like
  // its neighbours: "handler.In".
  for (size_t pos; (pos = name.find(kAnonymous)) != std::string::npos;) name.erase(pos, kAnonymous.size());
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::string RecordComponentName(const std::type_info& ti) {
  std::string full = DemangledTypeName(ti);
  // Template arguments go first, because they may hold dots themselves: "core.Page<handler.Item>"
  // gives "Page", not "Item>".
  auto tmpl = full.find('<');
  std::string head = tmpl == std::string::npos ? full : full.substr(0, tmpl);
  auto dot = head.rfind('.');
  std::string name = dot == std::string::npos ? head : head.substr(dot + 1);
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// Returns a reference to the component and builds it on first use. A second type under a taken
// name gets the reference too, but records an error, so the caller has to look at the registry's
// error in the end.
Json SchemaRegistry::Ref(const std::string& name, std::type_index type, const std::string& typeName,
                         Json (*build)(SchemaRegistry&)) {
  Json ref = {{"$ref", refPrefix + name}};
  auto it = owners_.find(name);
  if (it != owners_.end()) {
    if (it->second.first != type && !err_) {
      err_ =
          Error::New("duplicate name: " + name + ", new type: " + typeName + ", existing type: " + it->second.second);
    }
    return ref;
  }
  // The name is taken before build runs: a record that contains itself then finds its owner above
  // and gets a reference instead of recursing without end.
  owners_.emplace(name, std::make_pair(type, typeName));
  components_[name] = Json::object();  // placeholder while building (recursion)
  Json schema = build(*this);
  // Looked up anew, since build may have added components of its own.
  components_[name] = std::move(schema);
  return ref;
}

namespace {
std::string FoldCase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

RecordKeys::RecordKeys(std::vector<const char*> keys, std::string structName)
    : keys_(std::move(keys)), structName_(std::move(structName)) {
  // The index is the key's place in the list; DecodeRecord hands it to decodeKey, so both must
  // follow the same order.
  for (size_t i = 0; i < keys_.size(); ++i) {
    exact_.emplace(keys_[i], static_cast<int>(i));
    folded_.emplace(FoldCase(keys_[i]), static_cast<int>(i));
  }
}

// An exact match comes before one that ignores case: with keys "ID" and "id", the member "id"
// finds the second. -1 means unknown.
int RecordKeys::Find(const std::string& key) const {
  if (auto it = exact_.find(key); it != exact_.end()) return it->second;
  if (auto it = folded_.find(FoldCase(key)); it != folded_.end()) return it->second;
  return -1;
}

// Null leaves the record as it was, and so does a missing member for its field. Unknown members
// are skipped. A member of the wrong type does not stop the loop; the members after it are still
// decoded.
void DecodeRecord(const Json& in, void* record, DecodeContext& dc, const RecordKeys& keys, std::string (*typeName)(),
                  DecodeKeyFn decodeKey) {
  if (in.is_null()) return;
  if (!in.is_object()) return dc.TypeError(in, typeName());
  dc.PushStruct(keys.structName().c_str());
  for (const auto& [k, val] : in.items()) {
    if (int i = keys.Find(k); i >= 0) decodeKey(static_cast<size_t>(i), val, record, dc);
  }
  dc.PopStruct();
}

// On failure out may already be partly filled, because decoding writes straight into it.
Status RunDecode(const Json& j, void* out, void (*decode)(const Json&, void*, DecodeContext&)) {
  DecodeContext dc;
  decode(j, out, dc);
  if (dc.err()) return Fail(dc.err());
  return {};
}

void DecodeContext::PushField(const char* key) { path_.push_back(key); }

// Indexing creates the member as null when it is absent, ready for the encoder to fill.
Json& FieldSlot(Json& out, const char* key) { return out[key]; }

void StartObject(Json& out) { out = Json::object(); }

void StartArray(Json& out, size_t n) {
  out = Json::array();
  out.get_ref<Json::array_t&>().reserve(n);
}

// The reference points into the array's storage and may dangle once a further item makes the array
// grow.
Json& AppendItem(Json& out) { return out.get_ref<Json::array_t&>().emplace_back(); }

// The cast reaches the vector beneath the ordered object, whose emplace_back compares no keys. A
// key added twice would therefore appear twice. As with AppendItem, the reference holds only until
// the next append.
Json& AppendMember(Json& out, const std::string& key) {
  // The keys come from a std::map: none is in out yet, so no search.
  auto& members = static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>());
  return members.emplace_back(key, nullptr).second;
}

// The span looks into the value itself, so in must outlive it and stay unchanged.
std::span<const Json> ArrayItems(const Json& in) { return in.get_ref<const Json::array_t&>(); }

const Json::object_t& ObjectMembers(const Json& in) { return in.get_ref<const Json::object_t&>(); }

void AppendKey(std::vector<const char*>& keys, const char* key) { keys.push_back(key); }

// The inner keys take the next indexes in their own order: after two outer keys, inner key 0
// becomes index 2.
void AppendEmbeddedKeys(std::vector<const char*>& keys, const RecordKeys& inner) {
  keys.insert(keys.end(), inner.keys().begin(), inner.keys().end());
}

void AddProperty(Json& props, Json& required, const FieldOptions& opt, SchemaRegistry& reg,
                 Json (*schemaOf)(SchemaRegistry&)) {
  Json schema = schemaOf(reg);
  AnnotateSchema(schema, opt);
  props[opt.key] = std::move(schema);
  // An explicit setting wins, 1 for required and 0 for optional; a negative one leaves it to
  // omitEmpty.
  bool req = opt.required >= 0 ? opt.required == 1 : !opt.omitEmpty;
  if (req) required.push_back(opt.key);
}

Json RecordSchemaRef(SchemaRegistry& reg, const std::string& name, const std::type_info& type,
                     Json (*build)(SchemaRegistry&)) {
  return reg.Ref(name, type, DemangledTypeName(type), build);
}

Json BuildRecordSchema(SchemaRegistry& reg, void (*into)(SchemaRegistry&, Json&, Json&)) {
  Json props = Json::object();
  Json required = Json::array();
  into(reg, props, required);
  Json schema = {{"type", "object"}, {"properties", std::move(props)}};
  // Left out when no property is required, rather than written as an empty list.
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

Json NullableSchema(Json s) {
  // A reference or a schema without a type has no type to widen, so null is offered as an
  // alternative beside it.
  if (s.contains("$ref") || !s.contains("type")) return Json{{"anyOf", Json::array({s, {{"type", "null"}}})}};
  if (s["type"] == "array") return s;  // arrays are never nullable
  // {"type": "string"} becomes {"type": ["string", "null"]}.
  s["type"] = Json::array({s["type"], "null"});
  return s;
}

Json ArraySchema(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

Json MapSchema(Json values) { return Json{{"type", "object"}, {"additionalProperties", std::move(values)}}; }

void AnnotateSchema(Json& schema, const FieldOptions& opt) {
  if (opt.doc) schema["description"] = opt.doc;
  if (opt.enumValues) {
    Json values = Json::array();
    std::string all = opt.enumValues;
    size_t start = 0;
    // With <= a trailing comma still yields its empty last value: "a," has size 2, start reaches 2
    // and adds "", then 3 ends the loop.
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      values.push_back(all.substr(start, comma - start));
      start = comma + 1;
    }
    schema["enum"] = std::move(values);
  }
  // Negative means no limit; 0 is a real limit and is written.
  if (opt.maxLength >= 0) schema["maxLength"] = opt.maxLength;
  if (opt.format) schema["format"] = opt.format;
}

void EncodeSigned(int64_t v, Json& out) { out = v; }
void EncodeUnsigned(uint64_t v, Json& out) { out = v; }
void EncodeFloat(double v, Json& out) { out = v; }
void EncodeText(const std::string& v, Json& out) { out = v; }
void EncodeBool(bool v, Json& out) { out = v; }
void CopyJson(const Json& in, Json& out) { out = in; }

// Returns true only when v was set. Null gives false without an error, so the caller can keep the
// old value; a wrong kind or range gives false with one. Fractions are a wrong kind, even 3.0.
bool DecodeSigned(const Json& in, int64_t min, int64_t max, int64_t& v, DecodeContext& dc, std::string (*typeName)()) {
  if (in.is_null()) return false;
  // Must come first: is_number_integer is also true for unsigned values, and one above the int64
  // range would turn negative in the second branch.
  if (in.is_number_unsigned()) {
    auto u = in.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return dc.TypeError(in, typeName()), false;
    v = static_cast<int64_t>(u);
    return true;
  }
  if (in.is_number_integer()) {
    auto n = in.get<int64_t>();
    if (n < min || n > max) return dc.TypeError(in, typeName()), false;
    v = n;
    return true;
  }
  dc.TypeError(in, typeName());
  return false;
}

bool DecodeUnsigned(const Json& in, uint64_t max, uint64_t& v, DecodeContext& dc, std::string (*typeName)()) {
  if (in.is_null()) return false;
  if (in.is_number_unsigned()) {
    auto u = in.get<uint64_t>();
    if (u > max) return dc.TypeError(in, typeName()), false;
    v = u;
    return true;
  }
  if (in.is_number_integer()) {
    auto n = in.get<int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest uint64.
    if (n < 0 || static_cast<uint64_t>(n) > max) return dc.TypeError(in, typeName()), false;
    v = static_cast<uint64_t>(n);
    return true;
  }
  dc.TypeError(in, typeName());
  return false;
}

bool DecodeFloat(const Json& in, double max, double& v, DecodeContext& dc, std::string (*typeName)()) {
  if (in.is_null()) return false;
  if (!in.is_number()) return dc.TypeError(in, typeName()), false;
  double d = in.get<double>();
  // The finite test is needed for NaN, which compares false with max and would pass. When max is
  // the largest 32-bit float, 1e39 is refused here.
  if (!std::isfinite(d) || std::fabs(d) > max) return dc.TypeError(in, typeName()), false;
  v = d;
  return true;
}

void DecodeText(const Json& in, std::string& v, DecodeContext& dc) {
  if (in.is_null()) return;
  if (!in.is_string()) return dc.TypeError(in, "string");
  v = in.get_ref<const std::string&>();
}

// Borrows the string inside in instead of copying it, so in must outlive this object's use. Null
// keeps whatever was held before.
void TextRef::FromJson(const Json& in, DecodeContext& dc) {
  if (in.is_null()) return;
  if (!in.is_string()) return dc.TypeError(in, "string");
  owned_.clear();
  ref_ = &in.get_ref<const std::string&>();
}

void DecodeBool(const Json& in, bool& v, DecodeContext& dc) {
  if (in.is_null()) return;
  if (!in.is_boolean()) return dc.TypeError(in, "bool");
  v = in.get<bool>();
}

Json IntegerSchema() { return Json{{"type", "integer"}}; }
Json NumberSchema() { return Json{{"type", "number"}}; }
Json Codec<bool>::Schema(SchemaRegistry&) { return Json{{"type", "boolean"}}; }
Json Codec<std::string>::Schema(SchemaRegistry&) { return Json{{"type", "string"}}; }
// An empty schema accepts any value.
Json Codec<Json>::Schema(SchemaRegistry&) { return Json::object(); }

std::string EncodeTime(TimePoint t) { return FormatRFC3339Nano(t); }

// t is untouched when the text does not parse.
bool DecodeTime(const std::string& s, TimePoint& t) {
  auto p = ParseRFC3339(s);
  if (!p) return false;
  t = *p;
  return true;
}

RawJson RawJson::Of(const Json& v) {
  RawJson r;
  r.text_ = DumpJson(v);
  // A number beyond a double is written as null; hold what is written.
  r.value_ = IsOutOfRangeNumber(v) ? Json(nullptr) : v;
  return r;
}

// Blank text is not an error but gives a default RawJson. Otherwise the text is kept exactly as it
// came, spacing included, next to its parsed value.
Result<RawJson> RawJson::FromText(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return RawJson();
  JsonDecoded d = DecodeJsonText(text);
  if (!d.ok) return Fail(d.error);
  RawJson r;
  r.text_ = std::string(text);
  r.value_ = std::move(d.value);
  return r;
}

Result<Json> ParseJson(std::string_view text) {
  JsonDecoded d = DecodeJsonText(text);
  if (!d.ok) return Fail(d.error);
  // A member of a local is not moved by a plain return; without std::move the whole tree would be
  // copied.
  return std::move(d.value);
}

}  // namespace quillmar::core
