// The method table: every method the helper answers, registered in order
// while the central handler is built.
#pragma once

#include "core/error.h"
#include "handler/quillmar_handler.h"

namespace quillmar::handler {

// Registers the methods and the documented client-side messages.
core::Status RegisterMethods(QuillmarHandler& h);

// Builds the central handler with every method registered.
core::Result<std::shared_ptr<QuillmarHandler>> New();

}  // namespace quillmar::handler
