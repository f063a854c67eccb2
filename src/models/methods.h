// The local models area's rows of the method table.
#pragma once

#include "handler/registry.h"

namespace quillmar::models {

// The local inference state notice the helper sends every client.
core::Status PublishInferenceMessages(handler::MethodTable& table);

}  // namespace quillmar::models
