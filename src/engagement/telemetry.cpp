#include "engagement/telemetry.h"

#include <thread>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/tasks.h"

namespace quillmar::engagement {

TelemetryBuffer::TelemetryBuffer(std::function<void()> delay) : state_(std::make_shared<State>()) {
  state_->delay = std::move(delay);
}

void TelemetryBuffer::State::FlushWait() const {
  if (delay) {
    delay();
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
}

void TelemetryBuffer::Queue(TelemetryEventInput event, TelemetryFlush flush) {
  std::lock_guard lk(state_->mx);
  state_->buf.push_back(std::move(event));
  if (state_->flushPending) return;
  state_->flushPending = true;
  core::WithRecover([st = state_, flush = std::move(flush)] {
    st->FlushWait();
    std::vector<TelemetryEventInput> batch;
    {
      std::lock_guard lk(st->mx);
      batch.swap(st->buf);
      st->flushPending = false;
    }
    flush(core::Context(), batch);
  });
}

Telemetry::Telemetry(std::function<std::string()> sessionID, std::function<void()> delay)
    : sessionID_(std::move(sessionID)), buffer_(std::move(delay)) {}

core::Result<RecordTelemetryOutput> Telemetry::RecordTelemetry(const core::Context&, const RecordTelemetryInput& in) {
  TelemetryEventInput ev;
  ev.CreatedAt = std::chrono::system_clock::now();
  ev.EventType = in.EventType;
  ev.SessionID = sessionID_ ? sessionID_() : "";
  ev.Metadata = in.Metadata;
  buffer_.Queue(std::move(ev), &Telemetry::SendTelemetry);
  return RecordTelemetryOutput{};
}

void Telemetry::SendTelemetry(const core::Context&, const std::vector<TelemetryEventInput>& batch) {
  for (const auto& ev : batch) {
    std::string metadata = core::DumpJson(core::ToJson(ev.Metadata));
    core::log::Info("telemetry", {{"event_type", ev.EventType},
                                  {"session_id", ev.SessionID},
                                  {"created_at", core::FormatTimeMillis(ev.CreatedAt)},
                                  {"metadata", metadata}});
  }
}

}  // namespace quillmar::engagement
