/*
 * Keeps a bounded log of numbered messages per session, so that a remote client that reconnects
 * can be sent what it missed. Publishing numbers a message, stores it and queues it to the
 * remotes; resuming compares a client's cursor with the log and queues the events after it. One
 * mutex guards the session table, and both paths queue to the remotes while holding it.
 */
#include "remote/session_log.h"

namespace quillmar::remote {

SessionLog::SessionLog(Hub& hub, std::string epoch) : hub_(hub), epoch_(std::move(epoch)) {}

// Call with mu_ held, and don't use the reference after releasing it, since a later lookup may
// evict the entry. An unknown session is created here, so even reading a cursor can push another
// session out.
SessionLog::Entry& SessionLog::FindLocked(const std::string& agentServer, const std::string& sessionId) {
  Key key{agentServer, sessionId};
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    if (sessions_.size() >= kMaxSessions) {
      // The least recently used session without a running turn goes; when
      // every session has a turn running the table grows instead.
      auto victim = sessions_.end();
      for (auto i = sessions_.begin(); i != sessions_.end(); ++i) {
        if (i->second.activeTurns > 0) continue;
        // Each lookup takes a fresh tick, so the smallest lastUse marks the session left alone
        // longest.
        if (victim == sessions_.end() || i->second.lastUse < victim->second.lastUse) victim = i;
      }
      if (victim != sessions_.end()) sessions_.erase(victim);
    }
    it = sessions_.emplace(std::move(key), Entry{}).first;
  }
  it->second.lastUse = ++useTick_;
  return it->second;
}

int64_t SessionLog::Publish(const std::string& agentServer, const std::string& sessionId,
                            const std::string& originDevice, bool fromPrimary, Json message) {
  SharedJson envelope, dropped;
  int64_t n;
  {
    std::lock_guard lk(mu_);
    Entry& e = FindLocked(agentServer, sessionId);
    n = ++e.seq;
    Json env = Json::object();
    env.get_ref<Json::object_t&>().reserve(5);
    env["agentServer"] = agentServer;
    env["message"] = std::move(message);
    env["sessionSeq"] = n;
    env["sessionEpoch"] = epoch_;
    if (!originDevice.empty()) env["originDevice"] = originDevice;
    envelope = std::make_shared<const Json>(std::move(env));
    e.events.push_back(LoggedEvent{n, envelope});
    if (e.events.size() > kMaxEvents) {
      // Released after the lock: nobody waits on freeing an old event.
      dropped = std::move(e.events.front().params);
      e.events.pop_front();
    }
    // Queued under the lock so that remotes get events in sessionSeq order and no resume can
    // replay across a half-finished publish.
    hub_.enqueueRemotesExceptShared("", kSessionNotifyMethod, envelope);
  }
  // The app's own prompt echo reaches the phones only.
  if (!fromPrimary) hub_.NotifyPrimaryShared(core::Context(), kSessionNotifyMethod, envelope);
  return n;
}

void SessionLog::BeginTurn(const std::string& agentServer, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  ++FindLocked(agentServer, sessionId).activeTurns;
}

void SessionLog::EndTurn(const std::string& agentServer, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  Entry& e = FindLocked(agentServer, sessionId);
  // An end without a matching begin leaves the count at zero; below zero, a later turn would not
  // shield its session from eviction.
  if (e.activeTurns > 0) --e.activeTurns;
}

SessionLog::CursorValue SessionLog::Cursor(const std::string& agentServer, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  Entry& e = FindLocked(agentServer, sessionId);
  return CursorValue{epoch_, e.seq, e.activeTurns > 0};
}

bool SessionLog::ReplayLocked(Entry& e, const std::string& caller, const RemoteResumeCursor& c) {
  // Numbers from different epochs can't be compared.
  if (c.epoch != epoch_) return false;
  // Ahead of the log: the session was evicted and started over.
  if (c.seq > e.seq) return false;
  if (c.seq < e.seq) {
    if (e.seq - c.seq > kMaxReplay) return false;
    if (e.events.empty()) return false;
    // The event right after the cursor must still be held: with cursor 5, a log starting at 6 will
    // do, but one starting at 7 has lost event 6.
    if (e.events.front().seq > c.seq + 1) return false;
    // Events carry consecutive numbers ending at e.seq: the first one after
    // the cursor sits at a known distance from the back.
    size_t first = e.events.size() - static_cast<size_t>(e.seq - c.seq);
    // With events 7 to 10 held and cursor 8, first is 4 - 2 = 2, which is event 9. The check above
    // keeps the subtraction from going below zero.
    for (size_t i = first; i < e.events.size(); ++i)
      if (!hub_.enqueueToShared(caller, kSessionNotifyMethod, e.events[i].params)) return false;
  }
  // A cursor already level with the log gets here with nothing queued and still counts as resumed.
  e.lastUse = ++useTick_;
  return true;
}

std::vector<RemoteResumeResult> SessionLog::Resume(const std::string& caller,
                                                   const std::vector<RemoteResumeCursor>& cursors) {
  std::vector<RemoteResumeResult> out;
  out.reserve(cursors.size());
  // Held across all cursors, so a new event is queued either before the whole replay or after it.
  std::lock_guard lk(mu_);
  for (const auto& c : cursors) {
    RemoteResumeResult r{c.agentServer, c.sessionId, false};
    // A plain find, so a cursor for an unknown session neither creates an entry nor evicts one; it
    // is reported as not resumed.
    auto it = sessions_.find(Key{c.agentServer, c.sessionId});
    if (it != sessions_.end()) r.resumed = ReplayLocked(it->second, caller, c);
    out.push_back(std::move(r));
  }
  return out;
}

size_t SessionLog::SessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::optional<SessionLog::EntryView> SessionLog::Inspect(const std::string& agentServer,
                                                         const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(Key{agentServer, sessionId});
  if (it == sessions_.end()) return std::nullopt;
  const Entry& e = it->second;
  return EntryView{e.seq, e.events.size(), e.events.empty() ? 0 : e.events.front().seq, e.activeTurns};
}

}  // namespace quillmar::remote
