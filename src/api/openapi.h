// The OpenAPI 3.1 description of the helper's typed methods and of the
// messages it publishes for its clients: one POST operation per method at
// "/" + method name, schemas derived from the records.
//
// Registering an operation only records it: the schemas and the document
// are derived on first use (params checking in "testing" and
// "development", the openapi command), all operations at once in
// registration order, so a process that never reads them never builds them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/method.h"
#include "core/record.h"

namespace quillmar::api {

using core::Json;

class OpenAPIDoc {
 public:
  OpenAPIDoc(std::string title, std::string version);

  OpenAPIDoc(const OpenAPIDoc&) = delete;
  OpenAPIDoc& operator=(const OpenAPIDoc&) = delete;

  // Adds the operation of one method with the schemas of its params and
  // result records (core::SchemaOf<In>, core::SchemaOf<Out>). Operations
  // are added before the document is read from more than one thread.
  using SchemaFn = Json (*)(core::SchemaRegistry&);
  void AddOperation(const JSONRPCOperation& op, SchemaFn request, SchemaFn response);

  // The request schema of a method's operation, or null when none.
  const Json* RequestSchema(const std::string& method) const;
  const Json& Components() const { return built().reg.components(); }
  size_t OperationCount() const;
  // A failure while deriving schemas (two types under one name).
  const core::Error& err() const { return built().reg.err(); }

  // The document (3.1.0), its 3.0 form, and one schema with its
  // references rewritten to "/schemas/<name>.json".
  Json Document() const;
  Json Document30() const;
  std::optional<Json> SchemaByName(const std::string& name) const;

  const std::string& title() const { return title_; }

 private:
  struct Operation {
    JSONRPCOperation op;
    SchemaFn request, response;
  };
  // What the operations derive to.
  struct Built {
    core::SchemaRegistry reg;
    std::vector<std::pair<std::string, Json>> paths;  // path -> path item, in registration order
    std::map<std::string, Json> requestSchemas;
  };
  // The derived document, built by the first caller.
  const Built& built() const;

  std::string title_, version_;
  mutable std::mutex mu_;
  std::vector<Operation> operations_;
  mutable std::unique_ptr<Built> owned_;
  mutable std::atomic<const Built*> built_{nullptr};
};

// A JSON value written as YAML that reads back as the same value: block
// style, keys and texts plain unless they would read as another type or
// need quotes to be YAML at all.
std::string ToYaml(const Json& v);

}  // namespace quillmar::api
