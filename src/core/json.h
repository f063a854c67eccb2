// The JSON value type of the program. Objects keep their keys in insertion
// order, so records encode their keys in declared order.
#pragma once

#include <nlohmann/json.hpp>

namespace quillmar::core {
using Json = nlohmann::ordered_json;
}  // namespace quillmar::core
