// The OpenAPI 3.1 description of the helper's typed methods and of the
// messages it publishes for its clients: one POST operation per method at
// "/" + method name, schemas derived from the records.
#pragma once

#include <map>
#include <string>

#include "api/method.h"
#include "core/record.h"

namespace quillmar::api {

using core::Json;

class OpenAPIDoc {
 public:
  OpenAPIDoc(std::string title, std::string version);

  // Adds the operation of one method with the schemas of its params and
  // result records (core::SchemaOf<In>, core::SchemaOf<Out>).
  using SchemaFn = Json (*)(core::SchemaRegistry&);
  void AddOperation(const JSONRPCOperation& op, SchemaFn request, SchemaFn response);

  // The request schema of a method's operation, or null when none.
  const Json* RequestSchema(const std::string& method) const;
  const Json& Components() const { return reg_.components(); }
  size_t OperationCount() const { return operations_.size(); }
  // A failure while deriving schemas (two types under one name).
  const core::Error& err() const { return reg_.err(); }

  // The document (3.1.0), its 3.0 form, and one schema with its
  // references rewritten to "/schemas/<name>.json".
  Json Document() const;
  Json Document30() const;
  std::optional<Json> SchemaByName(const std::string& name) const;

  const std::string& title() const { return title_; }

 private:
  void AddOperationSchemas(const JSONRPCOperation& op, Json req, Json resp);

  std::string title_, version_;
  core::SchemaRegistry reg_;
  std::vector<std::pair<std::string, Json>> operations_;  // path -> path item, in registration order
  std::map<std::string, Json> requestSchemas_;
};

// A JSON value written as YAML that reads back as the same value: block
// style, keys and texts plain unless they would read as another type or
// need quotes to be YAML at all.
std::string ToYaml(const Json& v);

}  // namespace quillmar::api
