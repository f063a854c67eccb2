// HTTP sessions over plain TCP connections: reading requests.
#include "net/http_session_read.h"

namespace quillmar::net::internal {

QUILLMAR_INSTANTIATE_SESSION_READ(PlainStream)

}  // namespace quillmar::net::internal
