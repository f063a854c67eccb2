#include "engagement/telemetry.h"

#include "core/gofmt.h"
#include "core/log.h"
#include "core/tasks.h"

namespace quillmar::engagement {

TelemetryBuffer::TelemetryBuffer(std::function<void()> delay, std::chrono::milliseconds window)
    : state_(std::make_shared<State>()) {
  state_->delay = std::move(delay);
  state_->window = window;
}

bool TelemetryBuffer::State::FlushWait() {
  if (delay) {
    delay();
  } else {
    std::unique_lock lk(mx);
    waiting = true;
    cv.wait_for(lk, window, [this] { return stopped; });
    waiting = false;
    cv.notify_all();
  }
  std::lock_guard lk(mx);
  return !stopped;
}

void TelemetryBuffer::Queue(TelemetryEventInput event, TelemetryFlush flush) {
  std::lock_guard lk(state_->mx);
  // After shutdown nothing is written any more: keeping the event would
  // only grow the buffer.
  if (state_->stopped) return;
  state_->buf.push_back(std::move(event));
  if (state_->flushPending) return;
  state_->flushPending = true;
  core::WithRecover([st = state_, flush = std::move(flush)] {
    bool send = st->FlushWait();
    std::vector<TelemetryEventInput> batch;
    {
      std::lock_guard lk(st->mx);
      batch.swap(st->buf);
      st->flushPending = false;
    }
    if (send) flush(core::Context(), batch);
  });
}

void TelemetryBuffer::Shutdown() {
  std::unique_lock lk(state_->mx);
  state_->stopped = true;
  state_->cv.notify_all();
  // The waiting task needs only the lock to wake, so this is brief.
  state_->cv.wait(lk, [&] { return !state_->waiting; });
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
