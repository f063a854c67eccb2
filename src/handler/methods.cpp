/*
 * Registers the handler's own small methods and keeps the functions that abort running operations.
 * An operation adds its abort function under an id, and "quillmar/abort" with that id runs it. The
 * other methods answer at once from their params or with an empty record.
 */
#include "handler/methods.h"

#include "core/record_impl.h"
#include "handler/config.h"
#include "handler/records.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::HelloIn);
QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::HelloOut);
QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::AbortParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::AbortOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::RuntimeFilesParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::RuntimeFiles);
QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::RuntimeFilesOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::GetUserConfigParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::GetUserConfigOutput);
// config.h declares this record and the next one extern, so one source file has to instantiate
// them.
QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::ClientCapabilitiesConfig);
QUILLMAR_INSTANTIATE_RECORD(quillmar::handler::Config);

namespace quillmar::handler {

using core::Result;

core::Status RegisterRuntimeFilesMethod(api::MethodTable& t) {
  return api::registerExtensionMethod<RuntimeFilesParams, RuntimeFilesOutput>(
      t, "quillmar/runtimeFiles", {.description = "Method to get a list of runtime filepath"},
      [](const core::Context&, const RuntimeFilesParams*) -> Result<RuntimeFilesOutput> {
        return RuntimeFilesOutput{};
      });
}

core::Status RegisterHelloMethod(api::MethodTable& t) {
  // Null params are refused before the lambda runs, which is why it reads through the pointer
  // unchecked.
  return api::registerExtensionMethod<HelloIn, HelloOut>(
      t, "quillmar/hello",
      {.description = "simple ping/pong endpoint for verification", .nullParams = api::NullParams::Refused},
      [](const core::Context&, const HelloIn* in) -> Result<HelloOut> { return HelloOut{in->ping}; });
}

core::Status RegisterAbortMethod(api::MethodTable& t, AbortRegistry& aborts) {
  // The registry is captured by reference and must outlive the table. An unknown id gets the same
  // empty reply as a known one.
  return api::registerExtensionMethod<AbortParams, AbortOutput>(
      t, "quillmar/abort", {.description = "aborts a long-running operation", .nullParams = api::NullParams::Refused},
      [&aborts](const core::Context&, const AbortParams* in) -> Result<AbortOutput> {
        aborts.Abort(in->operationId);
        return AbortOutput{};
      });
}

core::Status RegisterUserConfigMethod(api::MethodTable& t) {
  return api::registerExtensionMethod<GetUserConfigParams, GetUserConfigOutput>(
      t, "quillmar/getUserConfig", {.description = "retrieves the current user configuration"},
      [](const core::Context&, const GetUserConfigParams*) -> Result<GetUserConfigOutput> {
        return GetUserConfigOutput{};
      });
}

void AbortRegistry::Add(const std::string& operationId, std::function<void()> fn) {
  // Several functions may share an id; they run in the order they were added.
  std::lock_guard lk(mu_);
  listeners_[operationId].push_back(std::move(fn));
}

void AbortRegistry::Abort(const std::string& operationId) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(operationId);
    if (it != listeners_.end()) {
      // The functions are taken out under the lock but called after it is released, so one of them
      // may itself call Add or Abort without deadlock. Erasing the entry means a second Abort of
      // the same id finds nothing to run.
      fns = std::move(it->second);
      listeners_.erase(it);
    }
  }
  for (auto& f : fns) f();
}

}  // namespace quillmar::handler
