// HTTP sessions over plain TCP connections: the start, closing and the hand-over
// to a WebSocket.
#include "net/http_session_start.h"

namespace quillmar::net::internal {

QUILLMAR_INSTANTIATE_SESSION_START(PlainStream)

bool LaunchPlainSession(Core& core, std::weak_ptr<Core> weak, tcp::socket socket, std::string remote) {
  return LaunchSessionOn(core, std::move(weak), PlainStream(std::move(socket)), std::move(remote), false);
}

}  // namespace quillmar::net::internal
