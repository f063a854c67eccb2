// Params and result records of the navigation methods ("quillmar/acpNav/…").
// The listing records themselves (projects, conversations, the state) are in
// nav/types.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/record.h"
#include "nav/agent_servers.h"
#include "nav/types.h"

namespace quillmar::nav {

using core::Field;

// ---------------------------------------------------------------- listing and chats

// No keys: the params are an empty object.
struct ACPNavListParams {
  // The name is a plain string, apart from the C++ name: it says "methods." although the struct
  // lives in quillmar::nav, and renaming the struct does not change it. A static constexpr member
  // is implicitly inline, so this header can be included in many source files without duplicate
  // definitions.
  static constexpr const char* kTypeName = "methods.ACPNavListParams";
  // An empty tuple still describes the record: it says there are no members to map, so code
  // written against Fields() needs no special case.
  static auto Fields() { return std::make_tuple(); }
};

// The usual shape of a record here: plain public members, a type name, and a static Fields() that
// ties each JSON key to a pointer to member. A member that is not listed in Fields() is not part
// of the mapping, so adding one takes both steps.
struct ACPNavCreateChatParams {
  static constexpr const char* kTypeName = "methods.ACPNavCreateChatParams";
  std::string SessionID;
  // The key is "sessionId" while the member is SessionID. The two spellings are linked only by
  // this entry, so the member can be renamed freely but a changed key changes the wire format.
  static auto Fields() { return std::make_tuple(Field("sessionId", &ACPNavCreateChatParams::SessionID)); }
};

// The answer carries a path, not the session id that ACPNavCreateChatParams sends.
struct ACPNavCreateChatOutput {
  static constexpr const char* kTypeName = "methods.ACPNavCreateChatOutput";
  std::string Path;
  static auto Fields() { return std::make_tuple(Field("path", &ACPNavCreateChatOutput::Path)); }
};

// ---------------------------------------------------------------- projects and worktrees

struct ACPNavUpsertProjectParams {
  static constexpr const char* kTypeName = "methods.ACPNavUpsertProjectParams";
  std::string Path;
  std::string Name;
  // The initializer matters: without it a default-constructed record would hold an indeterminate
  // bool, whereas the strings start empty by themselves.
  bool IsWorktree = false;
  // Absent or null: no parent; "" is an empty parent path.
  std::optional<std::string> ParentPath;
  // Returns the descriptors by value, so the tuple holds no reference to a record; the pointers to
  // members are applied to an object later. The alias T only shortens &T::Path and the like, and
  // may name the struct because a member function's body is compiled as if the class were
  // complete.
  static auto Fields() {
    using T = ACPNavUpsertProjectParams;
    // Three keys are written in any case, "isWorktree" even when false. Only "parentPath" is
    // marked OmitEmpty: with no parent the record is {"path":"/p","name":"p","isWorktree":false},
    // without a null for the parent.
    return std::make_tuple(Field("path", &T::Path), Field("name", &T::Name), Field("isWorktree", &T::IsWorktree),
                           Field("parentPath", &T::ParentPath).OmitEmpty());
  }
};

// Both values are plain strings, so the record cannot tell a missing name from an empty one:
// either way Name is "".
struct ACPNavRenameProjectParams {
  static constexpr const char* kTypeName = "methods.ACPNavRenameProjectParams";
  std::string Path;
  std::string Name;
  static auto Fields() {
    using T = ACPNavRenameProjectParams;
    return std::make_tuple(Field("path", &T::Path), Field("name", &T::Name));
  }
};

struct ACPNavSetProjectCollapsedParams {
  static constexpr const char* kTypeName = "methods.ACPNavSetProjectCollapsedParams";
  std::string Path;
  // Carries the wanted state, not a toggle, so the same request sent twice asks for the same
  // thing. False is also the value a fresh record starts with.
  bool Collapsed = false;
  static auto Fields() {
    using T = ACPNavSetProjectCollapsedParams;
    // "collapsed" has no OmitEmpty, so unfolding a project is written out as "collapsed":false.
    return std::make_tuple(Field("path", &T::Path), Field("collapsed", &T::Collapsed));
  }
};

struct ACPNavReorderProjectsParams {
  static constexpr const char* kTypeName = "methods.ACPNavReorderProjectsParams";
  // The order of the elements is the content of this request. The vector keeps it, and keeps
  // duplicates too; the record itself checks neither for repeated nor for unknown paths.
  std::vector<std::string> Paths;
  static auto Fields() { return std::make_tuple(Field("paths", &ACPNavReorderProjectsParams::Paths)); }
};

// The worktree counterpart of ACPNavReorderProjectsParams: the list of paths is the same in form,
// and ParentPath names the project whose worktrees are being ordered.
struct ACPNavReorderWorktreesParams {
  static constexpr const char* kTypeName = "methods.ACPNavReorderWorktreesParams";
  std::string ParentPath;
  std::vector<std::string> Paths;
  static auto Fields() {
    using T = ACPNavReorderWorktreesParams;
    return std::make_tuple(Field("parentPath", &T::ParentPath), Field("paths", &T::Paths));
  }
};

// The path alone picks the project; the settings come back in the separate record
// ACPNavProjectSettingsState.
struct ACPNavGetProjectSettingsParams {
  static constexpr const char* kTypeName = "methods.ACPNavGetProjectSettingsParams";
  std::string Path;
  static auto Fields() { return std::make_tuple(Field("path", &ACPNavGetProjectSettingsParams::Path)); }
};

// Has the same four keys as ACPNavProjectSettings, but is a type of its own, so a setting added to
// one must be added to the other by hand.
struct ACPNavSetProjectSettingsParams {
  static constexpr const char* kTypeName = "methods.ACPNavSetProjectSettingsParams";
  std::string Path;
  std::string SetupScript;
  std::string TeardownScript;
  std::string UserPrompt;
  static auto Fields() {
    using T = ACPNavSetProjectSettingsParams;
    // None of the settings is optional, so a request describes all three at once. A client that
    // changes only "setupScript" has to send the other two as well, because an unset string is the
    // same as "" here and cannot mean "leave as it is".
    return std::make_tuple(Field("path", &T::Path), Field("setupScript", &T::SetupScript),
                           Field("teardownScript", &T::TeardownScript), Field("userPrompt", &T::UserPrompt));
  }
};

// A project's three settings, always written.
struct ACPNavProjectSettings {
  static constexpr const char* kTypeName = "methods.ACPNavProjectSettings";
  std::string Path;
  std::string SetupScript;
  std::string TeardownScript;
  std::string UserPrompt;
  static auto Fields() {
    using T = ACPNavProjectSettings;
    // The empty settings are written as "" and not left out: a project without scripts gives
    // {"path":"/p","setupScript":"","teardownScript":"","userPrompt":""}.
    return std::make_tuple(Field("path", &T::Path), Field("setupScript", &T::SetupScript),
                           Field("teardownScript", &T::TeardownScript), Field("userPrompt", &T::UserPrompt));
  }
};

struct ACPNavProjectSettingsState {
  static constexpr const char* kTypeName = "methods.ACPNavProjectSettingsState";
  // Wraps the settings under one key, so the result is {"settings":{…}} and not the bare settings.
  // The member is held by value, which is why ACPNavProjectSettings has to be defined above.
  ACPNavProjectSettings Settings;
  static auto Fields() { return std::make_tuple(Field("settings", &ACPNavProjectSettingsState::Settings)); }
};

struct ACPNavPrepareWorktreeParams {
  static constexpr const char* kTypeName = "methods.ACPNavPrepareWorktreeParams";
  std::string ProjectPath;
  // The key is "projectPath", whereas the settings, rename and remove records say "path". The keys
  // are not interchangeable.
  static auto Fields() { return std::make_tuple(Field("projectPath", &ACPNavPrepareWorktreeParams::ProjectPath)); }
};

// Its "path" is a separate key from the "projectPath" that ACPNavPrepareWorktreeParams sends, so
// the two requests cannot share a record.
struct ACPNavReleasePreparedWorktreeParams {
  static constexpr const char* kTypeName = "methods.ACPNavReleasePreparedWorktreeParams";
  std::string Path;
  static auto Fields() { return std::make_tuple(Field("path", &ACPNavReleasePreparedWorktreeParams::Path)); }
};

struct ACPNavReleasePreparedWorktreeOutput {
  static constexpr const char* kTypeName = "methods.ACPNavReleasePreparedWorktreeOutput";
  // Success is the whole message: the result has no keys. Keeping a named type leaves room to add
  // one without changing the method's result type.
  static auto Fields() { return std::make_tuple(); }
};

struct ACPNavCreateWorktreeParams {
  static constexpr const char* kTypeName = "methods.ACPNavCreateWorktreeParams";
  std::string ProjectPath;
  std::string WorktreeName;
  static auto Fields() {
    using T = ACPNavCreateWorktreeParams;
    // The name travels apart from the project path and both are written even when empty; the
    // record does not join them or check the name.
    return std::make_tuple(Field("projectPath", &T::ProjectPath), Field("worktreeName", &T::WorktreeName));
  }
};

// The same shape as ACPNavRemoveWorktreeParams. They are kept as two types, so the compiler tells
// a project removal from a worktree removal although the JSON looks alike.
struct ACPNavRemoveProjectParams {
  static constexpr const char* kTypeName = "methods.ACPNavRemoveProjectParams";
  std::string Path;
  static auto Fields() { return std::make_tuple(Field("path", &ACPNavRemoveProjectParams::Path)); }
};

struct ACPNavRemoveWorktreeParams {
  static constexpr const char* kTypeName = "methods.ACPNavRemoveWorktreeParams";
  std::string Path;
  static auto Fields() { return std::make_tuple(Field("path", &ACPNavRemoveWorktreeParams::Path)); }
};

// ---------------------------------------------------------------- conversations

struct ACPNavUpsertConversationParams {
  static constexpr const char* kTypeName = "methods.ACPNavUpsertConversationParams";
  // The whole conversation record from nav/types.h is sent, not just an id, so its keys are
  // decided there and a change to that struct changes this request too.
  nav::ACPNavConversation Conversation;
  static auto Fields() { return std::make_tuple(Field("conversation", &ACPNavUpsertConversationParams::Conversation)); }
};

struct ACPNavRestoreConversationParams {
  static constexpr const char* kTypeName = "methods.ACPNavRestoreConversationParams";
  nav::ACPNavConversation Conversation;
  static auto Fields() {
    // The same "conversation" key as in ACPNavUpsertConversationParams; only the type, and with it
    // the method, differs.
    return std::make_tuple(Field("conversation", &ACPNavRestoreConversationParams::Conversation));
  }
};

// A conversation can be named by its own id or by agent server and session id, and this record has
// room for both.
struct ACPNavArchiveConversationParams {
  static constexpr const char* kTypeName = "methods.ACPNavArchiveConversationParams";
  std::string WorkspacePath;
  std::string ConversationID;
  std::string AgentServer;
  std::string SessionID;
  static auto Fields() {
    using T = ACPNavArchiveConversationParams;
    // The workspace and the agent server are written in any case, while either id is left out when
    // empty. With ConversationID "c1" and no session, the keys are "workspacePath",
    // "conversationId" and "agentServer".
    return std::make_tuple(Field("workspacePath", &T::WorkspacePath),
                           Field("conversationId", &T::ConversationID).OmitEmpty(),
                           Field("agentServer", &T::AgentServer), Field("sessionId", &T::SessionID).OmitEmpty());
  }
};

struct ACPNavRenameConversationParams {
  static constexpr const char* kTypeName = "methods.ACPNavRenameConversationParams";
  std::string ConversationID;
  std::string Nickname;
  std::string Title;
  static auto Fields() {
    using T = ACPNavRenameConversationParams;
    // "nickname" is written even when "", so an empty nickname reaches the other side as a value.
    // "title" is left out when empty, which means an empty title cannot be told from no title.
    return std::make_tuple(Field("conversationId", &T::ConversationID), Field("nickname", &T::Nickname),
                           Field("title", &T::Title).OmitEmpty());
  }
};

struct ACPNavDeleteConversationParams {
  static constexpr const char* kTypeName = "methods.ACPNavDeleteConversationParams";
  std::string ConversationID;
  std::string AgentServer;
  std::string SessionID;
  static auto Fields() {
    using T = ACPNavDeleteConversationParams;
    // All three keys may be left out, so an untouched record is written as {}. The record does not
    // enforce that a conversation is named; whoever handles it has to deal with all three being
    // empty.
    return std::make_tuple(Field("conversationId", &T::ConversationID).OmitEmpty(),
                           Field("agentServer", &T::AgentServer).OmitEmpty(),
                           Field("sessionId", &T::SessionID).OmitEmpty());
  }
};

// Which conversation a client shows ("reset" forgets all it showed before).
struct ACPNavSetConversationViewStateParams {
  static constexpr const char* kTypeName = "methods.ACPNavSetConversationViewStateParams";
  std::string AgentServer;
  std::string SessionID;
  bool Active = false;
  bool Reset = false;
  static auto Fields() {
    using T = ACPNavSetConversationViewStateParams;
    // "active" is written even when false, because hiding a conversation is a message of its own.
    // "reset" is left out when false, so an ordinary change shows only the agent server, the
    // session and "active".
    return std::make_tuple(Field("agentServer", &T::AgentServer), Field("sessionId", &T::SessionID),
                           Field("active", &T::Active), Field("reset", &T::Reset).OmitEmpty());
  }
};

// ---------------------------------------------------------------- preferences

// No keys: the params are an empty object.
struct ACPNavGetFileOpenerParams {
  static constexpr const char* kTypeName = "methods.ACPNavGetFileOpenerParams";
  static auto Fields() { return std::make_tuple(); }
};
// Separate from the other empty params types although they look the same: each carries its own
// kTypeName, and a distinct type lets one method gain a key without touching the others.
struct ACPNavGetGithubColorModeParams {
  static constexpr const char* kTypeName = "methods.ACPNavGetGithubColorModeParams";
  static auto Fields() { return std::make_tuple(); }
};
struct ACPNavGetKeybindingsParams {
  static constexpr const char* kTypeName = "methods.ACPNavGetKeybindingsParams";
  static auto Fields() { return std::make_tuple(); }
};

struct ACPNavSetFileOpenerParams {
  static constexpr const char* kTypeName = "methods.ACPNavSetFileOpenerParams";
  // A free string, not an enum: the record takes whatever text is sent, and any limit on the
  // values has to be applied by the code that uses it.
  std::string FileOpener;
  static auto Fields() { return std::make_tuple(Field("fileOpener", &ACPNavSetFileOpenerParams::FileOpener)); }
};
// The state repeats the key of the set request, so a client can read and write the preference
// under one name. An empty value is still written, as "fileOpener":"".
struct ACPNavFileOpenerState {
  static constexpr const char* kTypeName = "methods.ACPNavFileOpenerState";
  std::string FileOpener;
  static auto Fields() { return std::make_tuple(Field("fileOpener", &ACPNavFileOpenerState::FileOpener)); }
};

struct ACPNavSetGithubColorModeParams {
  static constexpr const char* kTypeName = "methods.ACPNavSetGithubColorModeParams";
  // Kept as text like FileOpener, so an unknown mode is carried through and not rejected at this
  // level.
  std::string ColorMode;
  static auto Fields() { return std::make_tuple(Field("colorMode", &ACPNavSetGithubColorModeParams::ColorMode)); }
};
struct ACPNavGithubColorModeState {
  static constexpr const char* kTypeName = "methods.ACPNavGithubColorModeState";
  std::string ColorMode;
  static auto Fields() { return std::make_tuple(Field("colorMode", &ACPNavGithubColorModeState::ColorMode)); }
};

// Keyboard-shortcut overrides: action name to a binding, or null for an
// action whose default binding is switched off.
using ACPNavKeybindings = std::map<std::string, std::optional<std::string>>;

struct ACPNavSetKeybindingsParams {
  static constexpr const char* kTypeName = "methods.ACPNavSetKeybindingsParams";
  // An action has three possible states: with {"a":"ctrl+k","b":null}, "a" maps to a binding, "b"
  // maps to nullopt, and an action "c" has no entry at all. Use find() to look one up, since
  // operator[] would insert a nullopt entry and so turn "not overridden" into "switched off".
  ACPNavKeybindings Keybindings;
  static auto Fields() { return std::make_tuple(Field("keybindings", &ACPNavSetKeybindingsParams::Keybindings)); }
};
// "keybindings" is always an object, {} when there are none.
struct ACPNavKeybindingsState {
  static constexpr const char* kTypeName = "methods.ACPNavKeybindingsState";
  // A std::map holds one binding per action and iterates in the order of the names, so the same
  // overrides are walked in the same order each time.
  ACPNavKeybindings Keybindings;
  static auto Fields() { return std::make_tuple(Field("keybindings", &ACPNavKeybindingsState::Keybindings)); }
};

// ---------------------------------------------------------------- configuration cache

struct ACPNavGetConfigCacheParams {
  static constexpr const char* kTypeName = "methods.ACPNavGetConfigCacheParams";
  // The cache is asked for by agent server alone; no project or session takes part in the key.
  std::string AgentServer;
  static auto Fields() { return std::make_tuple(Field("agentServer", &ACPNavGetConfigCacheParams::AgentServer)); }
};

// The session configuration an agent last reported, kept as the app sent
// it: each value is JSON text the helper never looks into.
struct ACPNavUpsertConfigCacheParams {
  static constexpr const char* kTypeName = "methods.ACPNavUpsertConfigCacheParams";
  std::string AgentServer;
  // RawJson keeps the value as text, so the shape of these five values can change without a change
  // to this struct.
  core::RawJson ConfigOptions;
  core::RawJson Modes;
  core::RawJson AvailableCommands;
  core::RawJson PromptCapabilities;
  core::RawJson AgentInfo;
  static auto Fields() {
    using T = ACPNavUpsertConfigCacheParams;
    // The first four keys are written in any case; "promptCapabilities" and "agentInfo" are left
    // out when they hold no text. The text null is not empty, so a null there is still written.
    return std::make_tuple(Field("agentServer", &T::AgentServer), Field("configOptions", &T::ConfigOptions),
                           Field("modes", &T::Modes), Field("availableCommands", &T::AvailableCommands),
                           Field("promptCapabilities", &T::PromptCapabilities).OmitEmpty(),
                           Field("agentInfo", &T::AgentInfo).OmitEmpty());
  }
};

// A stored cache row. A stored JSON null is a value and is written as
// null; only a value that is absent altogether is left out.
struct ACPNavConfigCacheEntry {
  static constexpr const char* kTypeName = "methods.ACPNavConfigCacheEntry";
  std::string AgentServer;
  core::RawJson ConfigOptions;
  core::RawJson Modes;
  core::RawJson AvailableCommands;
  core::RawJson PromptCapabilities;
  core::RawJson AgentInfo;
  // The one member that ACPNavUpsertConfigCacheParams lacks: the time is part of the stored row
  // and not something the sender provides. It is carried as a string, with no format checked here.
  std::string CachedAt;
  static auto Fields() {
    using T = ACPNavConfigCacheEntry;
    // Repeats the keys of ACPNavUpsertConfigCacheParams with the same two marked OmitEmpty, so a
    // value left out on the way in can be left out on the way back. A new cached value has to be
    // added to both lists.
    return std::make_tuple(Field("agentServer", &T::AgentServer), Field("configOptions", &T::ConfigOptions),
                           Field("modes", &T::Modes), Field("availableCommands", &T::AvailableCommands),
                           Field("promptCapabilities", &T::PromptCapabilities).OmitEmpty(),
                           Field("agentInfo", &T::AgentInfo).OmitEmpty(), Field("cachedAt", &T::CachedAt));
  }
};

struct ACPNavConfigCacheState {
  static constexpr const char* kTypeName = "methods.ACPNavConfigCacheState";
  // The optional separates "nothing cached" from a row whose values are empty. Without a row the
  // "entry" key is left out and the result is {}, not {"entry":null}. ACPNavConfigCacheEntry must
  // be complete at this point, as std::optional stores it in place.
  std::optional<ACPNavConfigCacheEntry> Entry;
  static auto Fields() { return std::make_tuple(Field("entry", &ACPNavConfigCacheState::Entry).OmitEmpty()); }
};

// ---------------------------------------------------------------- agent servers

// No keys: the params are an empty object.
struct ACPNavListAgentServersParams {
  static constexpr const char* kTypeName = "methods.ACPNavListAgentServersParams";
  static auto Fields() { return std::make_tuple(); }
};

struct ACPNavAgentServersState {
  static constexpr const char* kTypeName = "methods.ACPNavAgentServersState";
  nav::ACPAgentServers AgentServers;
  // A plain string, unlike the optional in ACPNavSetAgentServersParams: a reported state has
  // nothing to keep, so "" is enough to say there is no default, and the key is then left out.
  std::string DefaultAgentServer;
  static auto Fields() {
    using T = ACPNavAgentServersState;
    return std::make_tuple(Field("agentServers", &T::AgentServers),
                           Field("defaultAgentServer", &T::DefaultAgentServer).OmitEmpty());
  }
};

// An absent or null "defaultAgentServer" keeps the stored default.
struct ACPNavSetAgentServersParams {
  static constexpr const char* kTypeName = "methods.ACPNavSetAgentServersParams";
  nav::ACPAgentServers AgentServers;
  // With nullopt standing for "keep", an empty string remains a value of its own. Test has_value()
  // and not whether the text is empty, or a sent "" would be mistaken for an absent key.
  std::optional<std::string> DefaultAgentServer;
  static auto Fields() {
    using T = ACPNavSetAgentServersParams;
    return std::make_tuple(Field("agentServers", &T::AgentServers),
                           Field("defaultAgentServer", &T::DefaultAgentServer).OmitEmpty());
  }
};

// No keys: the params are an empty object.
struct ACPNavCheckAgentRuntimesParams {
  static constexpr const char* kTypeName = "methods.ACPNavCheckAgentRuntimesParams";
  static auto Fields() { return std::make_tuple(); }
};

struct ACPNavAgentRuntimeStatus {
  static constexpr const char* kTypeName = "methods.ACPNavAgentRuntimeStatus";
  bool Available = false;
  std::string Path;
  static auto Fields() {
    using T = ACPNavAgentRuntimeStatus;
    // "available" is written in both cases, and "path" only when there is one, so a launcher that
    // was not found can be reported as just {"available":false}.
    return std::make_tuple(Field("available", &T::Available), Field("path", &T::Path).OmitEmpty());
  }
};

// The launchers registry agent distributions run through.
struct ACPNavAgentRuntimesState {
  static constexpr const char* kTypeName = "methods.ACPNavAgentRuntimesState";
  // Each launcher has its own key and status: an available one reads
  // {"npx":{"available":true,"path":"/bin/npx"}}. A further launcher would be a new member and a
  // new entry in Fields().
  ACPNavAgentRuntimeStatus Npx;
  static auto Fields() { return std::make_tuple(Field("npx", &ACPNavAgentRuntimesState::Npx)); }
};

// The agent-server name is used as given (neither trimmed nor mapped).
struct ACPNavInstallAgentServerParams {
  static constexpr const char* kTypeName = "methods.ACPNavInstallAgentServerParams";
  std::string AgentServer;
  // The full configuration is sent along with the name, so the request does not depend on the
  // server being in the stored list already.
  nav::ACPAgentServerConfig Config;
  static auto Fields() {
    using T = ACPNavInstallAgentServerParams;
    return std::make_tuple(Field("agentServer", &T::AgentServer), Field("config", &T::Config));
  }
};

struct ACPNavInstallAgentServerOutput {
  static constexpr const char* kTypeName = "methods.ACPNavInstallAgentServerOutput";
  // Starts false, so a result that is returned without being filled in does not claim an
  // installation.
  bool Installed = false;
  static auto Fields() { return std::make_tuple(Field("installed", &ACPNavInstallAgentServerOutput::Installed)); }
};

// ---------------------------------------------------------------- handoff legs

struct ACPNavPrepareConversationHandoffParams {
  static constexpr const char* kTypeName = "methods.ACPNavPrepareConversationHandoffParams";
  // The id comes with the request. The same "handoffId" key appears in
  // ACPNavAbortConversationHandoffParams and in the stored ACPNavConversationLeg, which links the
  // three.
  std::string HandoffID;
  std::string ConversationID;
  std::string SourceAgentServer;
  std::string SourceSessionID;
  std::string TargetAgentServer;
  // Events, turns and plan are carried as JSON text, so this record does not depend on how they
  // are built inside.
  core::RawJson Events;
  core::RawJson Turns;
  core::RawJson Plan;
  std::string CreatedAt;
  static auto Fields() {
    using T = ACPNavPrepareConversationHandoffParams;
    // There is a source session but no target session in the request; the target is named by agent
    // server alone. The target session shows up only in ACPNavConversationLeg. No key is marked
    // OmitEmpty, so all nine are written.
    return std::make_tuple(Field("handoffId", &T::HandoffID), Field("conversationId", &T::ConversationID),
                           Field("sourceAgentServer", &T::SourceAgentServer),
                           Field("sourceSessionId", &T::SourceSessionID),
                           Field("targetAgentServer", &T::TargetAgentServer), Field("events", &T::Events),
                           Field("turns", &T::Turns), Field("plan", &T::Plan), Field("createdAt", &T::CreatedAt));
  }
};

// The handoff id is enough to name what is to be dropped; neither the conversation nor the agents
// are repeated.
struct ACPNavAbortConversationHandoffParams {
  static constexpr const char* kTypeName = "methods.ACPNavAbortConversationHandoffParams";
  std::string HandoffID;
  static auto Fields() { return std::make_tuple(Field("handoffId", &ACPNavAbortConversationHandoffParams::HandoffID)); }
};

struct ACPNavConversationHandoffOutput {
  static constexpr const char* kTypeName = "methods.ACPNavConversationHandoffOutput";
  // No keys, so the result tells nothing beyond the call having succeeded.
  static auto Fields() { return std::make_tuple(); }
};

struct ACPNavGetConversationHistoryParams {
  static constexpr const char* kTypeName = "methods.ACPNavGetConversationHistoryParams";
  // Only the conversation's own id is accepted, with no agent server and session pair as in the
  // archive and delete params.
  std::string ConversationID;
  static auto Fields() {
    return std::make_tuple(Field("conversationId", &ACPNavGetConversationHistoryParams::ConversationID));
  }
};

// One committed handoff leg: the source agent's frozen part of a
// conversation and the session it was handed to.
struct ACPNavConversationLeg {
  static constexpr const char* kTypeName = "methods.ACPNavConversationLeg";
  std::string HandoffID;
  // Gives a leg its place by number, next to its place in the list. A 64-bit integer with an
  // initializer, so a leg that is only partly filled in reads 0 and not an indeterminate value.
  int64_t Ordinal = 0;
  std::string AgentServer;
  std::string SessionID;
  std::string TargetAgentServer;
  std::string TargetSessionID;
  // Stored with each leg, so legs whose events, turns and plan were written in different layouts
  // can stand in one history and still be told apart.
  int64_t SchemaVersion = 0;
  core::RawJson Events;
  core::RawJson Turns;
  core::RawJson Plan;
  std::string CreatedAt;
  static auto Fields() {
    using T = ACPNavConversationLeg;
    // The source side is called "agentServer" and "sessionId" here, but "sourceAgentServer" and
    // "sourceSessionId" in the prepare params, so values must be copied across by meaning and not
    // by key. The conversation id is not part of a leg; the caller already knows it from the
    // request.
    return std::make_tuple(Field("handoffId", &T::HandoffID), Field("ordinal", &T::Ordinal),
                           Field("agentServer", &T::AgentServer), Field("sessionId", &T::SessionID),
                           Field("targetAgentServer", &T::TargetAgentServer),
                           Field("targetSessionId", &T::TargetSessionID), Field("schemaVersion", &T::SchemaVersion),
                           Field("events", &T::Events), Field("turns", &T::Turns), Field("plan", &T::Plan),
                           Field("createdAt", &T::CreatedAt));
  }
};

// The committed legs in order; an empty list is [].
struct ACPNavConversationHistory {
  static constexpr const char* kTypeName = "methods.ACPNavConversationHistory";
  // The vector's order is the order of the legs, so it must be filled in sequence. Without
  // OmitEmpty on "legs", a conversation that was never handed over gives {"legs":[]} and clients
  // need not check for a missing key.
  std::vector<ACPNavConversationLeg> Legs;
  static auto Fields() { return std::make_tuple(Field("legs", &ACPNavConversationHistory::Legs)); }
};

}  // namespace quillmar::nav

// These lines stand after the namespace is closed, with full names, and after the structs, whose
// types must be known by then. Each one promises that the codec is instantiated elsewhere, and
// nav/records.cpp keeps that promise with the line of the same type.
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavListParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavCreateChatParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavCreateChatOutput);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavUpsertProjectParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavRenameProjectParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavSetProjectCollapsedParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavReorderProjectsParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavReorderWorktreesParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavGetProjectSettingsParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavSetProjectSettingsParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavProjectSettings);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavProjectSettingsState);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavPrepareWorktreeParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavReleasePreparedWorktreeParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavReleasePreparedWorktreeOutput);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavCreateWorktreeParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavRemoveProjectParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavRemoveWorktreeParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavUpsertConversationParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavRestoreConversationParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavArchiveConversationParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavRenameConversationParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavDeleteConversationParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavSetConversationViewStateParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavGetFileOpenerParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavGetGithubColorModeParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavGetKeybindingsParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavSetFileOpenerParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavFileOpenerState);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavSetGithubColorModeParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavGithubColorModeState);
// ACPNavKeybindings itself has no line: it is an alias for a std::map without kTypeName or
// Fields(), and is handled as a member of this record and of the state below.
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavSetKeybindingsParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavKeybindingsState);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavGetConfigCacheParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavUpsertConfigCacheParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavConfigCacheEntry);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavConfigCacheState);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavListAgentServersParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavAgentServersState);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavSetAgentServersParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavCheckAgentRuntimesParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavAgentRuntimeStatus);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavAgentRuntimesState);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavInstallAgentServerParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavInstallAgentServerOutput);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavPrepareConversationHandoffParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavAbortConversationHandoffParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavConversationHandoffOutput);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavGetConversationHistoryParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavConversationLeg);
// Ends the list in step with nav/records.cpp. Add a new record at the same place in both, so that
// a missing partner is easy to spot.
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavConversationHistory);
