// Handoff legs of conversations: a prepared leg freezes the source agent's
// part of a conversation; committing it records the target session and
// rebinds the conversation in the same transaction; the committed legs are
// the conversation's history.
//
// Prepare and commit read and write inside one transaction that takes the
// database's write lock when it begins, so the checks they make (source
// still bound, leg still uncommitted, target still bound) hold until they
// commit: of two commits racing for one conversation, the second sees what
// the first did.
#include <string>
#include <vector>

#include "nav/store.h"
#include "nav/util.h"

namespace quillmar::nav {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

// How many conversations with this id are bound to the agent server and
// session (0 or 1).
Result<int64_t> countBound(const Context& ctx, dbExecutor& ex, const std::string& conversationId,
                           const std::string& agentServer, const std::string& sessionId) {
  // The id alone does not make a match: a conversation that is missing and one bound to another
  // agent or session both count 0. The query runs on the executor it is given, and both callers
  // pass their open transaction, so the answer still holds when they write.
  auto row = ex.QueryRow(ctx, "SELECT COUNT(*) FROM conversations WHERE id = ? AND agent_server = ? AND session_id = ?",
                         {conversationId, agentServer, sessionId});
  if (!row) return Fail(row.error());
  int64_t n = 0;
  if (auto st = row->Scan(n); !st) return Fail(st.error());
  return n;
}

// The JSON text of a frozen part, trimmed; empty when none was given.
std::string legJSON(const core::RawJson& raw) { return trimSpace(raw.text()); }

}  // namespace

// Stores the frozen parts as an uncommitted row keyed by the handoff id. Until
// BindConversationSessionHandoff commits that row, the same call may be repeated and replaces the
// frozen parts; after the commit a repeat changes nothing.
Status Store::PrepareConversationHandoff(const Context& ctx,
                                         const nav::ACPNavPrepareConversationHandoffParams& params) {
  if (!db) return Fail(sqlite::ErrConnDone());
  std::string handoffId = trimSpace(params.HandoffID);
  std::string conversationId = trimSpace(params.ConversationID);
  std::string source = trimSpace(params.SourceAgentServer);
  std::string sourceSession = trimSpace(params.SourceSessionID);
  std::string target = trimSpace(params.TargetAgentServer);
  std::string createdAt = trimSpace(params.CreatedAt);
  if (handoffId.empty() || conversationId.empty() || source.empty() || sourceSession.empty() || target.empty()) {
    return Fail("handoffId, conversationId, source agent/session, and target agent are required");
  }
  // Both names are trimmed by now, so "a" and "a " count as the same agent.
  if (source == target) return Fail("source and target agent servers must differ");
  // A record decoded from the wire holds well-formed JSON or nothing; the
  // parse still guards callers that build the record themselves.
  struct Part {
    // Goes into the error text, as in "handoff events must be valid JSON".
    const char* name;
    std::string text;
  };
  // The order matters: the INSERT below takes these texts as parts[0], parts[1] and parts[2] for
  // the events, turns and plan columns.
  Part parts[] = {{"events", legJSON(params.Events)}, {"turns", legJSON(params.Turns)}, {"plan", legJSON(params.Plan)}};
  for (const auto& part : parts) {
    // A missing part is refused just like a malformed one. ConversationHistory parses the stored
    // texts again and fails the whole listing on one it cannot parse, so none may get in here.
    if (part.text.empty() || !core::RawJson::FromText(part.text)) {
      return Fail(std::string("handoff ") + part.name + " must be valid JSON");
    }
  }
  // A repeated prepare overwrites created_at too, so without a time from the caller the row
  // carries the time of the latest prepare.
  if (createdAt.empty()) createdAt = nowString();

  // The input checks come first, so a refused request never takes the write lock.
  auto tx = db->Begin(ctx, sqlite::TxMode::Immediate);
  if (!tx) return Fail(Error::Wrap(tx.error(), "starting conversation handoff"));

  std::string legConversation, legSource, legSourceSession, legTarget;
  bool committed = false;
  // The lookup uses the handoff id alone. Adding the conversation to the condition would hide a
  // row of another conversation, and the upsert below would then overwrite that row's frozen
  // parts.
  auto existing = queryOptionalRow(ctx, *tx,
                                   "SELECT conversation_id, agent_server, session_id, target_agent_server, committed"
                                   " FROM conversation_legs WHERE handoff_id = ?",
                                   {handoffId}, legConversation, legSource, legSourceSession, legTarget, committed);
  if (!existing) return Fail(Error::Wrap(existing.error(), "loading existing conversation handoff"));
  if (*existing) {
    // The upsert does not touch these four columns, so a repeat that differs in one of them must
    // be refused here; otherwise the old identity would be kept with the new parts.
    if (legConversation != conversationId || legSource != source || legSourceSession != sourceSession ||
        legTarget != target) {
      return Fail("handoffId is already used by a different conversation handoff");
    }
    // Preparing a committed handoff again is a late repeat: nothing to do.
    if (committed) return {};
  }

  // This has to follow the early return for a committed leg: the commit moved the conversation to
  // the target, so a late repeat would fail this check although its work is done.
  auto bound = countBound(ctx, *tx, conversationId, source, sourceSession);
  if (!bound) return Fail(Error::Wrap(bound.error(), "checking handoff source"));
  if (*bound != 1) return Fail("conversation is no longer bound to the handoff source session");

  // The first leg of a conversation gets ordinal 0, since MAX over no rows is NULL and -1 + 1 = 0;
  // after ordinals 0 and 1 comes 2. Uncommitted legs count as well, so an aborted one can leave a
  // gap in the history. A repeated prepare keeps its first ordinal. The conversation id is passed
  // twice, once for the column and once for the subquery.
  auto r = tx->Exec(ctx,
                    "INSERT INTO conversation_legs (handoff_id, conversation_id, ordinal, agent_server, session_id,"
                    " target_agent_server, schema_version, events_json, turns_json, plan_json, created_at, committed)"
                    " VALUES (?, ?, (SELECT COALESCE(MAX(ordinal), -1) + 1 FROM conversation_legs"
                    "   WHERE conversation_id = ?), ?, ?, ?, 1, ?, ?, ?, ?, 0)"
                    " ON CONFLICT(handoff_id) DO UPDATE SET"
                    " events_json = excluded.events_json,"
                    " turns_json = excluded.turns_json,"
                    " plan_json = excluded.plan_json,"
                    " created_at = excluded.created_at"
                    " WHERE conversation_legs.committed = 0",
                    {handoffId, conversationId, conversationId, source, sourceSession, target, parts[0].text,
                     parts[1].text, parts[2].text, createdAt});
  if (!r) return Fail(Error::Wrap(r.error(), "preparing conversation handoff"));
  if (auto st = tx->Commit(); !st) return Fail(Error::Wrap(st.error(), "committing prepared conversation handoff"));
  return {};
}

// An id that is blank, unknown or already committed succeeds without deleting anything, so an
// abort can be repeated and cannot remove history. The single statement tests and deletes at once
// and needs no explicit transaction.
Status Store::AbortConversationHandoff(const Context& ctx, const std::string& handoffId) {
  if (!db) return Fail(sqlite::ErrConnDone());
  std::string id = trimSpace(handoffId);
  if (id.empty()) return {};
  auto r = db->Exec(ctx, "DELETE FROM conversation_legs WHERE handoff_id = ? AND committed = 0", {id});
  if (!r) return Fail(Error::Wrap(r.error(), "aborting conversation handoff"));
  return {};
}

// Takes one of two paths after the shared checks: an uncommitted leg is committed and the
// conversation leaves the source, while a leg already committed is treated as a retry that may
// bring a newer session.
Status Store::BindConversationSessionHandoff(const Context& ctx, const std::string& conversationId,
                                             const std::string& agentServer, const std::string& sessionId,
                                             const std::string& cwd, const std::string& handoffId) {
  if (!db) return Fail(sqlite::ErrConnDone());
  std::string id = trimSpace(conversationId);
  std::string server = trimSpace(agentServer);
  std::string session = trimSpace(sessionId);
  std::string handoff = trimSpace(handoffId);
  // cwd is not checked here; it goes to bindConversationSession as it came.
  if (id.empty() || server.empty() || session.empty() || handoff.empty()) {
    return Fail("conversationID, agentServer, sessionID, and handoffID are required");
  }

  auto tx = db->Begin(ctx, sqlite::TxMode::Immediate);
  if (!tx) return Fail(Error::Wrap(tx.error(), "starting handoff binding"));

  std::string source, sourceSession, target, targetSession;
  bool committed = false;
  // Matching the conversation too makes a handoff id of another conversation "not found". Prepare
  // leaves target_session_id unset, hence the COALESCE to "" for a leg not yet committed.
  auto prepared = queryOptionalRow(ctx, *tx,
                                   "SELECT agent_server, session_id, target_agent_server,"
                                   " COALESCE(target_session_id, ''), committed"
                                   " FROM conversation_legs WHERE handoff_id = ? AND conversation_id = ?",
                                   {handoff, id}, source, sourceSession, target, targetSession, committed);
  if (!prepared) return Fail(Error::Wrap(prepared.error(), "loading prepared conversation handoff"));
  if (!*prepared) return Fail("prepared conversation handoff not found");
  // Applies to both paths, so a retry cannot send the conversation to a different agent than the
  // one prepared.
  if (target != server) return Fail("handoff target agent does not match the new session agent");

  if (!committed) {
    // Several legs may be prepared from one source under different handoff ids. Once one commits,
    // the conversation is bound to its target, and this check refuses the others while it stays
    // there.
    auto bound = countBound(ctx, *tx, id, source, sourceSession);
    if (!bound) return Fail(Error::Wrap(bound.error(), "checking active handoff source"));
    if (*bound != 1) return Fail("conversation changed before the handoff could be committed");
    auto r = tx->Exec(ctx,
                      "UPDATE conversation_legs SET target_session_id = ?, committed = 1"
                      " WHERE handoff_id = ? AND committed = 0",
                      {session, handoff});
    if (!r) return Fail(Error::Wrap(r.error(), "committing frozen conversation leg"));
    // Exactly one row has to change from uncommitted to committed before the conversation is
    // rebound.
    if (r->rowsAffected != 1) return Fail("prepared conversation handoff was already resolved");
    // Runs on the same transaction as the leg update, and a failure returns before Commit, so the
    // leg is not recorded as committed without the conversation moving.
    if (auto st = bindConversationSession(ctx, *tx, id, server, session, cwd); !st) return Fail(st.error());
    if (auto st = tx->Commit(); !st) return Fail(Error::Wrap(st.error(), "committing handoff session binding"));
    return {};
  }

  // A retried commit: the conversation must still be where the commit put
  // it; the leg and the conversation then move to the newest session.
  auto bound = countBound(ctx, *tx, id, target, targetSession);
  if (!bound) return Fail(Error::Wrap(bound.error(), "checking committed handoff target"));
  // With a leg committed to session s1, a retry with s2 passes while the conversation is still at
  // s1, then moves both to s2. If the conversation was bound elsewhere meanwhile, the retry must
  // not pull it back.
  if (*bound != 1) return Fail("conversation changed after the handoff was committed");
  // A repeat with the same session leaves the leg as it is but still rebinds below, which passes
  // cwd on again.
  if (targetSession != session) {
    auto r = tx->Exec(ctx, "UPDATE conversation_legs SET target_session_id = ? WHERE handoff_id = ? AND committed = 1",
                      {session, handoff});
    if (!r) return Fail(Error::Wrap(r.error(), "rebinding committed conversation handoff"));
  }
  if (auto st = bindConversationSession(ctx, *tx, id, server, session, cwd); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(Error::Wrap(st.error(), "committing retried handoff session binding"));
  return {};
}

// A blank id gives an empty list, not an error. A row that cannot be read or parsed fails the
// whole call rather than returning a history with a leg missing.
Result<std::vector<nav::ACPNavConversationLeg>> Store::ConversationHistory(const Context& ctx,
                                                                           const std::string& conversationId) {
  if (!db) return Fail(sqlite::ErrConnDone());
  std::vector<nav::ACPNavConversationLeg> legs;
  std::string id = trimSpace(conversationId);
  if (id.empty()) return legs;
  // Prepared legs stay out until committed. The handoff id settles the order should two ordinals
  // be equal.
  auto rows = db->Query(ctx,
                        "SELECT handoff_id, ordinal, agent_server, session_id, target_agent_server,"
                        " COALESCE(target_session_id, ''), schema_version, events_json, turns_json, plan_json,"
                        " created_at FROM conversation_legs WHERE conversation_id = ? AND committed = 1"
                        " ORDER BY ordinal ASC, handoff_id ASC",
                        {id});
  if (!rows) return Fail(Error::Wrap(rows.error(), "listing conversation history"));
  // Next has three outcomes: an error, false at the end of the rows, or true with a row ready to
  // scan.
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(Error::Wrap(more.error(), "listing conversation history"));
    if (!*more) break;
    nav::ACPNavConversationLeg leg;
    std::string events, turns, plan;
    // The arguments follow the column order of the SELECT; a column added or moved there has to be
    // matched here.
    if (auto st = rows->Scan(leg.HandoffID, leg.Ordinal, leg.AgentServer, leg.SessionID, leg.TargetAgentServer,
                             leg.TargetSessionID, leg.SchemaVersion, events, turns, plan, leg.CreatedAt);
        !st) {
      return Fail(Error::Wrap(st.error(), "scanning conversation history"));
    }
    // dest and text are paired by index. The pointers lead into leg, so they must be used before
    // leg is moved into the list.
    core::RawJson* dest[] = {&leg.Events, &leg.Turns, &leg.Plan};
    std::string* text[] = {&events, &turns, &plan};
    for (int i = 0; i < 3; ++i) {
      auto raw = core::RawJson::FromText(*text[i]);
      if (!raw) return Fail(Error::Wrap(raw.error(), "scanning conversation history"));
      *dest[i] = std::move(*raw);
    }
    legs.push_back(std::move(leg));
  }
  return legs;
}

}  // namespace quillmar::nav
