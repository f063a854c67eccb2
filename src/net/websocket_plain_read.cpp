// WebSockets over plain TCP connections: reading messages.
#include "net/websocket_conn_read.h"

namespace quillmar::net::internal {

QUILLMAR_INSTANTIATE_WS_READ(PlainStream)

}  // namespace quillmar::net::internal
