// The engagement area's rows of the method table.
#pragma once

#include "engagement/telemetry.h"
#include "handler/registry.h"

namespace quillmar::engagement {

// "quillmar/recordTelemetry": the app's usage events, into the log.
core::Status RegisterTelemetryMethods(handler::MethodTable& table, Telemetry& telemetry);

}  // namespace quillmar::engagement
