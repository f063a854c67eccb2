/*
 * Adds the telemetry method to the method table and instantiates the record code for its input,
 * output and event types.
 */
#include "engagement/methods.h"

#include "core/record_impl.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::engagement::RecordTelemetryInput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::engagement::RecordTelemetryOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::engagement::TelemetryEventInput);

namespace quillmar::engagement {

core::Status RegisterTelemetryMethods(api::MethodTable& t, Telemetry& telemetry) {
  // The handler holds telemetry by reference, so it must outlive the table.
  return api::registerExtensionMethod<RecordTelemetryInput, RecordTelemetryOutput>(
      t, "quillmar/recordTelemetry", {.description = "record usage telemetry", .nullParams = api::NullParams::Refused},
      [&telemetry](const core::Context& ctx, const RecordTelemetryInput* in) {
        // Dereferenced without a check, relying on NullParams::Refused above.
        return telemetry.RecordTelemetry(ctx, *in);
      });
}

}  // namespace quillmar::engagement
