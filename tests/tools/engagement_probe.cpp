// Drives the engagement client the way the central handler does, for the
// end-to-end suite that runs an ingest endpoint: reporting is switched on
// (QUILLMAR_SENTRY_DSN points at the endpoint), two usage events and one
// error are reported, then the client is closed as at shutdown. Prints
// {"enabled": bool, "closeMs": n} on standard output.
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/log.h"
#include "engagement/client.h"
#include "net/http_client.h"

using namespace quillmar;

int main() {
  core::log::Init();
  auto client = engagement::Client::NewDefault(net::DefaultHTTPClient());

  engagement::RuntimeConfig cfg;
  cfg.Enabled = true;
  cfg.CorvelEnvironment = "testing";
  cfg.CorvelHost = "vscode";
  cfg.CorvelVersion = "1.2.3";
  cfg.CorvelHostVersion = "1.90.0-beta";
  cfg.SessionID = "app-run-1";
  client->Update(cfg);

  engagement::EngagementEvent turn;
  turn.Name = "corvel_turn_finished";
  turn.Context = {"primary", "claude", "sess-1", "Claude Code", "claude-opus-4-1-20250805", "high"};
  turn.Outcome = "success";
  turn.StopReason = "end_turn";
  turn.Duration = std::chrono::milliseconds(1500);
  client->Record(turn);

  engagement::EngagementEvent message;
  message.Name = "corvel_message_submitted";
  message.Context = {"remote:phone-7/conn-3", "codex", "sess-2", "Codex", "a private model name", "turbo"};
  message.MessageKind = "prompt";
  client->Record(message);

  client->CaptureError("helper", "quillmar/acp/session/prompt",
                       core::Error::Wrap(core::Error::New("disk full"), "save conversation"));

  bool enabled = client->Enabled();
  auto start = std::chrono::steady_clock::now();
  auto closed = client->Close();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!closed) {
    std::fprintf(stderr, "close: %s\n", closed.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", nlohmann::json{{"enabled", enabled}, {"closeMs", ms}}.dump().c_str());
  return 0;
}
