// WebSockets over plain TCP connections.
#include "net/websocket_conn.h"

namespace quillmar::net::internal {

template class WsConn<PlainStream>;

void StartWebSocket(Core& core, PlainStream&& stream, const HandshakeRequest& req, Headers extra, WebSocketOptions opts,
                    std::string remote, UpgradeDone done) {
  StartWebSocketOn(core, std::move(stream), req, std::move(extra), std::move(opts), std::move(remote),
                   std::move(done));
}

}  // namespace quillmar::net::internal
