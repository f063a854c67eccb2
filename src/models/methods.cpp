/*
 * Binds the local inference requests to one Server and gives the records they carry their
 * instantiations. A request is found in the table by its method name, its params reach a small
 * lambda as a typed record, and the lambda forwards them with the caller's context to the matching
 * Server method. Six of the seven methods answer with the same LocalInferenceState, so a client
 * can treat their answers alike; only the search answers with a record of its own.
 */
#include "models/methods.h"

#include "core/record_impl.h"
#include "models/localinference/records.h"
#include "models/localinference/server.h"

namespace li = quillmar::models::localinference;

// These lines stand outside the namespace and reach the types through the li alias. A record added
// to the methods below needs its line here as well.
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceDownloadState);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceRunEstimate);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceModel);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceRuntimeState);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceState);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceGetStateParams);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceUnloadModelParams);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceSetDefaultModelParams);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceDownloadModelParams);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceCancelDownloadParams);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceDeleteModelParams);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceSearchModelsParams);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceSearchModelsState);
QUILLMAR_INSTANTIATE_RECORD(li::LocalInferenceDidChangeParams);

namespace quillmar::models {

using namespace localinference;

// A notice has a params record but no result record, since the client does not answer it. The
// table's status is handed on as it is, so the caller has to look at it.
core::Status PublishInferenceMessages(api::MethodTable& t) {
  return t.Publish<LocalInferenceDidChangeParams>("quillmar/localInference/didChange",
                                                  "notifies the client when local on-device inference state changes");
}

// Each lambda holds s by reference, so the server must outlive the table and any call still
// running through it.
core::Status RegisterLocalInferenceMethods(api::MethodTable& t, Server& s) {
  using api::NullParams;
  using api::registerExtensionMethod;
  // The inner parentheses keep the comma between the template arguments from splitting the macro's
  // argument. The handler leaves its params pointer unread, so a JSON null can be let in as
  // absent.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<LocalInferenceGetStateParams, LocalInferenceState>(
      t, "quillmar/localInference/getState",
      {.description = "returns local on-device inference state and catalog", .nullParams = NullParams::Absent},
      [&s](const core::Context& ctx, const LocalInferenceGetStateParams*) { return s.GetState(ctx); })));
  // Refusing null is what lets the handler dereference in without a test. Search, download, cancel
  // and delete below pair the two in the same way, so change neither side alone.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<LocalInferenceSetDefaultModelParams, LocalInferenceState>(
      t, "quillmar/localInference/setDefaultModel",
      {.description = "updates the default local on-device model", .nullParams = NullParams::Refused},
      [&s](const core::Context& ctx, const LocalInferenceSetDefaultModelParams* in) {
        return s.SetDefaultModel(ctx, *in);
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<LocalInferenceSearchModelsParams, LocalInferenceSearchModelsState>(
      t, "quillmar/localInference/searchModels",
      {.description = "searches Hugging Face for installable local on-device models",
       .nullParams = NullParams::Refused},
      [&s](const core::Context& ctx, const LocalInferenceSearchModelsParams* in) {
        return s.SearchModels(ctx, *in);
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<LocalInferenceDownloadModelParams, LocalInferenceState>(
      t, "quillmar/localInference/downloadModel",
      {.description = "starts downloading a local on-device model", .nullParams = NullParams::Refused},
      [&s](const core::Context& ctx, const LocalInferenceDownloadModelParams* in) {
        return s.DownloadModel(ctx, *in);
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<LocalInferenceCancelDownloadParams, LocalInferenceState>(
      t, "quillmar/localInference/cancelDownload",
      {.description = "cancels the download of a local on-device model", .nullParams = NullParams::Refused},
      [&s](const core::Context& ctx, const LocalInferenceCancelDownloadParams* in) {
        return s.CancelDownload(ctx, *in);
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<LocalInferenceDeleteModelParams, LocalInferenceState>(
      t, "quillmar/localInference/deleteModel",
      {.description = "deletes a local on-device model from disk", .nullParams = NullParams::Refused},
      [&s](const core::Context& ctx, const LocalInferenceDeleteModelParams* in) { return s.DeleteModel(ctx, *in); })));
  // Like getState, this reads nothing from its params and so accepts null.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<LocalInferenceUnloadModelParams, LocalInferenceState>(
      t, "quillmar/localInference/unloadModel",
      {.description = "releases the model resident in the local sidecar's memory", .nullParams = NullParams::Absent},
      [&s](const core::Context& ctx, const LocalInferenceUnloadModelParams*) { return s.UnloadModel(ctx); })));
  return {};
}

}  // namespace quillmar::models
