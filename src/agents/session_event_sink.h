// What the agent server proxy reports about its sessions' streamed updates.
// The central handler implements it over the session event log and the
// hub; the proxy is handed one sink and relies on no error from it.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace quillmar::agents {

// A session's position: the log's epoch, the last sequence number and
// whether a prompt turn is running.
struct SessionCursor {
  std::string Epoch;
  int64_t Seq = 0;
  bool TurnActive = false;
};

class SessionEventSink {
 public:
  virtual ~SessionEventSink() = default;
  // Numbers one message of a session ({"jsonrpc", "method", "params"}) and
  // sends it to every client; originDevice names the phone whose prompt it
  // echoes (empty otherwise); fromPrimary keeps it from the app. Returns
  // its sequence number.
  virtual int64_t PublishSessionUpdate(const std::string& agentServer, const std::string& sessionId,
                                       const std::string& originDevice, bool fromPrimary, core::Json message) = 0;
  virtual void BeginTurn(const std::string& agentServer, const std::string& sessionId) = 0;
  virtual void EndTurn(const std::string& agentServer, const std::string& sessionId) = 0;
  virtual SessionCursor Cursor(const std::string& agentServer, const std::string& sessionId) = 0;
  // Unnumbered deliveries: to one client, or to everybody.
  virtual void NotifyClient(const std::string& clientId, const std::string& method, const core::Json& params) = 0;
  virtual void NotifyAll(const std::string& method, const core::Json& params) = 0;
};

}  // namespace quillmar::agents
