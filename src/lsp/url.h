// Document URIs: read one with the URL reader's document options, and write
// one from a scheme and a path with the path percent-escaped.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url.h"

namespace quillmar::lsp {

using URL = core::URL;
using core::PathUnescape;

// Reads raw as a document URI reference: the path, user, host and fragment
// are percent-decoded and the user and host characters checked. Failures read
// `parse "<raw>": <reason>`.
core::Result<URL> ParseURL(std::string_view raw);

// Escapes a path for a URL: ASCII letters, digits and - _ . ~ $ & + , / : ; = @
// stay; every other byte becomes "%" and two upper-case hexadecimal digits.
std::string EscapePath(std::string_view path);

// "scheme:" then, for a non-empty path, "//" and the escaped path.
std::string FormatURL(std::string_view scheme, std::string_view path);

}  // namespace quillmar::lsp
