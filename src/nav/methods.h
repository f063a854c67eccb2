// The navigation area's rows of the method table.
#pragma once

#include "handler/registry.h"

namespace quillmar::nav {

// The navigation-state notice the helper sends every client.
core::Status PublishNavMessages(handler::MethodTable& table);

}  // namespace quillmar::nav
