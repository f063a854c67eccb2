// WebSockets over TLS connections.
#include "net/websocket_conn.h"

namespace quillmar::net::internal {

// Builds the connection class for TLS streams and passes upgrades on them to the shared start
// routine, moving the stream and callback along.
template class WsConn<TlsStream>;

void StartWebSocket(Core& core, TlsStream&& stream, const HandshakeRequest& req, Headers extra, WebSocketOptions opts,
                    std::string remote, UpgradeDone done) {
  StartWebSocketOn(core, std::move(stream), req, std::move(extra), std::move(opts), std::move(remote),
                   std::move(done));
}

}  // namespace quillmar::net::internal
