// Usage telemetry of "quillmar/recordTelemetry": the app's own usage events,
// stamped with the time and the configured session id, gathered for 5
// seconds and written to the log as INFO lines "telemetry". They go nowhere
// else (engagement reporting alone talks to an ingest endpoint).
#pragma once

#include <chrono>
#include <condition_variable>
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
  // Each window lasts window (5 seconds in the product); delay, when set,
  // replaces the whole wait (tests).
  explicit TelemetryBuffer(std::function<void()> delay = nullptr,
                           std::chrono::milliseconds window = std::chrono::seconds(5));

  void Queue(TelemetryEventInput event, TelemetryFlush flush);

  // The process is ending: a flush task waiting out its window stops at
  // once, and neither it nor any later event writes anything (events not
  // yet written are lost, as they are when the process ends). Returns once
  // no flush task is waiting.
  void Shutdown();

 private:
  struct State {
    std::mutex mx;
    std::condition_variable cv;  // signals stopped and the end of a wait
    bool flushPending = false;
    bool waiting = false;  // a flush task is waiting out its window
    bool stopped = false;  // Shutdown ran
    std::vector<TelemetryEventInput> buf;
    std::function<void()> delay;
    std::chrono::milliseconds window;
    // Waits out the window; false when the buffer was shut down.
    bool FlushWait();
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

  // Ends the waiting of a pending flush at process end (TelemetryBuffer::Shutdown).
  void Shutdown() { buffer_.Shutdown(); }

 private:
  std::function<std::string()> sessionID_;
  TelemetryBuffer buffer_;
};

}  // namespace quillmar::engagement

QUILLMAR_EXTERN_RECORD(quillmar::engagement::RecordTelemetryInput);
QUILLMAR_EXTERN_RECORD(quillmar::engagement::RecordTelemetryOutput);
QUILLMAR_EXTERN_RECORD(quillmar::engagement::TelemetryEventInput);
