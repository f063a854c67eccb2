#include "models/methods.h"

#include "models/records.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::models::LocalInferenceDidChangeParams);

namespace quillmar::models {

core::Status PublishInferenceMessages(handler::MethodTable& t) {
  return t.Publish<LocalInferenceDidChangeParams>("quillmar/localInference/didChange",
                                                  "notifies the client when local on-device inference state changes");
}

}  // namespace quillmar::models
