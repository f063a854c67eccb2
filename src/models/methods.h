// The local models area's rows of the method table.
#pragma once

#include "handler/registry.h"

namespace quillmar::models {
namespace localinference {
class Server;
}

// The local inference state notice the helper sends every client.
core::Status PublishInferenceMessages(handler::MethodTable& table);
// The seven "quillmar/localInference/" methods, bound to the one server.
core::Status RegisterLocalInferenceMethods(handler::MethodTable& table, localinference::Server& server);

}  // namespace quillmar::models
