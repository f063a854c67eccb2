/*
 * Keeps each operation as a pair of schema functions and derives from them, on first read, one
 * snapshot that the lookups and both document forms share. Adding an operation drops the snapshot,
 * and the next read derives it anew. The mutex guards the operation list and the owning pointer,
 * while an atomic pointer lets later readers skip the lock. The 3.0 document and the single
 * schemas are rewritten copies of the 3.1 data.
 */
#include "api/openapi.h"

namespace quillmar::api {

OpenAPIDoc::OpenAPIDoc(std::string title, std::string version)
    : title_(std::move(title)), version_(std::move(version)) {}

void OpenAPIDoc::AddOperation(const JSONRPCOperation& op, SchemaFn request, SchemaFn response) {
  std::lock_guard lk(mu_);
  operations_.push_back(Operation{op, request, response});
  // A document read before this operation was added is derived again.
  built_.store(nullptr, std::memory_order_release);
  // Frees the snapshot, hence after the pointer to it is cleared. What RequestSchema, Components
  // and err returned earlier is no longer valid from here on.
  owned_.reset();
}

size_t OpenAPIDoc::OperationCount() const {
  std::lock_guard lk(mu_);
  return operations_.size();
}

const OpenAPIDoc::Built& OpenAPIDoc::built() const {
  // The acquire pairs with the release store below: a reader that sees the pointer also sees the
  // finished snapshot.
  if (const Built* b = built_.load(std::memory_order_acquire)) return *b;
  std::lock_guard lk(mu_);
  // Tested again under the lock, since another thread may have built it during the wait.
  if (!owned_) {
    auto b = std::make_unique<Built>();
    for (const auto& [op, request, response] : operations_) {
      Json req = request(b->reg);
      Json resp = response(b->reg);
      Json operation = Json::object();
      if (!op.Summary.empty()) operation["summary"] = op.Summary;
      if (!op.Description.empty()) operation["description"] = op.Description;
      operation["operationId"] = op.Method;
      // req is copied here because it is moved into requestSchemas below.
      operation["requestBody"] = {{"content", {{"application/json", {{"schema", req}}}}}};
      operation["responses"] = {
          {"200", {{"description", "OK"}, {"content", {{"application/json", {{"schema", std::move(resp)}}}}}}}};
      b->paths.emplace_back("/" + op.Method, Json{{"post", std::move(operation)}});
      b->requestSchemas[op.Method] = std::move(req);
    }
    owned_ = std::move(b);
    built_.store(owned_.get(), std::memory_order_release);
  }
  return *owned_;
}

const Json* OpenAPIDoc::RequestSchema(const std::string& method) const {
  const auto& schemas = built().requestSchemas;
  auto it = schemas.find(method);
  return it == schemas.end() ? nullptr : &it->second;
}

Json OpenAPIDoc::Document() const {
  const Built& b = built();
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", title_}, {"version", version_}};
  Json paths = Json::object();
  for (const auto& [path, item] : b.paths) paths[path] = item;
  doc["paths"] = std::move(paths);
  doc["components"] = {{"schemas", b.reg.components()}};
  return doc;
}

namespace {

// 3.1 to 3.0: type lists with "null" become "nullable"; a nullable
// reference becomes an allOf with "nullable".
Json To30(const Json& s) {
  if (s.is_array()) {
    Json out = Json::array();
    for (const auto& e : s) out.push_back(To30(e));
    return out;
  }
  if (!s.is_object()) return s;
  Json out = Json::object();
  // Children are converted first, so in the anyOf step below no branch still has a list as its
  // type, on which value("type", "") would throw.
  for (const auto& [k, v] : s.items()) out[k] = To30(v);
  if (auto t = out.find("type"); t != out.end() && t->is_array()) {
    Json rest = Json::array();
    bool nullable = false;
    for (const auto& e : *t) {
      if (e == "null") nullable = true;
      else rest.push_back(e);
    }
    // ["string", "null"] becomes type "string" with nullable; ["string", "integer", "null"]
    // becomes an anyOf of two single-type schemas with nullable.
    if (rest.size() == 1) out["type"] = rest[0];
    else if (rest.empty()) out.erase("type");
    else {
      Json alts = Json::array();
      for (const auto& r : rest) alts.push_back({{"type", r}});
      out.erase("type");
      out["anyOf"] = alts;
    }
    if (nullable) out["nullable"] = true;
  }
  if (auto a = out.find("anyOf"); a != out.end() && a->is_array()) {
    Json rest = Json::array();
    bool nullable = false;
    for (const auto& e : *a) {
      if (e.is_object() && e.size() == 1 && e.value("type", "") == "null") nullable = true;
      else rest.push_back(e);
    }
    if (nullable) {
      out.erase("anyOf");
      // OpenAPI 3.0 ignores keywords beside a $ref, so nullable has to sit outside it, next to an
      // allOf holding the one remaining branch.
      if (rest.size() == 1) out["allOf"] = rest;
      else out["anyOf"] = rest;
      out["nullable"] = true;
    }
  }
  return out;
}

void RewriteRefs(Json& s) {
  if (s.is_object()) {
    for (auto& [k, v] : s.items()) {
      if (k == "$ref" && v.is_string()) {
        std::string ref = v.get<std::string>();
        const std::string prefix = "#/components/schemas/";
        // Only the component prefix is replaced; a reference of another form stays as it is.
        if (ref.rfind(prefix, 0) == 0) v = "/schemas/" + ref.substr(prefix.size()) + ".json";
      } else {
        RewriteRefs(v);
      }
    }
  } else if (s.is_array()) {
    for (auto& e : s) RewriteRefs(e);
  }
}

}  // namespace

Json OpenAPIDoc::Document30() const {
  Json doc = To30(Document());
  // To30 copies plain texts unchanged, so the field still says 3.1.0 here.
  doc["openapi"] = "3.0.3";
  return doc;
}

std::optional<Json> OpenAPIDoc::SchemaByName(const std::string& name) const {
  const Json& components = Components();
  auto it = components.find(name);
  if (it == components.end()) return std::nullopt;
  // A copy, so that the rewriting leaves the shared components intact.
  Json s = *it;
  RewriteRefs(s);
  return s;
}

}  // namespace quillmar::api
