// The approvals store: every request of an agent that waits for the user (a
// permission for a tool call, or input through an elicitation), keyed by
// agent server, session, kind and id, in arrival order. After every change
// the whole pending set is announced through the notifier; the first valid
// answer wins. A request ends when it is answered, asked again, its session
// is cancelled, or the agent's request context ends.
//
// A waiting request holds no thread: the asynchronous entries take a
// completion that the answer (or the end of the request) calls. Changes
// that arrive while an announcement is being made are announced together
// by the next one, so a burst of n requests does not cost n full sets. The
// agent's side never waits for another's announcement (a new request
// announces itself only when none is running; withdrawals, which come all
// at once when an agent goes, are announced on a task); the app's side (an
// answer, a cancelled session) returns after the announcement that shows it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agents/records.h"
#include "core/context.h"
#include "core/json.h"

namespace quillmar::agents {

inline constexpr const char* kApprovalPermission = "permission";
inline constexpr const char* kApprovalElicitation = "elicitation";

// The outcomes of Respond.
inline constexpr const char* kRespondAccepted = "accepted";
inline constexpr const char* kRespondInvalid = "invalid";
inline constexpr const char* kRespondAlreadyResolved = "already_resolved";

class ApprovalStore : public std::enable_shared_from_this<ApprovalStore> {
 public:
  using Notifier = std::function<void(const std::vector<ACPApproval>& pending)>;
  // The system clock's now (tests fix it).
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // notify hears of every change of the pending set (none: nobody).
  explicit ApprovalStore(Notifier notify = nullptr, Now now = nullptr)
      : now_(std::move(now)), notify_(std::move(notify)) {}
  ApprovalStore(const ApprovalStore&) = delete;
  ApprovalStore& operator=(const ApprovalStore&) = delete;

  // The pending set in arrival order.
  std::vector<ACPApproval> Pending();

  // request is the agent's "session/request_permission" params; the
  // result is its response: {"outcome": {"outcome": "selected", "optionId",
  // "_meta"?}} or {"outcome": {"outcome": "cancelled"}}. done is called
  // exactly once, when the request ends (at once for a request that cannot
  // wait), on whichever thread ends it.
  using PermissionDone = std::function<void(core::Result<core::Json>)>;
  void RequestPermissionAsync(const core::Context& ctx, const std::string& agentServer, const core::Json& request,
                              PermissionDone done);
  // The same, blocking until the request ends.
  core::Result<core::Json> RequestPermission(const core::Context& ctx, const std::string& agentServer,
                                             const core::Json& request);

  struct ElicitationAnswer {
    std::string action;  // "accept", "decline", "cancel"; "cancel" when unanswered
    core::Json content;  // null when none
  };
  // Fails at once without an elicitation id.
  using ElicitationDone = std::function<void(core::Result<ElicitationAnswer>)>;
  void RequestElicitationAsync(const core::Context& ctx, const std::string& agentServer,
                               const ElicitationRequest& request, ElicitationDone done);
  // The same, blocking until the request ends.
  core::Result<ElicitationAnswer> RequestElicitation(const core::Context& ctx, const std::string& agentServer,
                                                     const ElicitationRequest& request);

  // The app's answer: "accepted", "invalid" (the request stays pending) or
  // "already_resolved" (nothing pending under that key).
  std::string Respond(const ACPApprovalsRespondParams& answer);
  // Accepts the pending url-mode elicitation of that id, in any session of
  // the agent server.
  bool ResolveElicitation(const std::string& agentServer, const std::string& elicitationId);
  // Ends every pending request of the session, unanswered.
  void CancelSession(const std::string& agentServer, const std::string& sessionId);

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string>;  // server, session, kind, id
  // (answered, answer): called once when the request ends.
  using Done = std::function<void(bool, ACPApprovalsRespondParams)>;
  // Where a waiting request receives its answer: at most one answer or one
  // close, never both.
  struct Slot {
    std::mutex mu;
    bool done = false;
    Done onDone;
    core::Context ctx;
    uint64_t ctxCallback = 0;  // the withdrawal on the end of ctx
    void Finish(const ACPApprovalsRespondParams* a);
  };
  struct Entry {
    ACPApproval approval;
    std::set<std::string> validOptions;
    std::shared_ptr<Slot> slot;
    uint64_t seq = 0;
  };

  // Adds the request and calls done when it ends.
  void Wait(const core::Context& ctx, std::set<std::string> validOptions, ACPApproval approval, Done done);
  // The agent withdrew the request (its context ended).
  void Withdraw(const Key& key, const std::shared_ptr<Slot>& slot);
  std::vector<ACPApproval> PendingLocked() const;
  enum class AnnounceMode {
    Wait,           // returns after an announcement that shows this change
    UnlessRunning,  // announces now, or leaves it to the one running
    Background,     // leaves it to the one running, or starts one on a task
  };
  // Hands the set to the notifier once it stands with this change in it.
  // Announcements are serialised, so the last one always carries the
  // latest set; changes made while one is running are taken together by
  // the next.
  void Announce(AnnounceMode mode = AnnounceMode::Wait);
  // The announcer's loop: runs until every change has been announced.
  void AnnounceChanges();
  std::string NowText() const;

  Now now_;
  std::mutex mu_;  // entries_ and nextSeq_
  std::map<Key, Entry> entries_;
  uint64_t nextSeq_ = 0;
  const Notifier notify_;
  // One announcement at a time; never taken under mu_.
  std::mutex pushMu_;
  std::condition_variable pushCv_;
  bool announcing_ = false;
  uint64_t changed_ = 0;    // changes so far
  uint64_t announced_ = 0;  // changes the last finished announcement covers
};

// Runs an asynchronous operation to its end on the calling thread: start is
// handed the completion, which may be called on any thread.
template <class T, class Start>
core::Result<T> AwaitDone(Start start) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Result<T>> out;
  start([&](core::Result<T> r) {
    std::lock_guard lk(mu);
    out.emplace(std::move(r));
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return out.has_value(); });
  return std::move(*out);
}

}  // namespace quillmar::agents
