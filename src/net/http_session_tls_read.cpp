// HTTP sessions over TLS connections: reading requests.
#include "net/http_session_read.h"

namespace quillmar::net::internal {

QUILLMAR_INSTANTIATE_SESSION_READ(TlsStream)

}  // namespace quillmar::net::internal
