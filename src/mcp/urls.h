// The two forms of URL the connectors area reads, both kept as written: the
// strict one for request targets (an absolute URL or an absolute path) and the
// lenient one for any URL reference. Failures read `parse "<raw>": <reason>`.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/url.h"

namespace quillmar::mcp {

using ParsedURL = core::URL;

// Strict: only an absolute URL or an absolute path; "#" is ordinary text.
core::Result<ParsedURL> ParseRequestURI(std::string_view raw);
// Lenient: any URL reference; the fragment is split off first.
core::Result<ParsedURL> ParseURLReference(std::string_view raw);

}  // namespace quillmar::mcp
