// The session event log numbers every streamed update of an agent session,
// sends it to every client, and keeps the newest updates of each session in
// memory so that a phone that lost its connection can pick up where it
// stopped ("quillmar/remote/resume") instead of reloading the session.
//
// One log per process, with a fresh version-4 UUID as its epoch: cursors of
// an earlier run never resume. Nothing is stored on disk.
//
// Lock order: the log's lock, then the hub's. Publish queues to the phones
// and Resume replays while holding the log's lock, so a phone's queue gets
// the events of a session in strictly increasing order and a replay is never
// interleaved with a live event.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/hub.h"
#include "remote/records.h"

namespace quillmar::remote {

inline constexpr const char* kSessionNotifyMethod = "quillmar/jsonrpc/notify";

class SessionLog {
 public:
  // Events kept per session, sessions kept without a running turn, and
  // events replayed for one cursor (half a phone's queue).
  static constexpr size_t kMaxEvents = 2048;
  static constexpr size_t kMaxSessions = 128;
  static constexpr int64_t kMaxReplay = 512;

  struct CursorValue {
    std::string epoch;
    int64_t seq = 0;
    bool turnActive = false;
  };

  // What tests may see of one session without using it.
  struct EntryView {
    int64_t seq = 0;
    size_t events = 0;
    int64_t oldest = 0;  // sequence number of the oldest event kept; 0 when none
    int activeTurns = 0;
  };

  SessionLog(Hub& hub, std::string epoch);
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  const std::string& Epoch() const { return epoch_; }

  // Numbers message within its session, keeps it, queues it to every phone
  // and, unless fromPrimary, sends it to the app. The envelope is built once
  // and shared by the log and every recipient.
  int64_t Publish(const std::string& agentServer, const std::string& sessionId, const std::string& originDevice,
                  bool fromPrimary, Json message);
  void BeginTurn(const std::string& agentServer, const std::string& sessionId);
  void EndTurn(const std::string& agentServer, const std::string& sessionId);
  // An unknown session gets a fresh empty entry.
  CursorValue Cursor(const std::string& agentServer, const std::string& sessionId);
  // Replays to caller, for each cursor in order, the events after it;
  // "resumed" false where the session must be reloaded.
  std::vector<RemoteResumeResult> Resume(const std::string& caller, const std::vector<RemoteResumeCursor>& cursors);

  size_t SessionCount() const;
  std::optional<EntryView> Inspect(const std::string& agentServer, const std::string& sessionId) const;

 private:
  struct LoggedEvent {
    int64_t seq;
    SharedJson params;
  };
  struct Entry {
    int64_t seq = 0;
    std::deque<LoggedEvent> events;
    int activeTurns = 0;
    uint64_t lastUse = 0;
  };
  using Key = std::pair<std::string, std::string>;

  Entry& FindLocked(const std::string& agentServer, const std::string& sessionId);
  bool ReplayLocked(Entry& e, const std::string& caller, const RemoteResumeCursor& cursor);

  Hub& hub_;
  const std::string epoch_;
  mutable std::mutex mu_;
  std::map<Key, Entry> sessions_;
  uint64_t useTick_ = 0;
};

}  // namespace quillmar::remote
