// The central handler's own small methods, as rows of the method table.
#pragma once

#include "api/registry.h"
#include "handler/services.h"

namespace quillmar::handler {

// "quillmar/runtimeFiles": the runtime files the app may open (none yet).
core::Status RegisterRuntimeFilesMethod(api::MethodTable& table);
// "quillmar/hello": ping in, pong out.
core::Status RegisterHelloMethod(api::MethodTable& table);
// "quillmar/abort": runs the abort listeners of one operation.
core::Status RegisterAbortMethod(api::MethodTable& table, AbortRegistry& aborts);
// "quillmar/getUserConfig": the user configuration (empty yet).
core::Status RegisterUserConfigMethod(api::MethodTable& table);

}  // namespace quillmar::handler
