// Wire records of the remote area: session resume and remote terminals.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::remote {

// ---- Session resume -----------------------------------------------------------

struct RemoteResumeCursor {
  static constexpr const char* kTypeName = "methods.RemoteResumeCursor";
  std::string agentServer;
  std::string sessionId;
  std::string epoch;
  int64_t seq = 0;
  static auto Fields() {
    using S = RemoteResumeCursor;
    return std::make_tuple(
        core::Field("agentServer", &S::agentServer).Doc("agent server name as it came in the envelope"),
        core::Field("sessionId", &S::sessionId), core::Field("epoch", &S::epoch).Doc("the last sessionEpoch seen"),
        core::Field("seq", &S::seq).Doc("the last sessionSeq the client has"));
  }
};

struct RemoteResumeParams {
  static constexpr const char* kTypeName = "methods.RemoteResumeParams";
  std::vector<RemoteResumeCursor> sessions;
  static auto Fields() { return std::make_tuple(core::Field("sessions", &RemoteResumeParams::sessions)); }
};

struct RemoteResumeResult {
  static constexpr const char* kTypeName = "methods.RemoteResumeResult";
  std::string agentServer;
  std::string sessionId;
  bool resumed = false;
  static auto Fields() {
    using S = RemoteResumeResult;
    return std::make_tuple(
        core::Field("agentServer", &S::agentServer), core::Field("sessionId", &S::sessionId),
        core::Field("resumed", &S::resumed).Doc("false: the client must reload the session"));
  }
};

struct RemoteResumeOutput {
  static constexpr const char* kTypeName = "methods.RemoteResumeOutput";
  std::vector<RemoteResumeResult> sessions;
  static auto Fields() { return std::make_tuple(core::Field("sessions", &RemoteResumeOutput::sessions)); }
};

// ---- Remote terminals ------------------------------------------------------------

struct RemoteTerminalTab {
  static constexpr const char* kTypeName = "methods.RemoteTerminalTab";
  std::string id;
  std::string title;
  std::string cwd;
  std::string worktreePath;
  std::string createdAt;
  // Absent while the shell runs; present once it has ended, also when 0.
  std::optional<int> exitCode;
  static auto Fields() {
    using S = RemoteTerminalTab;
    return std::make_tuple(core::Field("id", &S::id), core::Field("title", &S::title), core::Field("cwd", &S::cwd),
                           core::Field("worktreePath", &S::worktreePath), core::Field("createdAt", &S::createdAt),
                           core::Field("exitCode", &S::exitCode).OmitEmpty());
  }
};

struct RemoteTerminalCreateParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalCreateParams";
  std::string cwd;
  std::string command;
  std::map<std::string, std::string> env;
  int cols = 0;
  int rows = 0;
  static auto Fields() {
    using S = RemoteTerminalCreateParams;
    return std::make_tuple(core::Field("cwd", &S::cwd).Required(),
                           core::Field("command", &S::command).OmitEmpty().Doc("run with -lc instead of a login shell"),
                           core::Field("env", &S::env).OmitEmpty(), core::Field("cols", &S::cols).OmitEmpty(),
                           core::Field("rows", &S::rows).OmitEmpty());
  }
};

struct RemoteTerminalCreateOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalCreateOutput";
  RemoteTerminalTab tab;
  static auto Fields() { return std::make_tuple(core::Field("tab", &RemoteTerminalCreateOutput::tab)); }
};

struct RemoteTerminalWriteParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalWriteParams";
  std::string terminalId;
  std::string data;
  static auto Fields() {
    return std::make_tuple(core::Field("terminalId", &RemoteTerminalWriteParams::terminalId),
                           core::Field("data", &RemoteTerminalWriteParams::data));
  }
};

struct RemoteTerminalResizeParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalResizeParams";
  std::string terminalId;
  int cols = 0;
  int rows = 0;
  static auto Fields() {
    using S = RemoteTerminalResizeParams;
    return std::make_tuple(core::Field("terminalId", &S::terminalId), core::Field("cols", &S::cols),
                           core::Field("rows", &S::rows));
  }
};

struct RemoteTerminalClearParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalClearParams";
  std::string terminalId;
  static auto Fields() { return std::make_tuple(core::Field("terminalId", &RemoteTerminalClearParams::terminalId)); }
};

struct RemoteTerminalDeleteParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalDeleteParams";
  std::string terminalId;
  static auto Fields() { return std::make_tuple(core::Field("terminalId", &RemoteTerminalDeleteParams::terminalId)); }
};

struct RemoteTerminalCloseForPathParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalCloseForPathParams";
  std::string path;
  static auto Fields() { return std::make_tuple(core::Field("path", &RemoteTerminalCloseForPathParams::path)); }
};

struct RemoteTerminalListParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalListParams";
  static auto Fields() { return std::make_tuple(); }
};

// The empty answers of write, resize, clear, delete and closeForPath.
struct RemoteTerminalWriteOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalWriteOutput";
  static auto Fields() { return std::make_tuple(); }
};
struct RemoteTerminalResizeOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalResizeOutput";
  static auto Fields() { return std::make_tuple(); }
};
struct RemoteTerminalClearOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalClearOutput";
  static auto Fields() { return std::make_tuple(); }
};
struct RemoteTerminalDeleteOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalDeleteOutput";
  static auto Fields() { return std::make_tuple(); }
};
struct RemoteTerminalCloseForPathOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalCloseForPathOutput";
  static auto Fields() { return std::make_tuple(); }
};

struct RemoteTerminalListOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalListOutput";
  std::vector<RemoteTerminalTab> tabs;
  static auto Fields() { return std::make_tuple(core::Field("tabs", &RemoteTerminalListOutput::tabs)); }
};

struct RemoteTerminalAttachSession {
  static constexpr const char* kTypeName = "methods.RemoteTerminalAttachSession";
  std::string terminalId;
  int64_t sinceSeq = 0;
  static auto Fields() {
    return std::make_tuple(core::Field("terminalId", &RemoteTerminalAttachSession::terminalId),
                           core::Field("sinceSeq", &RemoteTerminalAttachSession::sinceSeq)
                               .Doc("the last sequence number the client has"));
  }
};

struct RemoteTerminalAttachParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalAttachParams";
  std::vector<RemoteTerminalAttachSession> sessions;
  static auto Fields() { return std::make_tuple(core::Field("sessions", &RemoteTerminalAttachParams::sessions)); }
};

struct RemoteTerminalAttachResult {
  static constexpr const char* kTypeName = "methods.RemoteTerminalAttachResult";
  std::string terminalId;
  bool alive = false;
  std::string data;
  int64_t seq = 0;
  bool truncated = false;
  std::optional<int> exitCode;
  static auto Fields() {
    using S = RemoteTerminalAttachResult;
    return std::make_tuple(core::Field("terminalId", &S::terminalId), core::Field("alive", &S::alive),
                           core::Field("data", &S::data).OmitEmpty(), core::Field("seq", &S::seq).OmitEmpty(),
                           core::Field("truncated", &S::truncated).OmitEmpty(),
                           core::Field("exitCode", &S::exitCode).OmitEmpty());
  }
};

struct RemoteTerminalAttachOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalAttachOutput";
  std::vector<RemoteTerminalAttachResult> sessions;
  static auto Fields() { return std::make_tuple(core::Field("sessions", &RemoteTerminalAttachOutput::sessions)); }
};

struct RemoteTerminalDidWriteParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalDidWriteParams";
  std::string terminalId;
  std::string data;
  int64_t seq = 0;
  static auto Fields() {
    using S = RemoteTerminalDidWriteParams;
    return std::make_tuple(core::Field("terminalId", &S::terminalId), core::Field("data", &S::data),
                           core::Field("seq", &S::seq));
  }
};

struct RemoteTerminalDidExitParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalDidExitParams";
  std::string terminalId;
  int exitCode = 0;
  static auto Fields() {
    return std::make_tuple(core::Field("terminalId", &RemoteTerminalDidExitParams::terminalId),
                           core::Field("exitCode", &RemoteTerminalDidExitParams::exitCode));
  }
};

}  // namespace quillmar::remote

QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteResumeCursor);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteResumeParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteResumeResult);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteResumeOutput);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalTab);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalCreateParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalCreateOutput);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalWriteParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalResizeParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalClearParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalDeleteParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalCloseForPathParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalListParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalWriteOutput);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalResizeOutput);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalClearOutput);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalDeleteOutput);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalCloseForPathOutput);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalListOutput);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalAttachSession);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalAttachParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalAttachResult);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalAttachOutput);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalDidWriteParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteTerminalDidExitParams);
