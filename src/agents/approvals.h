// The approvals store: every request of an agent that waits for the user (a
// permission for a tool call, or input through an elicitation), keyed by
// agent server, session, kind and id, in arrival order. After every change
// the whole pending set is announced through the notifier; the first valid
// answer wins. A request ends when it is answered, asked again, its session
// is cancelled, or the agent's request context ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

class ApprovalStore {
 public:
  using Notifier = std::function<void(const std::vector<ACPApproval>& pending)>;
  // The system clock's now (tests fix it).
  using Now = std::function<std::chrono::system_clock::time_point()>;

  ApprovalStore() = default;
  explicit ApprovalStore(Now now) : now_(std::move(now)) {}
  ApprovalStore(const ApprovalStore&) = delete;
  ApprovalStore& operator=(const ApprovalStore&) = delete;

  void SetNotifier(Notifier notify);
  // The pending set in arrival order.
  std::vector<ACPApproval> Pending();

  // Blocks until the request ends. request is the agent's
  // "session/request_permission" params; the result is its response:
  // {"outcome": {"outcome": "selected", "optionId", "_meta"?}} or
  // {"outcome": {"outcome": "cancelled"}}.
  core::Result<core::Json> RequestPermission(const core::Context& ctx, const std::string& agentServer,
                                             const core::Json& request);

  struct ElicitationAnswer {
    std::string action;  // "accept", "decline", "cancel"; "cancel" when unanswered
    core::Json content;  // null when none
  };
  // Blocks until the request ends. Fails at once without an elicitation id.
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
  // Where a waiting request receives its answer: at most one answer or one
  // close, never both.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool answered = false;
    ACPApprovalsRespondParams answer;
    void Finish(const ACPApprovalsRespondParams* a);
  };
  struct Entry {
    ACPApproval approval;
    std::set<std::string> validOptions;
    std::shared_ptr<Slot> slot;
    uint64_t seq = 0;
  };

  // (answered, answer)
  std::pair<bool, ACPApprovalsRespondParams> Wait(const core::Context& ctx, std::set<std::string> validOptions,
                                                  ACPApproval approval);
  std::vector<ACPApproval> PendingLocked() const;
  // Takes the set as it stands and hands it to the notifier. Announcements
  // are serialised, so the last one always carries the latest set.
  void Announce();
  std::string NowText() const;

  Now now_;
  std::mutex mu_;  // entries_ and nextSeq_
  std::map<Key, Entry> entries_;
  uint64_t nextSeq_ = 0;
  std::mutex notifyMu_;  // notify_ alone
  Notifier notify_;
  std::mutex pushMu_;  // one announcement at a time; never taken under mu_ or notifyMu_
};

}  // namespace quillmar::agents
