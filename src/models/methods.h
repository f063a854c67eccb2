// The local models area's rows of the method table.
#pragma once

#include "api/registry.h"

namespace quillmar::models {
namespace localinference {
class Server;
}

// The local inference state notice the helper sends every client.
core::Status PublishInferenceMessages(api::MethodTable& table);
// The seven "quillmar/localInference/" methods, bound to the one server.
core::Status RegisterLocalInferenceMethods(api::MethodTable& table, localinference::Server& server);

}  // namespace quillmar::models
