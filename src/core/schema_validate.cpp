/*
 * Walks a JSON value and a schema side by side and gathers one line of text per mismatch.
 * ValidateSchema starts a Validator at the root, and Check calls itself for references, array
 * items and object members, extending the location as it descends. A $ref or an anyOf decides the
 * outcome alone; otherwise a wrong type ends the check at that node, while the remaining keywords
 * can each add failures. An empty result means no mismatch was found.
 */
#include "core/schema_validate.h"

#include "core/gofmt.h"

namespace quillmar::core {

namespace {

constexpr const char* kRefPrefix = "#/components/schemas/";

std::string TypeOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Wider than equality in two ways: 3 is accepted as a "number", and 3.0 as an "integer" because it
// survives the round trip through int64_t, while 3.5 becomes 3 and is refused.
bool MatchesType(const std::string& want, const Json& v) {
  std::string got = TypeOf(v);
  if (want == got) return true;
  if (want == "number" && got == "integer") return true;
  if (want == "integer" && got == "number") {
    double d = v.get<double>();
    return d == static_cast<double>(static_cast<int64_t>(d));
  }
  return false;
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 gives one per code point:
// the two bytes C3 A9 count as 1.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string Shown(const Json& v) {
  std::string s = DumpJson(v);
  // A cut text is 197 bytes plus three dots, 200 in all.
  if (s.size() > 200) s = s.substr(0, 197) + "...";
  return s;
}

class Validator {
 public:
  explicit Validator(const Json& components) : components_(components) {}

  void Check(const Json& schema, const Json& v, const std::string& loc, int depth = 0) {
    // The depth limit ends the descent when schemas refer to themselves; past it nothing more is
    // reported.
    if (depth > 64 || !schema.is_object()) return;
    if (auto r = schema.find("$ref"); r != schema.end() && r->is_string()) {
      std::string ref = r->get<std::string>();
      if (ref.rfind(kRefPrefix, 0) == 0) {
        auto it = components_.find(ref.substr(std::string(kRefPrefix).size()));
        if (it != components_.end()) Check(*it, v, loc, depth + 1);
      }
      // Keywords beside $ref are not looked at, and a reference that does not resolve adds no
      // failure.
      return;
    }
    if (auto a = schema.find("anyOf"); a != schema.end() && a->is_array()) {
      bool any = false;
      for (const auto& alt : *a) {
        // Each alternative gets its own Validator, so the failures of a rejected one do not reach
        // this list; one summary line stands for them.
        Validator sub(components_);
        sub.Check(alt, v, loc, depth + 1);
        if (sub.failures.empty()) {
          any = true;
          break;
        }
      }
      if (!any) Fail("value does not match any allowed schema", loc, v);
      return;
    }
    if (auto t = schema.find("type"); t != schema.end()) {
      std::vector<std::string> types;
      if (t->is_string()) types.push_back(*t);
      else if (t->is_array())
        for (const auto& e : *t)
          if (e.is_string()) types.push_back(e);
      // No usable type name means no restriction on the type.
      bool ok = types.empty();
      for (const auto& w : types) ok = ok || MatchesType(w, v);
      if (!ok) {
        std::string want;
        for (size_t i = 0; i < types.size(); ++i) want += (i ? " or " : "") + types[i];
        Fail("expected " + want + ", but got " + TypeOf(v), loc, v);
        return;
      }
    }
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
      bool found = false;
      for (const auto& allowed : *e) found = found || allowed == v;
      if (!found) {
        std::string list;
        for (const auto& allowed : *e) list += (list.empty() ? "" : ", ") + Shown(allowed);
        Fail("value must be one of " + list, loc, v);
      }
    }
    if (v.is_string()) {
      if (auto m = schema.find("maxLength"); m != schema.end() && m->is_number_integer()) {
        size_t len = CodePoints(v.get<std::string>());
        if (len > m->get<size_t>())
          Fail("length must be <= " + std::to_string(m->get<size_t>()) + ", but got " + std::to_string(len), loc, v);
      }
    }
    if (v.is_array()) {
      if (auto items = schema.find("items"); items != schema.end()) {
        for (size_t i = 0; i < v.size(); ++i) Check(*items, v[i], loc + "/" + std::to_string(i), depth + 1);
      }
    }
    if (v.is_object()) {
      const Json* props = nullptr;
      if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;
      if (props) {
        for (const auto& [k, ps] : props->items()) {
          // An absent property is passed over here; "required" below is what reports it.
          auto it = v.find(k);
          if (it != v.end()) Check(ps, *it, loc + "/" + k, depth + 1);
        }
      }
      if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
        for (const auto& k : *req)
          if (k.is_string() && !v.contains(k.get<std::string>()))
            Fail("missing property " + GoQuote(k.get<std::string>()), loc, v);
      }
      if (auto ap = schema.find("additionalProperties"); ap != schema.end()) {
        for (const auto& [k, val] : v.items()) {
          // Names listed in properties were already checked against their own schema above.
          if (props && props->contains(k)) continue;
          if (ap->is_boolean() && !ap->get<bool>()) {
            Fail("property " + GoQuote(k) + " is not allowed", loc, v);
          } else if (ap->is_object()) {
            Check(*ap, val, loc + "/" + k, depth + 1);
          }
        }
      }
    }
  }

  std::vector<std::string> failures;

 private:
  void Fail(const std::string& msg, const std::string& loc, const Json& v) {
    // At loc "/tags/0" with the value 5 the tail reads "(#/tags/0: 5)"; the root is shown as "#".
    failures.push_back(msg + " (" + (loc.empty() ? "#" : "#" + loc) + ": " + Shown(v) + ")");
  }
  // Held by reference, so the table must outlive the validator.
  const Json& components_;
};

}  // namespace

std::vector<std::string> ValidateSchema(const Json& schema, const Json& value, const Json& components) {
  Validator v(components);
  v.Check(schema, value, "");
  return v.failures;
}

}  // namespace quillmar::core
