// The method table in its global order, and the built central handler.
#pragma once

#include "core/error.h"
#include "handler/quillmar_handler.h"

namespace quillmar::handler {

// Registers every area's methods and documented client-side messages on
// the handler's table, in the order the table lists them.
core::Status RegisterMethods(QuillmarHandler& h);

// Builds the central handler with every method registered.
core::Result<std::shared_ptr<QuillmarHandler>> New();

}  // namespace quillmar::handler
