// HTTP sessions over plain TCP connections.
#include "net/http_session.h"

namespace quillmar::net::internal {

template class ExchangeImpl<PlainStream>;
template class Session<PlainStream>;

bool LaunchPlainSession(Core& core, std::weak_ptr<Core> weak, tcp::socket socket, std::string remote) {
  return LaunchSessionOn(core, std::move(weak), PlainStream(std::move(socket)), std::move(remote), false);
}

}  // namespace quillmar::net::internal
