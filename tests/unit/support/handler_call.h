// Calls a method of the central handler as the app would: a request with an
// id and the given params.
#pragma once

#include <string>

#include "handler/method_table.h"

namespace testsupport {

inline quillmar::rpc::Outcome CallAsApp(quillmar::handler::QuillmarHandler& h, const std::string& method,
                                        const quillmar::core::Json& params) {
  quillmar::rpc::Request r;
  r.method = method;
  r.hasParams = true;
  r.params = params;
  r.id = quillmar::rpc::RequestID::Number(1);
  return h.Handle(r);
}

}  // namespace testsupport
