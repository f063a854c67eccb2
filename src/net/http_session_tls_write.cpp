// HTTP sessions over TLS connections: writing answers.
#include "net/http_session_write.h"

namespace quillmar::net::internal {

QUILLMAR_INSTANTIATE_SESSION_WRITE(TlsStream)

}  // namespace quillmar::net::internal
