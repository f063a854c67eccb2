/*
 * Connects the voice input requests to one Server and instantiates the records they use. A
 * request's params arrive as a typed record, a lambda passes the pointer on with the caller's
 * context, and the Server's result becomes the answer. Five methods answer with the whole
 * VoiceInputState, so a client can redraw from any of them; transcribe alone answers with text.
 */
#include "models/voice/methods.h"

#include "core/record_impl.h"
#include "models/voice/records.h"
#include "models/voice/server.h"

// These ten lines match the extern lines in records.h one for one, so a new record needs a line in
// both places.
QUILLMAR_INSTANTIATE_RECORD(quillmar::models::voice::VoiceInputModel);
QUILLMAR_INSTANTIATE_RECORD(quillmar::models::voice::VoiceInputDownloadState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::models::voice::VoiceInputState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::models::voice::VoiceInputGetStateParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::models::voice::VoiceInputSetModelParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::models::voice::VoiceInputDownloadModelParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::models::voice::VoiceInputCancelDownloadParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::models::voice::VoiceInputDeleteModelParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::models::voice::VoiceInputTranscribeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::models::voice::VoiceInputTranscribeResult);

namespace quillmar::models::voice {

// The lambdas keep a reference to voice, which therefore has to outlive the table. Here the params
// go on as a pointer.
core::Status RegisterVoiceInputMethods(api::MethodTable& t, Server& voice) {
  using api::NullParams;
  using api::registerExtensionMethod;
  // getState and cancelDownload read nothing of their params, so a JSON null
  // runs them; the others refuse it.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<VoiceInputGetStateParams, VoiceInputState>(
      t, "quillmar/voiceInput/getState",
      {.description = "returns local Whisper voice input state and model catalog", .nullParams = NullParams::Absent},
      [&voice](const core::Context& ctx, const VoiceInputGetStateParams* in) { return voice.GetState(ctx, in); })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<VoiceInputSetModelParams, VoiceInputState>(
      t, "quillmar/voiceInput/setModel",
      {.description = "selects the local Whisper model used for transcription", .nullParams = NullParams::Refused},
      [&voice](const core::Context& ctx, const VoiceInputSetModelParams* in) { return voice.SetModel(ctx, in); })));
  // The answer comes once the download has been set going, not when it ends; the client follows
  // progress by asking for the state.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<VoiceInputDownloadModelParams, VoiceInputState>(
      t, "quillmar/voiceInput/downloadModel",
      {.description = "starts downloading a local Whisper model", .nullParams = NullParams::Refused},
      [&voice](const core::Context& ctx, const VoiceInputDownloadModelParams* in) {
        return voice.DownloadModel(ctx, in);
      })));
  // This call blocks until the cancelled task has ended or the request's context ends, so its
  // answer shows the download's outcome.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<VoiceInputCancelDownloadParams, VoiceInputState>(
      t, "quillmar/voiceInput/cancelDownload",
      {.description = "cancels a local Whisper model download", .nullParams = NullParams::Absent},
      [&voice](const core::Context& ctx, const VoiceInputCancelDownloadParams* in) {
        return voice.CancelDownload(ctx, in);
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<VoiceInputDeleteModelParams, VoiceInputState>(
      t, "quillmar/voiceInput/deleteModel",
      {.description = "deletes a local Whisper model from disk", .nullParams = NullParams::Refused},
      [&voice](const core::Context& ctx, const VoiceInputDeleteModelParams* in) {
        return voice.DeleteModel(ctx, in);
      })));
  // This is the one registration without a deadline, so a long recording is not cut off by the
  // limit that the other methods get.
  QUILLMAR_TRY_STATUS((api::registerExtensionMethodNoDeadline<VoiceInputTranscribeParams, VoiceInputTranscribeResult>(
      t, "quillmar/voiceInput/transcribe",
      {.description = "transcribes base64 WAV audio with the local Whisper model", .nullParams = NullParams::Refused},
      [&voice](const core::Context& ctx, const VoiceInputTranscribeParams* in) { return voice.Transcribe(ctx, in); })));
  return {};
}

}  // namespace quillmar::models::voice
