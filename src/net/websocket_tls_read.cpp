// WebSockets over TLS connections: reading messages.
#include "net/websocket_conn_read.h"

namespace quillmar::net::internal {

QUILLMAR_INSTANTIATE_WS_READ(TlsStream)

}  // namespace quillmar::net::internal
