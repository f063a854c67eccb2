// HTTP sessions over TLS connections.
#include "net/http_session.h"

namespace quillmar::net::internal {

template class ExchangeImpl<TlsStream>;
template class Session<TlsStream>;

bool LaunchTlsSession(Core& core, std::weak_ptr<Core> weak, tcp::socket socket, std::string remote) {
  return LaunchSessionOn(core, std::move(weak), TlsStream(beast::tcp_stream(std::move(socket)), *core.tls), std::move(remote), true);
}

}  // namespace quillmar::net::internal
