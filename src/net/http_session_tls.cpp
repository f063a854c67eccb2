// HTTP sessions over TLS connections: the start, closing and the hand-over
// to a WebSocket.
#include "net/http_session_start.h"

namespace quillmar::net::internal {

QUILLMAR_INSTANTIATE_SESSION_START(TlsStream)

bool LaunchTlsSession(Core& core, std::weak_ptr<Core> weak, tcp::socket socket, std::string remote) {
  return LaunchSessionOn(core, std::move(weak), TlsStream(beast::tcp_stream(std::move(socket)), *core.tls),
                         std::move(remote), true);
}

}  // namespace quillmar::net::internal
