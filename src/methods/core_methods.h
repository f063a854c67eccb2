// Records of the central handler's own small methods.
#pragma once

#include <string>

#include "core/record.h"

namespace quillmar::methods {

struct HelloIn {
  std::string ping;
  static auto Fields() { return std::make_tuple(core::Field("ping", &HelloIn::ping).MaxLength(128)); }
};

struct HelloOut {
  std::string pong;
  static auto Fields() { return std::make_tuple(core::Field("pong", &HelloOut::pong)); }
};

struct AbortParams {
  std::string operationId;
  static auto Fields() {
    return std::make_tuple(core::Field("operationId", &AbortParams::operationId)
                               .Doc("an identifier that can be used to halt an operation"));
  }
};

struct AbortOutput {
  static auto Fields() { return std::tuple<>(); }
};

}  // namespace quillmar::methods
