// WebSockets over plain TCP connections: construction and the opening handshake.
#include "net/websocket_conn_accept.h"

namespace quillmar::net::internal {

QUILLMAR_INSTANTIATE_WS_ACCEPT(PlainStream)

void StartWebSocket(Core& core, PlainStream&& stream, const HandshakeRequest& req, Headers extra, WebSocketOptions opts,
                    std::string remote, UpgradeDone done) {
  StartWebSocketOn(core, std::move(stream), req, std::move(extra), std::move(opts), std::move(remote), std::move(done));
}

}  // namespace quillmar::net::internal
