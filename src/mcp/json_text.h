// JSON text as the helper writes its files and keychain items: the program's
// writer, with <, > and & written as \u003c, \u003e and \u0026 and the line
// and paragraph separators U+2028 and U+2029 as \u2028 and \u2029, so the
// text can be embedded anywhere without being taken for markup.
#pragma once

#include <string>

#include "core/json.h"

namespace quillmar::mcp {

// Compact when indent < 0, else that many spaces per level; no final newline.
std::string WriteJsonText(const core::Json& v, int indent = -1);

}  // namespace quillmar::mcp
