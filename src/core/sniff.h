// Content-type sniffing for a resource of unknown type, after the WHATWG
// MIME Sniffing Standard ("identifying a resource with an unknown MIME
// type", scriptable types allowed), over at most the first 512 bytes.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::core {

// The bytes looked at.
inline constexpr size_t kSniffLength = 512;

// The sniffed type: "text/html; charset=utf-8", "text/xml; charset=utf-8",
// "application/pdf", "image/png", ... ; "text/plain; charset=utf-8" for
// bytes without binary data bytes; "application/octet-stream" otherwise.
std::string SniffContentType(std::string_view data);

}  // namespace quillmar::core
