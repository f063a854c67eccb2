// Records of the local models area that travel on the wire.
#pragma once

#include "core/record.h"

namespace quillmar::models {

// "quillmar/localInference/didChange": the local inference state.
struct LocalInferenceDidChangeParams {
  static constexpr const char* kTypeName = "methods.LocalInferenceDidChangeParams";
  core::Json state;
  static auto Fields() { return std::make_tuple(core::Field("state", &LocalInferenceDidChangeParams::state)); }
};

}  // namespace quillmar::models

QUILLMAR_EXTERN_RECORD(quillmar::models::LocalInferenceDidChangeParams);
