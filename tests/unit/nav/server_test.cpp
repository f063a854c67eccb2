// The navigation server's live status and per-client view state, driven as
// sequences of operations through a hub with the app and one phone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "api/registry.h"
#include "methods/origin.h"
#include "methods/request_client.h"
#include "nav/project_paths.h"
#include "nav/server.h"
#include "nav/store_fixture.h"
#include "nav/testing.h"
#include "remote/hub.h"

using namespace quillmar;
using navtest::TempDir;

namespace {

// Checks how the navigation server keeps the working, waiting and unread flags of agent sessions,
// and which changes it announces. Small builder functions make Op values, Env::Run turns them into
// server calls, and the outcome is read back as flag letters from the conversation list and as
// notice counts from two inboxes. An Env has its own database, server and hub, so one sequence
// cannot affect the next. Further tests cover a server without a store, the refusal of paths that
// hold a NUL, and the text of the live status key.
const core::Context kCtx;
// The same string registers the phone with the hub, keys its entry in clients_ and names the
// client whose view state is cleared, so these uses must agree.
constexpr const char* kPhone = "remote:dev-1/conn-1";

// What one client received.
struct Inbox {
  // The phone's notices arrive on another task while the test thread polls size(), so both sides
  // take this lock.
  std::mutex mu;
  std::vector<core::Json> states;
  size_t size() {
    std::lock_guard lk(mu);
    return states.size();
  }
  remote::NotifyFunc recorder() {
    // The function captures this, so the Inbox must stay alive and in place while the hub may
    // still call it. Notices of other methods are accepted but not counted.
    return [this](const core::Context&, const std::string& method, const core::Json& params) -> core::Status {
      if (method == "quillmar/acpNav/didChange") {
        std::lock_guard lk(mu);
        states.push_back(params["state"]);
      }
      return {};
    };
  }
};

struct Op {
  enum Kind { View, Patch, Complete, Clear, PhoneClosed } kind;
  std::string origin = methods::kPrimaryOrigin;
  std::string agent = "quillmar";
  std::string session = "s1";
  // Run reads active and reset for View alone, and the three optional flags below for Patch alone.
  bool active = true;
  bool reset = false;
  // An empty optional leaves the flag as it was, while false clears it: waiting set by one patch
  // survives a later patch that gives working alone.
  std::optional<bool> working = {}, waiting = {}, unread = {};
  bool noClient = false;  // the work has no request to answer to
};

// The agent stays the built-in one, so a view of "s2" does not match c3, whose s2 belongs to
// another agent.
Op view(std::string origin, std::string session, bool active, bool reset = false) {
  return Op{
      .kind = Op::View, .origin = std::move(origin), .session = std::move(session), .active = active, .reset = reset};
}
// The origin stays at its default, so patches come from the app's client.
Op patch(std::optional<bool> w, std::optional<bool> f, std::optional<bool> u, std::string agent = "quillmar",
         std::string session = "s1") {
  return Op{.kind = Op::Patch,
            .agent = std::move(agent),
            .session = std::move(session),
            .working = w,
            .waiting = f,
            .unread = u};
}
Op complete(std::string session = "s1") { return Op{.kind = Op::Complete, .session = std::move(session)}; }
Op clear(std::string agent = "quillmar") { return Op{.kind = Op::Clear, .agent = std::move(agent)}; }
Op phoneClosed() { return Op{.kind = Op::PhoneClosed}; }

// A server over a database of four conversations, with the app and one
// phone connected through a hub.
class Env {
 public:
  Env() {
    auto s = nav::Open(kCtx, dir_.File("nav.db"));
    // ASSERT macros cannot be used in a constructor, so a failed open throws and the test ends
    // here instead of using a missing store.
    if (!s) throw std::runtime_error(s.error().text());
    // c1 and c2: one session of the built-in agent in two workspaces; c3
    // another agent's session; c4 unbound.
    for (auto [id, ws, agent, session] : std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
             {"c1", "/w1", "quillmar", "s1"}, {"c2", "/w2", "quillmar", "s1"}, {"c3", "/w1", "other", "s2"}}) {
      EXPECT_TRUE((*s)->db->Exec(kCtx,
                                 "INSERT INTO conversations (id, workspace_path, agent_server, session_id, cwd,"
                                 " updated_at, created_at, touched_at) VALUES (?, ?, ?, ?, ?, '', 't', 't')",
                                 {id, ws, agent, session, ws}));
    }
    EXPECT_TRUE((*s)->db->Exec(kCtx,
                               "INSERT INTO conversations (id, workspace_path, agent_server, cwd, updated_at,"
                               " created_at, touched_at) VALUES ('c4', '/w1', 'quillmar', '/w1', '', 't', 't')"));
    server_.SetStore(*s);
    hub_.SetPrimary(app_.recorder());
    unregister_ = hub_.RegisterRemote(kPhone, phone_.recorder(), [] {});
    // A request carries a notify function wrapped for its origin, yet a change must reach both
    // inboxes once. The notice counts would show a lost or doubled delivery.
    clients_[methods::kPrimaryOrigin] = {hub_.WrapNotify(methods::kPrimaryOrigin, app_.recorder()), {}};
    clients_[kPhone] = {hub_.WrapNotify(kPhone, phone_.recorder()), {}};
  }
  // Runs before any member is destroyed, so the phone leaves the hub while its inbox still exists.
  ~Env() { unregister_(); }

  void Run(const Op& op) {
    // A null client stands for work that no request started; the status still changes but nobody
    // is notified.
    const methods::RequestClient* req = op.noClient ? nullptr : &clients_[op.origin];
    switch (op.kind) {
      case Op::View: {
        // Setting the view state takes no client argument: the server learns who is looking, and
        // whom to notify through, from the context.
        auto ctx = methods::WithRequestClient(methods::WithClientOrigin(kCtx, op.origin), clients_[op.origin]);
        nav::ACPNavSetConversationViewStateParams p{op.agent, op.session, op.active, op.reset};
        auto got = server_.SetConversationViewState(ctx, &p);
        EXPECT_TRUE(got) << got.error().text();
        return;
      }
      case Op::Patch:
        EXPECT_TRUE(
            server_.SetConversationLiveStatus(kCtx, req, op.agent, op.session, {op.working, op.waiting, op.unread}));
        return;
      case Op::Complete: EXPECT_TRUE(server_.CompletePrompt(kCtx, req, op.agent, op.session)); return;
      case Op::Clear: EXPECT_TRUE(server_.ClearAgentServerInFlightStatus(kCtx, req, op.agent)); return;
      case Op::PhoneClosed: server_.ClearClientViewState(kPhone); return;
    }
  }

  // Each conversation's flags as "W", "F" (waiting), "U" letters; absent
  // when it has no live status.
  std::map<std::string, std::string> Flags() {
    std::map<std::string, std::string> out;
    auto state = server_.listWithLiveStatus(kCtx);
    EXPECT_TRUE(state) << state.error().text();
    for (const auto& c : state->Conversations.value_or(std::vector<nav::ACPNavConversation>{})) {
      // A status with all flags false would appear here as an id with an empty string. A case that
      // expects an empty map therefore also proves that the entry itself was dropped.
      if (!c.LiveStatus) continue;
      std::string f;
      if (c.LiveStatus->Working) f += "W";
      if (c.LiveStatus->WaitingForUser) f += "F";
      if (c.LiveStatus->Unread) f += "U";
      out[c.ID] = f;
    }
    return out;
  }

  // The phone's queue is drained by its own task: wait until it has n.
  size_t PhoneGot(size_t n) {
    // Polls up to 400 times 5 ms, about two seconds, so a lost notice fails the count instead of
    // hanging the test.
    for (int i = 0; i < 400 && phone_.size() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The extra pause gives a surplus notice time to arrive; without it, one notice too many could
    // be missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return phone_.size();
  }

  // Declared first and so destroyed last, after the server that was given the store on a file in
  // this folder.
  TempDir dir_;
  nav::Server server_;
  remote::Hub hub_;
  Inbox app_, phone_;
  std::function<void()> unregister_;
  std::map<std::string, methods::RequestClient> clients_;
};

// Each case pins the final flags together with the number of notices, since a call that changes
// nothing must also send nothing. For the agent that exits twice, the patch gives "WU" and one
// notice, the first clear leaves "U" and sends a second, and the second clear finds nothing to
// remove, so the total is 2.
TEST(NavServer, LiveStatusAndViewStateSequences) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    // c1 and c2 are both bound to quillmar's s1, so one patch shows up under both ids.
    std::map<std::string, std::string> flags;  // conversations sharing a session share the status
    // Views count just when they read an unread session. In the finished turn that the app shows,
    // the view sends nothing, the patch sends one and the completion sends one, giving 2.
    size_t notices;                            // didChange notices each client got
  } cases[] = {
      {"a patch that changes nothing", {patch(false, {}, {})}, {}, 0},
      {"working and unread, then the agent exits twice",
       {patch(true, {}, true), clear(), clear()},
       {{"c1", "U"}, {"c2", "U"}},
       2},
      {"working only, then the agent exits: the entry goes", {patch(true, true, {}), clear()}, {}, 2},
      {"another agent's exit leaves the status", {patch(true, {}, {}), clear("other")}, {{"c1", "W"}, {"c2", "W"}}, 1},
      {"blank, default and the built-in name address one session",
       {patch(true, {}, {}, ""), patch({}, true, {}, " default "), patch(false, {}, {}, "quillmar")},
       {{"c1", "F"}, {"c2", "F"}},
       3},
      {"a blank session id addresses nothing", {patch(true, {}, {}, "quillmar", "  ")}, {}, 0},
      {"a finished turn the app shows is read",
       {view(methods::kPrimaryOrigin, "s1", true), patch(true, {}, {}), complete()},
       {},
       2},
      {"a finished turn nobody shows is unread", {patch(true, {}, {}), complete()}, {{"c1", "U"}, {"c2", "U"}}, 2},
      {"the phone viewing an unread conversation reads it", {patch({}, {}, true), view(kPhone, "s1", true)}, {}, 2},
      {"viewing a conversation that is not unread sends nothing",
       {patch(true, {}, {}), view(kPhone, "s1", true), view(methods::kPrimaryOrigin, "s2", true)},
       {{"c1", "W"}, {"c2", "W"}},
       1},
      {"a reset with no session forgets what the client showed",
       {view(methods::kPrimaryOrigin, "s1", true), view(methods::kPrimaryOrigin, "", false, true), patch(true, {}, {}),
        complete()},
       {{"c1", "U"}, {"c2", "U"}},
       2},
      {"hiding the last conversation forgets the client",
       {view(methods::kPrimaryOrigin, "s1", true), view(methods::kPrimaryOrigin, "s1", false), patch(true, {}, {}),
        complete()},
       {{"c1", "U"}, {"c2", "U"}},
       2},
      {"a closed phone shows nothing any more",
       {view(kPhone, "s1", true), phoneClosed(), patch(true, {}, {}), complete()},
       {{"c1", "U"}, {"c2", "U"}},
       2},
      {"another client showing the session keeps it read",
       {view(kPhone, "s1", true), patch(true, {}, {}), complete()},
       {},
       2},
      {"a cancel that also ends the wait",
       {patch(true, true, {}), patch({}, false, {}), complete()},
       {{"c1", "U"}, {"c2", "U"}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    for (const auto& op : c.ops) e.Run(op);
    EXPECT_EQ(e.Flags(), c.flags);
    // The app's count is read without waiting, so its notices must be in the inbox by the time Run
    // returns.
    EXPECT_EQ(e.app_.size(), c.notices);
    EXPECT_EQ(e.PhoneGot(c.notices), c.notices) << "the phone hears of every change too";
  }
}

// The first patch sets working with no notice, the second adds unread through the app's client and
// sends the single notice, and the silent exit then removes working.
TEST(NavServer, WorkWithoutARequestChangesTheStatusSilently) {
  Env e;
  Op working = patch(true, {}, {});
  working.noClient = true;
  e.Run(working);
  e.Run(patch({}, {}, true));
  EXPECT_EQ(e.app_.size(), 1u);
  Op exited = clear();
  exited.noClient = true;
  e.Run(exited);
  // "U" alone proves that the exit without a request took effect, although the notice count below
  // stays at 1.
  EXPECT_EQ(e.Flags(), (std::map<std::string, std::string>{{"c1", "U"}, {"c2", "U"}}));
  EXPECT_EQ(e.app_.size(), 1u);
}

// No SetStore call is made, so whatever needs the database must return an error rather than use a
// null store.
TEST(NavServerNoStore, OnlyTheInMemoryPartsWorkBeforeTheDatabase) {
  nav::Server s;
  methods::RequestClient none;
  EXPECT_EQ(s.SetConversationLiveStatus(kCtx, &none, "a", "s", {true, {}, {}}).error().text(),
            "sql: connection is already closed");
  EXPECT_EQ(s.ClearAgentServerInFlightStatus(kCtx, &none, "a").error().text(), "sql: connection is already closed");
  EXPECT_EQ(s.CompletePrompt(kCtx, &none, "a", "s").error().text(), "sql: connection is already closed");
  // A blank session gives an empty key, and the call succeeds before it needs the store.
  EXPECT_TRUE(s.CompletePrompt(kCtx, &none, "a", " ")) << "a session without a key needs nothing";
  nav::ACPNavSetConversationViewStateParams p{"a", "s", true, false};
  EXPECT_EQ(s.SetConversationViewState(kCtx, &p).error().text(), "sql: connection is already closed");
  // The missing store is reported even with null params, so it must be checked before the params
  // are read.
  EXPECT_EQ(s.SetConversationViewState(kCtx, nullptr).error().text(), "sql: connection is already closed");
  s.ClearClientViewState(kPhone);
  EXPECT_EQ(s.List(kCtx, nullptr).error().text(), "sql: connection is already closed");
}

// A path with a NUL would reach the file system and the database as its
// prefix, so an upsert or a removal would act on another folder: every path
// the navigation methods clean is refused first, naming its key, and nothing
// changes.
class NavServerPaths : public navtest::StoreFixture {};

TEST_F(NavServerPaths, ANULInAnyPathIsRefusedAndChangesNothing) {
  std::shared_ptr<nav::Store> store = store_;
  const std::string project = nav::cleanPath(dir_.File("proj"));
  std::filesystem::create_directories(project);
  ASSERT_TRUE(store->UpsertProject(kCtx, project, "proj", false, std::nullopt));
  nav::Server server;
  server.SetStore(store);
  // Takes the projects and the conversation count as one string to compare before and after.
  // group_concat over no rows is NULL and would make the whole string NULL, so the snapshot relies
  // on the project stored above.
  auto rows = [&] {
    auto r = store->db->QueryRow(kCtx,
                                 "SELECT (SELECT group_concat(path || ':' || collapsed || ':' || name) FROM"
                                 " projects) || '/' || (SELECT count(*) FROM conversations)");
    std::string out;
    EXPECT_TRUE(r && r->Scan(out));
    return out;
  };
  const std::string before = rows();

  // project + NUL + "x": its prefix is a stored project.
  const std::string nul = project + std::string("\0x", 2);
  nav::ACPNavConversation conv;
  conv.WorkspacePath = project;
  conv.Cwd = project;
  conv.AgentServer = "quillmar";
  conv.SessionID = "s1";
  // Spoils one path in a copy of the valid conversation, so the error can name just that key. A
  // null field leaves the single paths valid, for the case that spoils a directory in the list.
  auto convWith = [&](std::string nav::ACPNavConversation::*field, std::vector<std::string> dirs = {}) {
    nav::ACPNavConversation c = conv;
    if (field) c.*field = nul;
    c.WorkingDirectories = std::move(dirs);
    return c;
  };
  struct Case {
    const char* field;
    std::function<core::Error()> call;
  };
  // One call of a server operation with its params; its error.
  auto call = [&server](auto op, auto params) -> std::function<core::Error()> {
    // Params are copied into the function because the call happens later, in the loop. A success
    // becomes an empty error, whatever result type the operation has.
    return [&server, op, params] {
      auto r = (server.*op)(kCtx, &params);
      return r ? core::Error() : r.error();
    };
  };
  using nav::Server;
  namespace m = nav;
  using C = nav::ACPNavConversation;
  // Lists put the valid project before the bad path where they can, so checking just the first
  // element would not pass.
  const std::vector<Case> cases = {
      {"path", call(&Server::UpsertProject, m::ACPNavUpsertProjectParams{nul, "n", false, std::nullopt})},
      {"parentPath", call(&Server::UpsertProject, m::ACPNavUpsertProjectParams{project + "/w", "w", true, nul})},
      {"path", call(&Server::RenameProject, m::ACPNavRenameProjectParams{nul, "other"})},
      {"path", call(&Server::SetProjectCollapsed, m::ACPNavSetProjectCollapsedParams{nul, true})},
      {"paths", call(&Server::ReorderProjects, m::ACPNavReorderProjectsParams{{project, nul}})},
      {"parentPath", call(&Server::ReorderWorktrees, m::ACPNavReorderWorktreesParams{nul, {}})},
      {"paths", call(&Server::ReorderWorktrees, m::ACPNavReorderWorktreesParams{project, {nul}})},
      {"path", call(&Server::GetProjectSettings, m::ACPNavGetProjectSettingsParams{nul})},
      {"path", call(&Server::SetProjectSettings, m::ACPNavSetProjectSettingsParams{nul, "make", "", ""})},
      {"projectPath", call(&Server::PrepareWorktree, m::ACPNavPrepareWorktreeParams{nul})},
      {"path", call(&Server::ReleasePreparedWorktree, m::ACPNavReleasePreparedWorktreeParams{nul})},
      {"projectPath", call(&Server::CreateWorktree, m::ACPNavCreateWorktreeParams{nul, "calm-cabin"})},
      {"path", call(&Server::RemoveProject, m::ACPNavRemoveProjectParams{nul})},
      {"path", call(&Server::RemoveWorktree, m::ACPNavRemoveWorktreeParams{nul})},
      {"workspacePath",
       call(&Server::UpsertConversation, m::ACPNavUpsertConversationParams{convWith(&C::WorkspacePath)})},
      {"cwd", call(&Server::UpsertConversation, m::ACPNavUpsertConversationParams{convWith(&C::Cwd)})},
      {"workingDirectories",
       call(&Server::UpsertConversation, m::ACPNavUpsertConversationParams{convWith(nullptr, {project, nul})})},
      {"cwd", call(&Server::RestoreConversation, m::ACPNavRestoreConversationParams{convWith(&C::Cwd)})},
      {"workspacePath",
       call(&Server::ArchiveConversation, m::ACPNavArchiveConversationParams{nul, "", "quillmar", "s1"})},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Several cases share a key such as "path", so the index tells them apart in a failure.
    SCOPED_TRACE(std::to_string(i) + " " + cases[i].field);
    core::Error e = cases[i].call();
    auto wire = api::errorToWire(e).AsWire();
    ASSERT_TRUE(wire.has_value()) << e.text();
    EXPECT_EQ(wire->code, -32602);
    EXPECT_EQ(wire->message, std::string(cases[i].field) + " must not contain NUL");
  }
  EXPECT_EQ(rows(), before);
  // Neither preparing nor creating a worktree may have made its storage folder on disk.
  EXPECT_FALSE(std::filesystem::exists(nav::worktreeStorageDir(project)));
}

// The key is the trimmed agent, a NUL and the trimmed session, with a blank or "default" agent
// read as "quillmar". The lengths count that NUL: 8 + 1 + 1 = 10 and 5 + 1 + 1 = 7. A blank
// session gives an empty key.
TEST(NavServerKeys, LiveStatusKey) {
  struct {
    const char* agent;
    const char* session;
    std::string key;
  } cases[] = {{"", "s", std::string("quillmar\0s", 10)},
               {" default ", " s ", std::string("quillmar\0s", 10)},
               {"quillmar", "s", std::string("quillmar\0s", 10)},
               {"other", "s", std::string("other\0s", 7)},
               {"quillmar", "  ", ""}};
  for (const auto& c : cases) EXPECT_EQ(nav::liveStatusKey(c.agent, c.session), c.key) << c.agent << "/" << c.session;
}

}  // namespace
