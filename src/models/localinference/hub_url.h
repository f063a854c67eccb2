// The reader of a model hub's base address: lenient about the scheme, keeps
// the authority as written and percent-decodes the path.
#pragma once

#include <string>

#include "core/error.h"

namespace quillmar::models::localinference {

struct HubURLParts {
  std::string scheme, authority, path, query;
  bool hasAuthority = false;
};

core::Result<HubURLParts> ParseHubURL(const std::string& raw);

}  // namespace quillmar::models::localinference
