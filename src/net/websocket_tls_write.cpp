// WebSockets over TLS connections: writing, pings, closing and the end.
#include "net/websocket_conn_write.h"

namespace quillmar::net::internal {

QUILLMAR_INSTANTIATE_WS_WRITE(TlsStream)

}  // namespace quillmar::net::internal
