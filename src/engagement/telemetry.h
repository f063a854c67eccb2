// Usage telemetry of "quillmar/recordTelemetry": the app's own usage events,
// stamped with the time and the configured session id, gathered for 5
// seconds and written to the log as INFO lines "telemetry". They go nowhere
// else (engagement reporting alone talks to an ingest endpoint).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/record.h"

namespace quillmar::engagement {

struct RecordTelemetryInput {
  std::string EventType;
  std::map<std::string, core::Json> Metadata;

  static auto Fields() {
    return std::make_tuple(core::Field("event_type", &RecordTelemetryInput::EventType),
                           core::Field("metadata", &RecordTelemetryInput::Metadata).Required(false));
  }
};

struct RecordTelemetryOutput {
  static auto Fields() { return std::tuple<>(); }
};

// One buffered event.
struct TelemetryEventInput {
  std::string EventType;
  std::string SessionID;
  core::TimePoint CreatedAt{};
  std::map<std::string, core::Json> Metadata;

  static auto Fields() {
    return std::make_tuple(core::Field("event_type", &TelemetryEventInput::EventType),
                           core::Field("session_id", &TelemetryEventInput::SessionID).OmitEmpty(),
                           core::Field("created_at", &TelemetryEventInput::CreatedAt),
                           core::Field("metadata", &TelemetryEventInput::Metadata).OmitEmpty());
  }
};

using TelemetryFlush = std::function<void(const core::Context&, const std::vector<TelemetryEventInput>&)>;

// Gathers events for one window: the first event of a window starts the one
// flush task, which waits, takes the whole batch and hands it to the flush
// function that came with that first event.
class TelemetryBuffer {
 public:
  // delay replaces the 5-second wait (tests); empty means 5 seconds.
  explicit TelemetryBuffer(std::function<void()> delay = nullptr);

  void Queue(TelemetryEventInput event, TelemetryFlush flush);

 private:
  struct State {
    std::mutex mx;
    bool flushPending = false;
    std::vector<TelemetryEventInput> buf;
    std::function<void()> delay;
    void FlushWait() const;
  };
  std::shared_ptr<State> state_;  // shared with the flush task
};

// What "quillmar/recordTelemetry" runs.
class Telemetry {
 public:
  // sessionID gives the "sessionId" of the current configuration snapshot
  // ("" before initialize).
  explicit Telemetry(std::function<std::string()> sessionID, std::function<void()> delay = nullptr);

  // Queues the event and answers at once; never fails.
  core::Result<RecordTelemetryOutput> RecordTelemetry(const core::Context& ctx, const RecordTelemetryInput& in);

  // One INFO line "telemetry" per event, in order, with "event_type",
  // "session_id", "created_at" and "metadata".
  static void SendTelemetry(const core::Context& ctx, const std::vector<TelemetryEventInput>& batch);

 private:
  std::function<std::string()> sessionID_;
  TelemetryBuffer buffer_;
};

}  // namespace quillmar::engagement

QUILLMAR_EXTERN_RECORD(quillmar::engagement::RecordTelemetryInput);
QUILLMAR_EXTERN_RECORD(quillmar::engagement::RecordTelemetryOutput);
QUILLMAR_EXTERN_RECORD(quillmar::engagement::TelemetryEventInput);
