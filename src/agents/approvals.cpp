/*
 * Holds the permission and elicitation requests that wait for an answer and settles each of them
 * once. A request enters through Wait, which puts an entry in entries_ and its callback in a Slot;
 * it leaves by an answer, a withdrawal, a newer request under the same key or the end of its
 * session. Those paths change entries_ under mu_, then call Slot::Finish, and announce the pending
 * set through notify_ when it has changed. No two of mu_, pushMu_ and a slot's mu are held
 * together, and callbacks run under none of them.
 */
#include "agents/approvals.h"

#include <algorithm>

#include "core/gofmt.h"
#include "core/record.h"
#include "core/tasks.h"

namespace quillmar::agents {

using core::Json;

// An answer and a withdrawal may race for one slot: the first to set done under mu takes the
// callback, and a later call returns without effect. A null a means the request ended unanswered.
void ApprovalStore::Slot::Finish(const ACPApprovalsRespondParams* a) {
  Done fn;
  core::Context c;
  uint64_t cb = 0;
  {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    // Moved out so that a finished slot keeps neither the callback nor the context alive, and so
    // that the callback can run after mu is released.
    fn = std::move(onDone);
    onDone = nullptr;
    c = std::move(ctx);
    cb = ctxCallback;
  }
  // The withdrawal is no longer wanted; when it is the one finishing, it has
  // already started and removing it does nothing.
  if (cb) c.RemoveOnDone(cb);
  if (fn) fn(a != nullptr, a ? *a : ACPApprovalsRespondParams{});
}

// The caller holds mu_, since the list points into entries_. Sorting by seq gives the order in
// which requests came in.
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

// Counts a change already made to entries_ and sees that a set covering it goes out. With changed_
// at 4 and a pass under way for 4, a new change becomes 5: a Wait caller sleeps through announced_
// = 4 and returns at 5, after the announcer's next pass. notify_ must not itself make a Wait call,
// which would wait for the pass it is part of.
void ApprovalStore::Announce(AnnounceMode mode) {
  std::unique_lock push(pushMu_);
  uint64_t mine = ++changed_;
  if (announcing_) {
    // The running announcer takes this change with its next set.
    if (mode == AnnounceMode::Wait) pushCv_.wait(push, [&] { return announced_ >= mine; });
    return;
  }
  announcing_ = true;
  push.unlock();
  if (mode == AnnounceMode::Background) {
    core::Go([self = shared_from_this()] { self->AnnounceChanges(); });
    return;
  }
  AnnounceChanges();
}

void ApprovalStore::AnnounceChanges() {
  std::unique_lock push(pushMu_);
  while (announced_ < changed_) {
    // Read before the set is built: changes up to covers are then certain to be in the set. Read
    // afterwards, it could count a change the set lacks.
    uint64_t covers = changed_;
    push.unlock();
    std::vector<ACPApproval> set;
    {
      std::lock_guard lk(mu_);
      set = PendingLocked();
    }
    try {
      if (notify_) notify_(set);
    } catch (...) {
      // A failed announcement still releases those waiting on it.
    }
    push.lock();
    announced_ = covers;
    pushCv_.notify_all();
  }
  // Cleared under the same hold of pushMu_ as the last loop test, so a change counted later finds
  // no announcer and starts one.
  announcing_ = false;
}

std::string ApprovalStore::NowText() const {
  return core::FormatRFC3339(now_ ? now_() : std::chrono::system_clock::now());
}

// Registers the request and returns without waiting for its answer. done may run before this
// returns, if the answer comes during the announcement.
void ApprovalStore::Wait(const core::Context& ctx, std::set<std::string> validOptions, ACPApproval approval,
                         Done done) {
  Key key{approval.agentServer, approval.sessionId, approval.kind, approval.id};
  auto slot = std::make_shared<Slot>();
  slot->onDone = std::move(done);
  slot->ctx = ctx;
  std::shared_ptr<Slot> superseded;
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) superseded = it->second.slot;
    // A replacement takes a new seq, so it moves to the end of the pending list, and a new slot,
    // by which Withdraw tells it from the request it replaced.
    entries_[key] = Entry{std::move(approval), std::move(validOptions), slot, ++nextSeq_};
  }
  if (superseded) superseded->Finish(nullptr);
  // Announced here unless an announcement is running: then that one takes
  // this request with its next set, and a burst of requests is announced
  // in a few sets rather than one each.
  Announce(AnnounceMode::UnlessRunning);
  // The agent may withdraw the request (or its connection close) while it
  // waits: nothing else holds on to it until then.
  std::weak_ptr<ApprovalStore> weak = weak_from_this();
  uint64_t cb = ctx.OnDone([weak, key, slot] {
    if (auto self = weak.lock()) self->Withdraw(key, slot);
    else slot->Finish(nullptr);
  });
  // Finish may have run before cb was known. The id is then not stored, and the callback, if it
  // fires later, finds no entry with this slot and a Finish that does nothing.
  std::lock_guard lk(slot->mu);
  if (!slot->done) slot->ctxCallback = cb;
}

void ApprovalStore::Withdraw(const Key& key, const std::shared_ptr<Slot>& slot) {
  bool removed = false;
  {
    std::lock_guard g(mu_);
    // The key alone is not enough: a newer request may have taken it over, and the old one's
    // withdrawal must leave that entry in place.
    if (auto it = entries_.find(key); it != entries_.end() && it->second.slot == slot) {
      entries_.erase(it);
      removed = true;
    }
  }
  // An answer given at this very moment has been reported "accepted"; the
  // request still counts as withdrawn.
  slot->Finish(nullptr);
  // Nobody waits for this one: a closing agent withdraws all of its
  // requests at once, and one announcement covers as many as it can.
  if (removed) Announce(AnnounceMode::Background);
}

core::Result<Json> ApprovalStore::RequestPermission(const core::Context& ctx, const std::string& agentServer,
                                                    const Json& request) {
  return AwaitDone<Json>(
      [&](PermissionDone done) { RequestPermissionAsync(ctx, agentServer, request, std::move(done)); });
}

core::Result<ApprovalStore::ElicitationAnswer> ApprovalStore::RequestElicitation(const core::Context& ctx,
                                                                                 const std::string& agentServer,
                                                                                 const ElicitationRequest& request) {
  return AwaitDone<ElicitationAnswer>(
      [&](ElicitationDone done) { RequestElicitationAsync(ctx, agentServer, request, std::move(done)); });
}

// Without a toolCallId or any options there is nothing to key or choose, so done gets the
// cancelled outcome at once, on the caller's thread, and no entry is made.
void ApprovalStore::RequestPermissionAsync(const core::Context& ctx, const std::string& agentServer,
                                           const Json& request, PermissionDone done) {
  const Json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  const Json* toolCall = nullptr;
  std::string toolCallId;
  if (auto it = request.find("toolCall"); request.is_object() && it != request.end() && it->is_object()) {
    toolCall = &*it;
    if (auto id = it->find("toolCallId"); id != it->end() && id->is_string()) toolCallId = id->get<std::string>();
  }
  const Json* options = nullptr;
  if (auto it = request.find("options"); request.is_object() && it != request.end() && it->is_array()) options = &*it;
  if (toolCallId.empty() || !options || options->empty()) return done(cancelled);

  // Respond accepts only these ids. An option without a string optionId is still shown, as the
  // options are passed on whole, but cannot be chosen.
  std::set<std::string> valid;
  for (const auto& o : *options)
    if (o.is_object())
      if (auto id = o.find("optionId"); id != o.end() && id->is_string()) valid.insert(id->get<std::string>());

  ACPApproval a;
  a.agentServer = agentServer;
  // request is known to be an object here, since toolCallId was read from it. A missing sessionId
  // leaves the field empty.
  if (auto s = request.find("sessionId"); s != request.end() && s->is_string()) a.sessionId = s->get<std::string>();
  a.kind = kApprovalPermission;
  a.id = toolCallId;
  a.permission = ACPApprovalPermission{core::RawJson::Of(*toolCall), core::RawJson::Of(*options)};
  a.createdAt = NowText();

  Wait(ctx, std::move(valid), std::move(a),
       [done = std::move(done), cancelled](bool answered, ACPApprovalsRespondParams answer) {
         if (!answered) return done(cancelled);
         Json outcome = {{"outcome", "selected"}, {"optionId", answer.optionId}};
         if (!answer.overrideRules.empty())
           outcome["_meta"] = {{"quillmar/permission_override_rules", answer.overrideRules}};
         done(Json{{"outcome", std::move(outcome)}});
       });
}

void ApprovalStore::RequestElicitationAsync(const core::Context& ctx, const std::string& agentServer,
                                            const ElicitationRequest& request, ElicitationDone done) {
  if (request.elicitationId.empty()) return done(core::Fail("approvals: elicitation without elicitationId"));
  ACPApproval a;
  a.agentServer = agentServer;
  a.sessionId = request.sessionId;
  a.kind = kApprovalElicitation;
  a.id = request.elicitationId;
  a.elicitation = request;
  a.createdAt = NowText();
  // No valid options are passed because Respond checks an elicitation by its action. An unanswered
  // one reports "cancel", the same action a person can give.
  Wait(ctx, {}, std::move(a), [done = std::move(done)](bool answered, ACPApprovalsRespondParams answer) {
    if (!answered) return done(ElicitationAnswer{"cancel", nullptr});
    done(ElicitationAnswer{answer.action, answer.content});
  });
}

// Lookup, check and removal share one hold of mu_, so of two answers to one request only one is
// accepted and the other finds it already resolved.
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
    // The entry stays, so a valid answer can still follow.
    if (!valid) return kRespondInvalid;
    slot = it->second.slot;
    entries_.erase(it);
  }
  slot->Finish(&answer);
  Announce();
  return kRespondAccepted;
}

// Accepts a pending "url" elicitation by agent and id alone. The session is not given, so the full
// key cannot be built and the entries are searched; the first match is taken.
bool ApprovalStore::ResolveElicitation(const std::string& agentServer, const std::string& elicitationId) {
  if (elicitationId.empty()) return false;
  std::shared_ptr<Slot> slot;
  ACPApprovalsRespondParams answer;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& kv) {
      const ACPApproval& a = kv.second.approval;
      return a.agentServer == agentServer && a.kind == kApprovalElicitation && a.id == elicitationId && a.elicitation &&
             a.elicitation->mode == "url";
    });
    if (it == entries_.end()) return false;
    const ACPApproval& a = it->second.approval;
    // Copied before the erase below, which ends the entry that a refers to.
    answer = ACPApprovalsRespondParams{
        .agentServer = a.agentServer, .sessionId = a.sessionId, .kind = a.kind, .id = a.id, .action = "accept"};
    slot = it->second.slot;
    entries_.erase(it);
  }
  slot->Finish(&answer);
  Announce();
  return true;
}

// Slots are gathered under mu_ and finished after it is released, so the callbacks may use the
// store; one announcement then covers all the removals.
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
