// What the command line needs of the central handler: how to build it and
// how to serve its API description.
#pragma once

#include "cmd/commands.h"

namespace quillmar::handler {

cmd::Hooks CommandHooks();

}  // namespace quillmar::handler
