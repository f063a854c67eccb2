// Validation of a JSON value against the JSON Schemas the record layer
// derives (type, properties, required, additionalProperties, items, enum,
// maxLength, anyOf, $ref into a component table). Failures come in the
// validator's order, one line each: "message (location: value)".
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace quillmar::core {

// components: the table "#/components/schemas/<name>" references resolve in.
std::vector<std::string> ValidateSchema(const Json& schema, const Json& value, const Json& components);

}  // namespace quillmar::core
