// Conversations of the navigation store: the insert-or-merge of the app's
// records, session bindings, titles, archiving, renaming, restoring and
// deleting (with the chat folders of "CHAT" conversations).
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/gofmt.h"
#include "core/json.h"
#include "nav/project_paths.h"
#include "nav/store.h"
#include "nav/util.h"

namespace quillmar::nav {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr const char* kIDEWorkspace = "IDE";
constexpr const char* kChatWorkspace = "CHAT";

// NULL for an unbound conversation.
sqlite::Arg sessionArg(const std::string& sessionId) {
  if (sessionId.empty()) return sqlite::Arg(nullptr);
  return sqlite::Arg(sessionId);
}

// The id of the conversation bound to (workspace, agent server, session),
// and whether there is one.
Result<std::optional<std::string>> existingConversationIDForSession(const Context& ctx, dbExecutor& ex,
                                                                    const std::string& workspacePath,
                                                                    const std::string& agentServer,
                                                                    const std::string& sessionId) {
  std::string id;
  auto found = queryOptionalRow(
      ctx, ex, "SELECT id FROM conversations WHERE workspace_path = ? AND agent_server = ? AND session_id = ?",
      {workspacePath, agentServer, sessionId}, id);
  if (!found) return Fail(Error::Wrap(found.error(), "looking up conversation for session"));
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(id));
}

// The id of the conversation bound to the triple, else a fresh one.
Result<std::string> conversationIDForSession(const Context& ctx, dbExecutor& ex, const std::string& workspacePath,
                                             const std::string& agentServer, const std::string& sessionId) {
  auto found = existingConversationIDForSession(ctx, ex, workspacePath, agentServer, sessionId);
  if (!found) return Fail(found.error());
  if (*found) return std::move(**found);
  return newConversationID();
}

// A conversation record after the input clean-up shared by upsert and
// restore.
struct ConversationInput {
  std::string id;
  std::string workspacePath;
  std::string agentServer;
  std::string sessionId;
  std::string cwd;
  std::vector<std::string> workingDirectories;
  const ACPNavConversation* given = nullptr;  // title, nickname, updatedAt, metadata as received
};

// Inserts the conversation or merges it into the stored row of the same id.
// Once a row has a session, its agent server and session stay; empty texts
// keep the stored title, nickname, updatedAt and metadata; a record without
// session and without updatedAt keeps touched_at (the row's place in the
// list). Either way the conversation becomes active and not archived.
Status upsertConversationTx(const Context& ctx, dbExecutor& ex, const std::string& now, const ConversationInput& in) {
  auto dirs = marshalJSONField(in.workingDirectories, core::Json::array());
  if (!dirs) return Fail(Error::Wrap(dirs.error(), "encoding conversation working directories"));
  std::string metadata = trimSpace(in.given->Metadata.text());
  auto r =
      ex.Exec(ctx,
              "INSERT INTO conversations (id, workspace_path, agent_server, session_id, cwd, title, nickname,"
              " updated_at, active, archived, working_directories_json, metadata_json, created_at, touched_at)"
              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 0, ?, ?, ?, ?)"
              " ON CONFLICT(id) DO UPDATE SET"
              " workspace_path = excluded.workspace_path,"
              " cwd = excluded.cwd,"
              " working_directories_json = excluded.working_directories_json,"
              " agent_server = CASE WHEN COALESCE(conversations.session_id, '') <> ''"
              "   THEN conversations.agent_server ELSE excluded.agent_server END,"
              " session_id = CASE WHEN COALESCE(conversations.session_id, '') <> ''"
              "   THEN conversations.session_id ELSE excluded.session_id END,"
              " title = CASE WHEN excluded.title <> '' THEN excluded.title ELSE conversations.title END,"
              " nickname = CASE WHEN excluded.nickname <> '' THEN excluded.nickname ELSE conversations.nickname END,"
              " updated_at = CASE WHEN excluded.updated_at <> '' THEN excluded.updated_at"
              "   ELSE conversations.updated_at END,"
              " metadata_json = CASE WHEN excluded.metadata_json <> '' THEN excluded.metadata_json"
              "   ELSE conversations.metadata_json END,"
              " active = 1,"
              " archived = 0,"
              " touched_at = CASE WHEN excluded.session_id IS NULL AND excluded.updated_at = ''"
              "   THEN conversations.touched_at ELSE excluded.touched_at END",
              {in.id, in.workspacePath, in.agentServer, sessionArg(in.sessionId), in.cwd, in.given->Title,
               in.given->Nickname, in.given->UpdatedAt, *dirs, metadata, now, now});
  if (!r) return Fail(Error::Wrap(r.error(), "upserting conversation"));
  return {};
}

// A conversation selected for deletion.
struct DoomedConversation {
  std::string id;
  std::string workspacePath;
  std::string cwd;
};

// The chat folder of a "CHAT" conversation that is about to be deleted: the
// folder as joined (removed without following a link in its place) and its
// cleaned form (compared with the stored cwd).
struct ChatFolder {
  std::string joined;
  std::string cleaned;
};

// The app's record with its texts trimmed and its paths cleaned.
ConversationInput cleanedInput(const ACPNavConversation& conversation) {
  ConversationInput in;
  in.given = &conversation;
  in.id = trimSpace(conversation.ID);
  in.agentServer = trimSpace(conversation.AgentServer);
  in.sessionId = trimSpace(conversation.SessionID);
  in.workspacePath = cleanWorkspacePath(conversation.WorkspacePath);
  in.cwd = cleanPath(conversation.Cwd);
  return in;
}

}  // namespace

Status Store::UpsertConversation(const Context& ctx, const ACPNavConversation& conversation) {
  if (!db) return Fail(sqlite::ErrConnDone());
  ConversationInput in = cleanedInput(conversation);
  if (in.workspacePath.empty() || in.agentServer.empty()) {
    return Fail("workspacePath and agentServer are required");
  }
  if (in.cwd.empty()) in.cwd = in.workspacePath;
  in.workingDirectories = normalizeWorkingDirectories(conversation.WorkingDirectories, in.cwd);
  if (in.id.empty() && !in.sessionId.empty()) {
    auto id = conversationIDForSession(ctx, *db, in.workspacePath, in.agentServer, in.sessionId);
    if (!id) return Fail(id.error());
    in.id = std::move(*id);
  }
  if (in.id.empty()) {
    auto id = newConversationID();
    if (!id) return Fail(id.error());
    in.id = std::move(*id);
  }
  return upsertConversationTx(ctx, *db, nowString(), in);
}

Status Store::RestoreConversation(const Context& ctx, const ACPNavConversation& conversation) {
  if (!db) return Fail(sqlite::ErrConnDone());
  ConversationInput in = cleanedInput(conversation);
  if (in.workspacePath.empty()) in.workspacePath = in.cwd;
  if (in.cwd.empty()) in.cwd = in.workspacePath;
  in.workingDirectories = normalizeWorkingDirectories(conversation.WorkingDirectories, in.cwd);
  if (in.workspacePath.empty() || in.agentServer.empty()) {
    return Fail("workspacePath and agentServer are required");
  }

  // The folder the conversation works in has to be there: a chat's own
  // folder for "CHAT", none for "IDE", else the workspace.
  if (in.workspacePath != kIDEWorkspace) {
    const std::string& folder = in.workspacePath == kChatWorkspace ? in.cwd : in.workspacePath;
    if (!pathExists(folder)) return Fail("workspace path does not exist: " + in.workspacePath);
  }

  if (!in.sessionId.empty()) {
    auto found = existingConversationIDForSession(ctx, *db, in.workspacePath, in.agentServer, in.sessionId);
    if (!found) return Fail(found.error());
    if (*found) in.id = std::move(**found);
  }
  if (in.id.empty()) {
    auto id = newConversationID();
    if (!id) return Fail(id.error());
    in.id = std::move(*id);
  }

  auto tx = db->Begin(ctx, sqlite::TxMode::Immediate);
  if (!tx) return Fail(Error::Wrap(tx.error(), "starting tx"));
  std::string now = nowString();

  if (in.workspacePath != kIDEWorkspace && in.workspacePath != kChatWorkspace) {
    NormalizedProject normalized =
        normalizeProjectForNav(in.workspacePath, pathBase(in.workspacePath), false, std::nullopt);
    if (in.cwd.empty() || in.cwd == in.workspacePath) in.cwd = normalized.project.path;
    in.workspacePath = normalized.project.path;
    if (normalized.parentRoot) {
      if (auto st = upsertProjectTx(ctx, *tx, now, *normalized.parentRoot); !st) return Fail(st.error());
    }
    if (auto st = upsertProjectTx(ctx, *tx, now, normalized.project); !st) return Fail(st.error());
  }

  if (auto st = upsertConversationTx(ctx, *tx, now, in); !st) return Fail(st.error());
  return tx->Commit();
}

Result<bool> Store::UpdateConversationTitle(const Context& ctx, const std::string& agentServer,
                                            const std::string& sessionId, const std::string& title) {
  if (!db) return Fail(sqlite::ErrConnDone());
  std::string server = trimSpace(agentServer);
  std::string session = trimSpace(sessionId);
  std::string newTitle = trimSpace(title);
  if (server.empty() || session.empty() || newTitle.empty()) return false;
  auto r = db->Exec(ctx,
                    "UPDATE conversations SET title = ?, touched_at = ?"
                    " WHERE agent_server = ? AND session_id = ? AND title <> ?",
                    {newTitle, nowString(), server, session, newTitle});
  if (!r) return Fail(Error::Wrap(r.error(), "updating conversation title"));
  return r->rowsAffected > 0;
}

Status Store::ArchiveConversation(const Context& ctx, const std::string& workspacePath,
                                  const std::string& conversationId, const std::string& agentServer,
                                  const std::string& sessionId) {
  if (!db) return Fail(sqlite::ErrConnDone());
  std::string workspace = cleanWorkspacePath(workspacePath);
  std::string id = trimSpace(conversationId);
  std::string now = nowString();
  if (!id.empty()) {
    auto r = db->Exec(ctx, "UPDATE conversations SET active = 0, archived = 1, touched_at = ? WHERE id = ?", {now, id});
    if (!r) return Fail(Error::Wrap(r.error(), "archiving conversation"));
    return {};
  }
  auto r = db->Exec(ctx,
                    "UPDATE conversations SET active = 0, archived = 1, touched_at = ?"
                    " WHERE agent_server = ? AND session_id = ? AND (workspace_path = ? OR cwd = ?)",
                    {now, agentServer, sessionId, workspace, workspace});
  if (!r) return Fail(Error::Wrap(r.error(), "archiving conversation"));
  if (r->rowsAffected > 0 || sessionId.empty()) return {};
  // The app may name the session under another folder than the one stored:
  // archive the session wherever it lives.
  r = db->Exec(ctx,
               "UPDATE conversations SET active = 0, archived = 1, touched_at = ?"
               " WHERE agent_server = ? AND session_id = ?",
               {now, agentServer, sessionId});
  if (!r) return Fail(Error::Wrap(r.error(), "archiving conversation"));
  return {};
}

Status Store::RenameConversation(const Context& ctx, const std::string& conversationId, const std::string& nickname,
                                 const std::string& title) {
  if (!db) return Fail(sqlite::ErrConnDone());
  std::string id = trimSpace(conversationId);
  std::string name = trimSpace(nickname);
  std::string newTitle = trimSpace(title);
  if (id.empty()) return Fail("conversation id is required");
  if (name.empty()) return Fail("conversation name is required");
  auto r = db->Exec(ctx,
                    "UPDATE conversations SET nickname = ?,"
                    " title = CASE WHEN ? <> '' THEN ? ELSE title END, touched_at = ? WHERE id = ?",
                    {name, newTitle, newTitle, nowString(), id});
  if (!r) return Fail(Error::Wrap(r.error(), "renaming conversation"));
  if (r->rowsAffected == 0) return Fail("conversation not found: " + id);
  return {};
}

namespace {

// Deletes the conversations that condition selects (a constant of this file
// with bound arguments), their handoff legs through the foreign key, and the
// chat folders of the "CHAT" ones. Every chat folder is checked before
// anything is deleted, and the folders are removed only once the rows are
// gone for good, so a refused or failed deletion leaves both rows and
// folders as they were.
Status deleteConversations(const Context& ctx, sqlite::DB& db, std::string_view condition, const sqlite::Args& args) {
  auto tx = db.Begin(ctx, sqlite::TxMode::Immediate);
  if (!tx) return Fail(Error::Wrap(tx.error(), "starting conversation deletion"));

  std::vector<DoomedConversation> doomed;
  {
    auto rows = tx->Query(
        ctx, std::string("SELECT id, workspace_path, cwd FROM conversations WHERE ") + std::string(condition), args);
    if (!rows) return Fail(Error::Wrap(rows.error(), "listing conversations to delete"));
    for (;;) {
      auto more = rows->Next();
      if (!more) return Fail(Error::Wrap(more.error(), "listing conversations to delete"));
      if (!*more) break;
      DoomedConversation c;
      if (auto st = rows->Scan(c.id, c.workspacePath, c.cwd); !st) {
        return Fail(Error::Wrap(st.error(), "scanning conversation to delete"));
      }
      doomed.push_back(std::move(c));
    }
  }

  std::vector<ChatFolder> folders;
  for (const auto& c : doomed) {
    if (c.workspacePath != kChatWorkspace) continue;
    ChatFolder folder{chatStoragePath(c.id), ""};
    folder.cleaned = cleanPath(folder.joined);
    // Only a chat's own folder is ever removed: a stored cwd anywhere else
    // refuses the whole deletion.
    if (cleanPath(c.cwd) != folder.cleaned) {
      return Fail("refusing to delete unexpected chat working directory " + core::GoQuote(c.cwd) + " (expected " +
                  core::GoQuote(folder.cleaned) + ")");
    }
    folders.push_back(std::move(folder));
  }

  auto r = tx->Exec(ctx, std::string("DELETE FROM conversations WHERE ") + std::string(condition), args);
  if (!r) return Fail(Error::Wrap(r.error(), "deleting conversations"));
  if (auto st = tx->Commit(); !st) return Fail(st.error());

  for (const auto& folder : folders) {
    // remove_all on the joined path takes a link standing in the folder's
    // place, never what it points to.
    std::error_code ec;
    std::filesystem::remove_all(folder.joined, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Error::Wrap(Error::Errno("unlinkat", folder.joined, ec.value()),
                              "deleting chat working directory " + core::GoQuote(folder.joined)));
    }
  }
  return {};
}

}  // namespace

Status Store::DeleteConversationByID(const Context& ctx, const std::string& conversationId) {
  if (!db) return Fail(sqlite::ErrConnDone());
  std::string id = trimSpace(conversationId);
  if (id.empty()) return {};
  return deleteConversations(ctx, *db, "id = ?", {id});
}

Status Store::DeleteConversationBySession(const Context& ctx, const std::string& agentServer,
                                          const std::string& sessionId) {
  if (!db) return Fail(sqlite::ErrConnDone());
  std::string server = trimSpace(agentServer);
  std::string session = trimSpace(sessionId);
  if (session.empty()) return {};
  return deleteConversations(ctx, *db, "agent_server = ? AND session_id = ?", {server, session});
}

Status Store::bindConversationSession(const Context& ctx, dbExecutor& ex, const std::string& conversationId,
                                      const std::string& agentServer, const std::string& sessionId,
                                      const std::string& cwd) {
  std::string id = trimSpace(conversationId);
  std::string server = trimSpace(agentServer);
  std::string session = trimSpace(sessionId);
  std::string dir = cleanPath(cwd);
  if (id.empty() || server.empty() || session.empty()) {
    return Fail("conversationID, agentServer and sessionID are required");
  }
  std::string workspace = cleanWorkspacePath(dir);
  if (!dir.empty() && dir == cleanPath(chatStoragePath(id))) workspace = kChatWorkspace;
  if (workspace.empty()) workspace = "/";
  auto dirs = marshalJSONField(normalizeWorkingDirectories({}, dir), core::Json::array());
  if (!dirs) return Fail(Error::Wrap(dirs.error(), "encoding conversation working directories"));
  std::string now = nowString();
  auto r = ex.Exec(ctx,
                   "INSERT INTO conversations (id, workspace_path, agent_server, session_id, cwd, title, nickname,"
                   " updated_at, active, archived, working_directories_json, metadata_json, created_at, touched_at)"
                   " VALUES (?, ?, ?, ?, ?, '', '', '', 1, 0, ?, '', ?, ?)"
                   " ON CONFLICT(id) DO UPDATE SET"
                   " session_id = excluded.session_id,"
                   " agent_server = excluded.agent_server,"
                   " touched_at = excluded.touched_at",
                   {id, workspace, server, session, dir, *dirs, now, now});
  if (!r) return Fail(Error::Wrap(r.error(), "binding conversation session"));
  return {};
}

}  // namespace quillmar::nav
