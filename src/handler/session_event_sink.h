// The agent server proxy's SessionEventSink over the session event log and
// the hub: numbered updates, turns and cursors go to the log; unnumbered
// deliveries go to the hub unchanged.
#pragma once

#include "agents/session_event_sink.h"
#include "remote/hub.h"
#include "remote/session_log.h"

namespace quillmar::handler {

class sessionEventSink final : public agents::SessionEventSink {
 public:
  sessionEventSink(remote::SessionLog& log, remote::Hub& hub) : log_(log), hub_(hub) {}

  int64_t PublishSessionUpdate(const std::string& agentServer, const std::string& sessionId,
                               const std::string& originDevice, bool fromPrimary, core::Json message) override {
    return log_.Publish(agentServer, sessionId, originDevice, fromPrimary, std::move(message));
  }
  void BeginTurn(const std::string& agentServer, const std::string& sessionId) override {
    log_.BeginTurn(agentServer, sessionId);
  }
  void EndTurn(const std::string& agentServer, const std::string& sessionId) override {
    log_.EndTurn(agentServer, sessionId);
  }
  agents::SessionCursor Cursor(const std::string& agentServer, const std::string& sessionId) override {
    auto c = log_.Cursor(agentServer, sessionId);
    return agents::SessionCursor{std::move(c.epoch), c.seq, c.turnActive};
  }
  void NotifyClient(const std::string& clientId, const std::string& method, const core::Json& params) override {
    hub_.NotifyClient(clientId, method, params);
  }
  void NotifyAll(const std::string& method, const core::Json& params) override { hub_.NotifyAll(method, params); }

 private:
  remote::SessionLog& log_;
  remote::Hub& hub_;
};

}  // namespace quillmar::handler
