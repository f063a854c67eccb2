// Base64 as RFC 4648 defines it: URL-safe without padding (section 5 without
// "="), and standard with padding (section 4).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::core {

// Unpadded URL-safe base64.
std::string Base64URL(std::string_view bytes);
// Standard base64 with "=" padding to a multiple of four characters.
std::string Base64Std(std::string_view bytes);
// Fails on padding or a character outside the alphabet, with Go's text
// ("illegal base64 data at input byte N").
Result<std::string> DecodeBase64URL(std::string_view text);

// Standard base64 with padding (RFC 4648 section 4); carriage returns and
// line feeds are skipped. Go's texts: "illegal base64 data at input byte N".
Result<std::string> DecodeBase64Std(std::string_view text);

}  // namespace quillmar::core
