// The reader of a model hub's base address: lenient about the scheme, keeps
// the authority as written and percent-decodes the path.
#pragma once

#include <string>

#include "core/error.h"
#include "core/url.h"

namespace quillmar::models::localinference {

core::Result<core::URL> ParseHubURL(const std::string& raw);

}  // namespace quillmar::models::localinference
