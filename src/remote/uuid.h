// Random identifiers of the remote area: session log epochs, terminal ids.
#pragma once

#include <string>

namespace quillmar::remote {

// A fresh version-4 UUID in its 36-character lower-case text form.
std::string NewUUIDv4();

}  // namespace quillmar::remote
