// The engagement area's rows of the method table.
#pragma once

#include "api/registry.h"
#include "engagement/telemetry.h"

namespace quillmar::engagement {

// "quillmar/recordTelemetry": the app's usage events, into the log.
core::Status RegisterTelemetryMethods(api::MethodTable& table, Telemetry& telemetry);

}  // namespace quillmar::engagement
