#include "core/record.h"

#include <cxxabi.h>

#include <cstdlib>

#include "core/gofmt.h"

namespace quillmar::core {

std::string GenericValueTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "map[string]interface {}";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "<nil>";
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
    case Json::value_t::number_float:
      return IsOutOfRangeNumber(v) ? "number out of range" : "number " + DumpJson(v);
    default: return "value";
  }
}

void DecodeContext::TypeError(const Json& value, const std::string& typeName) {
  if (err_) return;
  std::string kind = JsonKindName(value);
  // Go names a plain number "number" unless the value itself is the problem.
  if (kind.rfind("number ", 0) == 0 && !(typeName.find("int") != std::string::npos ||
                                         typeName.find("float") != std::string::npos)) {
    kind = "number";
  }
  std::string text = "json: cannot unmarshal " + kind;
  if (!path_.empty()) {
    std::string field;
    for (const auto& p : path_) {
      if (!field.empty()) field += ".";
      field += p;
    }
    text += " into Go struct field " + (structs_.empty() ? std::string() : structs_.back()) + "." + field +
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
  std::free(d);
  // "quillmar::handler::HelloIn" -> "handler.HelloIn"
  if (name.rfind("quillmar::", 0) == 0) name = name.substr(10);
  static const std::string kAnonymous = "(anonymous namespace)::";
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
  auto tmpl = full.find('<');
  std::string head = tmpl == std::string::npos ? full : full.substr(0, tmpl);
  auto dot = head.rfind('.');
  std::string name = dot == std::string::npos ? head : head.substr(dot + 1);
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

Json SchemaRegistry::Ref(const std::string& name, std::type_index type, const std::string& typeName,
                         const std::function<Json(SchemaRegistry&)>& build) {
  Json ref = {{"$ref", refPrefix + name}};
  auto it = owners_.find(name);
  if (it != owners_.end()) {
    if (it->second.first != type && !err_) {
      err_ = Error::New("duplicate name: " + name + ", new type: " + typeName + ", existing type: " +
                        it->second.second);
    }
    return ref;
  }
  owners_.emplace(name, std::make_pair(type, typeName));
  components_[name] = Json::object();  // placeholder while building (recursion)
  Json schema = build(*this);
  components_[name] = std::move(schema);
  return ref;
}

void AnnotateSchema(Json& schema, const FieldOptions& opt) {
  if (opt.doc) schema["description"] = opt.doc;
  if (opt.enumValues) {
    Json values = Json::array();
    std::string all = opt.enumValues;
    size_t start = 0;
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      values.push_back(all.substr(start, comma - start));
      start = comma + 1;
    }
    schema["enum"] = std::move(values);
  }
  if (opt.maxLength >= 0) schema["maxLength"] = opt.maxLength;
  if (opt.format) schema["format"] = opt.format;
}

std::string EncodeTime(TimePoint t) { return FormatRFC3339Nano(t); }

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
  return std::move(d.value);
}

}  // namespace quillmar::core
