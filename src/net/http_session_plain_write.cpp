// HTTP sessions over plain TCP connections: writing answers.
#include "net/http_session_write.h"

namespace quillmar::net::internal {

QUILLMAR_INSTANTIATE_SESSION_WRITE(PlainStream)

}  // namespace quillmar::net::internal
