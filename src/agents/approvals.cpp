#include "agents/approvals.h"

#include <algorithm>

#include "core/gofmt.h"
#include "core/record.h"

namespace quillmar::agents {

using core::Json;

void ApprovalStore::Slot::Finish(const ACPApprovalsRespondParams* a) {
  {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    if (a) {
      answered = true;
      answer = *a;
    }
  }
  cv.notify_all();
}

void ApprovalStore::SetNotifier(Notifier notify) {
  std::lock_guard lk(notifyMu_);
  notify_ = std::move(notify);
}

std::vector<ACPApproval> ApprovalStore::PendingLocked() const {
  std::vector<const Entry*> list;
  list.reserve(entries_.size());
  for (const auto& [k, e] : entries_) list.push_back(&e);
  std::sort(list.begin(), list.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  std::vector<ACPApproval> out;
  out.reserve(list.size());
  for (const Entry* e : list) out.push_back(e->approval);
  return out;
}

std::vector<ACPApproval> ApprovalStore::Pending() {
  std::lock_guard lk(mu_);
  return PendingLocked();
}

void ApprovalStore::Announce() {
  std::lock_guard push(pushMu_);
  std::vector<ACPApproval> set;
  {
    std::lock_guard lk(mu_);
    set = PendingLocked();
  }
  Notifier n;
  {
    std::lock_guard lk(notifyMu_);
    n = notify_;
  }
  if (n) n(set);
}

std::string ApprovalStore::NowText() const {
  return core::FormatRFC3339(now_ ? now_() : std::chrono::system_clock::now());
}

std::pair<bool, ACPApprovalsRespondParams> ApprovalStore::Wait(const core::Context& ctx,
                                                                std::set<std::string> validOptions,
                                                                ACPApproval approval) {
  Key key{approval.agentServer, approval.sessionId, approval.kind, approval.id};
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Slot> superseded;
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) superseded = it->second.slot;
    entries_[key] = Entry{std::move(approval), std::move(validOptions), slot, ++nextSeq_};
  }
  if (superseded) superseded->Finish(nullptr);
  Announce();

  std::unique_lock lk(slot->mu);
  bool ended = core::WaitUntil(ctx, slot->cv, lk, [&] { return slot->done; });
  if (ended) return {slot->answered, slot->answered ? slot->answer : ACPApprovalsRespondParams{}};
  lk.unlock();
  // The agent withdrew the request (or its connection closed): the entry
  // goes when it is still this request's.
  {
    std::lock_guard g(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.slot == slot) entries_.erase(it);
  }
  // An answer given at this very moment has been reported "accepted"; the
  // request still counts as withdrawn.
  slot->Finish(nullptr);
  Announce();
  return {false, {}};
}

core::Result<Json> ApprovalStore::RequestPermission(const core::Context& ctx, const std::string& agentServer,
                                                    const Json& request) {
  const Json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  const Json* toolCall = nullptr;
  std::string toolCallId;
  if (auto it = request.find("toolCall"); request.is_object() && it != request.end() && it->is_object()) {
    toolCall = &*it;
    if (auto id = it->find("toolCallId"); id != it->end() && id->is_string()) toolCallId = id->get<std::string>();
  }
  const Json* options = nullptr;
  if (auto it = request.find("options"); request.is_object() && it != request.end() && it->is_array())
    options = &*it;
  if (toolCallId.empty() || !options || options->empty()) return cancelled;

  std::set<std::string> valid;
  for (const auto& o : *options)
    if (o.is_object())
      if (auto id = o.find("optionId"); id != o.end() && id->is_string()) valid.insert(id->get<std::string>());

  ACPApproval a;
  a.agentServer = agentServer;
  if (auto s = request.find("sessionId"); s != request.end() && s->is_string()) a.sessionId = s->get<std::string>();
  a.kind = kApprovalPermission;
  a.id = toolCallId;
  a.permission = ACPApprovalPermission{core::RawJson::Of(*toolCall), core::RawJson::Of(*options)};
  a.createdAt = NowText();

  auto [answered, answer] = Wait(ctx, std::move(valid), std::move(a));
  if (!answered) return cancelled;
  Json outcome = {{"outcome", "selected"}, {"optionId", answer.optionId}};
  if (!answer.overrideRules.empty())
    outcome["_meta"] = {{"quillmar/permission_override_rules", answer.overrideRules}};
  return Json{{"outcome", std::move(outcome)}};
}

core::Result<ApprovalStore::ElicitationAnswer> ApprovalStore::RequestElicitation(const core::Context& ctx,
                                                                                 const std::string& agentServer,
                                                                                 const ElicitationRequest& request) {
  if (request.elicitationId.empty()) return core::Fail("approvals: elicitation without elicitationId");
  ACPApproval a;
  a.agentServer = agentServer;
  a.sessionId = request.sessionId;
  a.kind = kApprovalElicitation;
  a.id = request.elicitationId;
  a.elicitation = request;
  a.createdAt = NowText();
  auto [answered, answer] = Wait(ctx, {}, std::move(a));
  if (!answered) return ElicitationAnswer{"cancel", nullptr};
  return ElicitationAnswer{answer.action, answer.content};
}

std::string ApprovalStore::Respond(const ACPApprovalsRespondParams& answer) {
  Key key{answer.agentServer, answer.sessionId, answer.kind, answer.id};
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return kRespondAlreadyResolved;
    bool valid = false;
    if (answer.kind == kApprovalPermission) {
      valid = it->second.validOptions.count(answer.optionId) > 0;
    } else if (answer.kind == kApprovalElicitation) {
      valid = answer.action == "accept" || answer.action == "decline" || answer.action == "cancel";
    }
    if (!valid) return kRespondInvalid;
    slot = it->second.slot;
    entries_.erase(it);
  }
  slot->Finish(&answer);
  Announce();
  return kRespondAccepted;
}

bool ApprovalStore::ResolveElicitation(const std::string& agentServer, const std::string& elicitationId) {
  if (elicitationId.empty()) return false;
  std::shared_ptr<Slot> slot;
  ACPApprovalsRespondParams answer;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& kv) {
      const ACPApproval& a = kv.second.approval;
      return a.agentServer == agentServer && a.kind == kApprovalElicitation && a.id == elicitationId &&
             a.elicitation && a.elicitation->mode == "url";
    });
    if (it == entries_.end()) return false;
    const ACPApproval& a = it->second.approval;
    answer = ACPApprovalsRespondParams{.agentServer = a.agentServer, .sessionId = a.sessionId, .kind = a.kind,
                                       .id = a.id, .action = "accept"};
    slot = it->second.slot;
    entries_.erase(it);
  }
  slot->Finish(&answer);
  Announce();
  return true;
}

void ApprovalStore::CancelSession(const std::string& agentServer, const std::string& sessionId) {
  std::vector<std::shared_ptr<Slot>> removed;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.approval.agentServer == agentServer && it->second.approval.sessionId == sessionId) {
        removed.push_back(it->second.slot);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (removed.empty()) return;
  for (auto& s : removed) s->Finish(nullptr);
  Announce();
}

}  // namespace quillmar::agents
