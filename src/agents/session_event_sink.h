// What the agent server proxy tells the session event log and the hub: the
// start and end of prompt turns, the log's position in a session, and the
// session's messages, which the log numbers, keeps for resumption and sends
// to the app and every phone.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace quillmar::agents {

// Where a session's log stands: its epoch, the last sequence number given
// and whether a turn of the session runs.
struct SessionCursor {
  std::string Epoch;
  int64_t Seq = 0;
  bool TurnActive = false;
};

class SessionEventSink {
 public:
  virtual ~SessionEventSink() = default;
  virtual void BeginTurn(const std::string& agentServer, const std::string& sessionId) = 0;
  virtual SessionCursor Cursor(const std::string& agentServer, const std::string& sessionId) = 0;
  // The log's count of active turns of the session drops by one, never
  // below zero.
  virtual void EndTurn(const std::string& agentServer, const std::string& sessionId) = 0;
  virtual void NotifyAll(const std::string& method, const core::Json& params) = 0;
  // Exactly that client ("primary" is the app's own connection); a departed
  // client is skipped.
  virtual void NotifyClient(const std::string& clientOrigin, const std::string& method, const core::Json& params) = 0;
  // Appends message to the session's log and delivers it to every client,
  // to the app's own connection only when fromPrimary is false. Returns the
  // sequence number given to it.
  virtual int64_t PublishSessionUpdate(const std::string& agentServer, const std::string& sessionId,
                                       const std::string& originDevice, bool fromPrimary,
                                       const core::Json& message) = 0;
};

}  // namespace quillmar::agents
