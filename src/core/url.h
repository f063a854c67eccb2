// The one reader of URL references. Its callers differ in what they decode,
// what they check and what they accept: each names its own URLOptions.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::core {

struct URL {
  std::string scheme;         // lower-cased; empty when the text has none
  std::string opaque;         // the rest of "scheme:rest" when rest does not begin with "/"
  bool hasAuthority = false;  // "//" began an authority
  std::string authority;      // between "//" and the path, as written
  std::string user;           // before the last "@" of the authority, percent-decoded (Authority::kDecoded)
  std::string host;           // host and port: as written (kChecked) or percent-decoded (kDecoded)
  std::string path;           // percent-decoded, or as written with its escapes checked
  std::string rawQuery;       // after the first "?", as written
  std::string fragment;       // after "#", as written or percent-decoded

  // The host without its port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
};

struct URLOptions {
  enum class Fragment {
    kNone,       // "#" is ordinary text
    kAsWritten,  // split off first; neither checked nor decoded
    kDecoded,    // split off first and percent-decoded
    kDropped,    // split off first and dropped
  };
  enum class Authority {
    kAsWritten,  // kept whole in `authority`, not checked
    kChecked,    // the host after the last "@", as written; a port must be digits
    kDecoded,    // user information and host checked and percent-decoded; a port must be digits
  };
  Fragment fragment = Fragment::kAsWritten;
  Authority authority = Authority::kChecked;
  // Percent-decode the path; otherwise it stays as written, its escapes checked.
  bool decodePath = false;
  // Only an absolute URL or an absolute path: empty text fails with "empty
  // url", other text without a scheme must begin with "/", and "//" without a
  // scheme begins a path.
  bool requestTarget = false;
  // The scheme is any text led by an ASCII letter before the first ":" when no
  // "/" comes earlier, not only letters, digits, "+", "-" and ".".
  bool looseScheme = false;
  // "scheme:rest" whose rest does not begin with "/" is opaque; otherwise the
  // rest is read as the path.
  bool opaque = true;
  // Text without a scheme may hold ":" before its first "/".
  bool colonInFirstSegment = false;
  // "///" without a scheme is an empty authority rather than a path.
  bool emptyAuthority = false;
  // A bad escape in the path is named in the failure ("invalid URL escape \"%zz\"").
  bool quoteBadEscape = true;
  // The failure wraps its reason as its cause.
  bool reasonAsCause = false;
};

// Reads raw as a URL reference: the fragment, the query, "scheme:", then
// "//authority" when present and the path. Failures read
// `parse "<raw>": <reason>`.
Result<URL> ParseURL(std::string_view raw, const URLOptions& options);

// Percent-decodes a path: "%" must be followed by two hexadecimal digits
// (`invalid URL escape "%zz"` otherwise); "+" stays "+"; an escaped slash
// becomes a slash.
Result<std::string> PathUnescape(std::string_view s);

}  // namespace quillmar::core
