#include "nav/methods.h"

#include "nav/types.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavDidChangeParams);

namespace quillmar::nav {

core::Status PublishNavMessages(handler::MethodTable& t) {
  return t.Publish<ACPNavDidChangeParams>("quillmar/acpNav/didChange",
                                          "notifies the client when ACP navigation state changes");
}

}  // namespace quillmar::nav
