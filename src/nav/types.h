// The navigation records that the store lists and the wire carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/record.h"

namespace quillmar::nav {

// One project row: a root project or a worktree.
struct ACPNavProject {
  std::string Path;
  std::string Name;
  std::string Nickname;
  bool IsWorktree = false;
  std::optional<std::string> ParentPath;  // absent for roots (NULL)
  bool Collapsed = false;
  int64_t DisplayOrder = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string SetupScript;
  std::string TeardownScript;
  std::string UserPrompt;

  static auto Fields() {
    using core::Field;
    using T = ACPNavProject;
    return std::make_tuple(
        Field("path", &T::Path), Field("name", &T::Name), Field("nickname", &T::Nickname).OmitEmpty(),
        Field("isWorktree", &T::IsWorktree), Field("parentPath", &T::ParentPath).OmitEmpty(),
        Field("collapsed", &T::Collapsed), Field("displayOrder", &T::DisplayOrder), Field("createdAt", &T::CreatedAt),
        Field("updatedAt", &T::UpdatedAt), Field("setupScript", &T::SetupScript).OmitEmpty(),
        Field("teardownScript", &T::TeardownScript).OmitEmpty(), Field("userPrompt", &T::UserPrompt).OmitEmpty());
  }
};

// The live status of a running conversation (all keys always written).
struct ACPNavConversationLiveStatus {
  bool Working = false;
  bool WaitingForUser = false;
  bool Unread = false;

  static auto Fields() {
    using core::Field;
    using T = ACPNavConversationLiveStatus;
    return std::make_tuple(Field("working", &T::Working),  // a prompt turn is running
                                                           // the agent waits for a permission or an answer
                           Field("waitingForUser", &T::WaitingForUser),
                           Field("unread", &T::Unread));  // a turn ended while no client showed the conversation
  }
};

// One conversation row.
struct ACPNavConversation {
  std::string ID;
  std::string WorkspacePath;
  std::string AgentServer;
  std::string SessionID;  // empty while unbound (NULL)
  std::string Cwd;
  std::string Title;
  std::string Nickname;
  std::string UpdatedAt;
  bool Active = false;
  bool Archived = false;
  std::vector<std::string> WorkingDirectories;
  core::RawJson Metadata;  // the app's own value as received; empty when absent
  std::optional<ACPNavConversationLiveStatus> LiveStatus;

  static auto Fields() {
    using core::Field;
    using T = ACPNavConversation;
    return std::make_tuple(
        Field("id", &T::ID),  // conversation id
        // cleaned absolute path of the workspace folder, or one of the
        // pseudo-workspaces IDE and CHAT
        Field("workspacePath", &T::WorkspacePath),
        Field("agentServer", &T::AgentServer),          // name of the agent server that runs the conversation
        Field("sessionId", &T::SessionID).OmitEmpty(),  // bound agent session
        Field("cwd", &T::Cwd),                          // working directory handed to the agent
        Field("title", &T::Title).OmitEmpty(),          // title, usually set by the agent
        Field("nickname", &T::Nickname).OmitEmpty(),    // name the user gave the conversation
        Field("updatedAt", &T::UpdatedAt).OmitEmpty(),  // time of the last activity as the app reports it
        Field("active", &T::Active),                    // shown in the active list
        Field("archived", &T::Archived),
        Field("workingDirectories", &T::WorkingDirectories),  // folders of the conversation
        Field("metadata", &T::Metadata).OmitEmpty(),          // the app's own JSON value
        Field("liveStatus", &T::LiveStatus).OmitEmpty());
  }
};

// The whole navigation state. An empty list is absent (null on the wire).
struct ACPNavState {
  std::optional<std::vector<ACPNavProject>> Projects;
  std::optional<std::vector<ACPNavConversation>> Conversations;

  static auto Fields() {
    using core::Field;
    using T = ACPNavState;
    return std::make_tuple(Field("projects", &T::Projects), Field("conversations", &T::Conversations));
  }
};

// "quillmar/acpNav/didChange": the whole navigation state, sent to every
// client when it changes.
struct ACPNavDidChangeParams {
  static constexpr const char* kTypeName = "methods.ACPNavDidChangeParams";
  core::Json state;
  static auto Fields() { return std::make_tuple(core::Field("state", &ACPNavDidChangeParams::state)); }
};

}  // namespace quillmar::nav

QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavDidChangeParams);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavProject);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavConversationLiveStatus);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavConversation);
QUILLMAR_EXTERN_RECORD(quillmar::nav::ACPNavState);
