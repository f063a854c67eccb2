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
  // The record's name carries the prefix "methods." although the C++ type lives in
  // quillmar::remote; the records below follow the same pattern.
  static constexpr const char* kTypeName = "methods.RemoteResumeCursor";
  // agentServer and sessionId name the session; epoch and seq mark the place the client has
  // reached in it.
  std::string agentServer;
  std::string sessionId;
  std::string epoch;
  int64_t seq = 0;
  // Pairs each wire name with the member that holds it. The name is a separate string, so renaming
  // a member leaves the protocol alone, while editing the string changes it for clients. A member
  // not listed here isn't part of the described record.
  static auto Fields() {
    using S = RemoteResumeCursor;
    return std::make_tuple(core::Field("agentServer", &S::agentServer),  // agent server name as it came in the envelope
                           core::Field("sessionId", &S::sessionId),
                           core::Field("epoch", &S::epoch),  // the last sessionEpoch seen
                           core::Field("seq", &S::seq));     // the last sessionSeq the client has
  }
};

// Carries one cursor for each session the client wants to continue. The resume handler passes the
// list to SessionLog::Resume together with the caller's origin.
struct RemoteResumeParams {
  static constexpr const char* kTypeName = "methods.RemoteResumeParams";
  std::vector<RemoteResumeCursor> sessions;
  static auto Fields() { return std::make_tuple(core::Field("sessions", &RemoteResumeParams::sessions)); }
};

struct RemoteResumeResult {
  static constexpr const char* kTypeName = "methods.RemoteResumeResult";
  std::string agentServer;
  std::string sessionId;
  // Starts out false, so a result that nobody marks as resumed tells the client to reload.
  bool resumed = false;
  static auto Fields() {
    using S = RemoteResumeResult;
    return std::make_tuple(core::Field("agentServer", &S::agentServer), core::Field("sessionId", &S::sessionId),
                           core::Field("resumed", &S::resumed));  // false: the client must reload the session
  }
};

// Holds what SessionLog::Resume returns. Each result repeats agentServer and sessionId, so a
// client can match it to its cursor without relying on the order.
struct RemoteResumeOutput {
  static constexpr const char* kTypeName = "methods.RemoteResumeOutput";
  std::vector<RemoteResumeResult> sessions;
  static auto Fields() { return std::make_tuple(core::Field("sessions", &RemoteResumeOutput::sessions)); }
};

// ---- Remote terminals ------------------------------------------------------------

struct RemoteTerminalTab {
  static constexpr const char* kTypeName = "methods.RemoteTerminalTab";
  // The identifier that create and list give out, and so the terminalId to use in the other
  // terminal methods.
  std::string id;
  std::string title;
  std::string cwd;
  std::string worktreePath;
  std::string createdAt;
  // Absent while the shell runs; present once it has ended, also when 0.
  std::optional<int> exitCode;
  // OmitEmpty on exitCode works with the optional: no value means the field is left out, while a
  // stored 0 is kept. A plain int couldn't tell a running shell from one that ended with 0.
  static auto Fields() {
    using S = RemoteTerminalTab;
    return std::make_tuple(core::Field("id", &S::id), core::Field("title", &S::title), core::Field("cwd", &S::cwd),
                           core::Field("worktreePath", &S::worktreePath), core::Field("createdAt", &S::createdAt),
                           core::Field("exitCode", &S::exitCode).OmitEmpty());
  }
};

// Only cwd is marked Required; the other fields may be left out. Manager::Create receives this
// record whole, along with the caller's origin.
struct RemoteTerminalCreateParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalCreateParams";
  std::string cwd;
  std::string command;
  // A map holds one value per variable name and iterates in name order, so the order in which a
  // client sent them is lost.
  std::map<std::string, std::string> env;
  // 0 stands for a size that wasn't given, as both dimensions are optional here.
  int cols = 0;
  int rows = 0;
  static auto Fields() {
    using S = RemoteTerminalCreateParams;
    return std::make_tuple(core::Field("cwd", &S::cwd).Required(),
                           core::Field("command", &S::command).OmitEmpty(),  // run with -lc instead of a login shell
                           core::Field("env", &S::env).OmitEmpty(), core::Field("cols", &S::cols).OmitEmpty(),
                           core::Field("rows", &S::rows).OmitEmpty());
  }
};

// The tab sits inside an object of its own, so further fields can be added to the answer without
// changing the tab, which list uses too.
struct RemoteTerminalCreateOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalCreateOutput";
  RemoteTerminalTab tab;
  static auto Fields() { return std::make_tuple(core::Field("tab", &RemoteTerminalCreateOutput::tab)); }
};

// Neither field is marked Required. If the client sends null params, the handler works with an
// empty id and empty data.
struct RemoteTerminalWriteParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalWriteParams";
  std::string terminalId;
  std::string data;
  static auto Fields() {
    return std::make_tuple(core::Field("terminalId", &RemoteTerminalWriteParams::terminalId),
                           core::Field("data", &RemoteTerminalWriteParams::data));
  }
};

// Here cols and rows are ordinary fields, whereas create marks them OmitEmpty: a resize without a
// size would have no content.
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

// The id is all that is needed; the origin of the caller isn't passed on for this method.
struct RemoteTerminalClearParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalClearParams";
  std::string terminalId;
  static auto Fields() { return std::make_tuple(core::Field("terminalId", &RemoteTerminalClearParams::terminalId)); }
};

// The answer to delete is empty in each case, so a client can't learn from it whether this id was
// known.
struct RemoteTerminalDeleteParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalDeleteParams";
  std::string terminalId;
  static auto Fields() { return std::make_tuple(core::Field("terminalId", &RemoteTerminalDeleteParams::terminalId)); }
};

// Selects terminals by project or worktree path and not by id, so one call can end several. The
// handler acts only when a params record was sent.
struct RemoteTerminalCloseForPathParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalCloseForPathParams";
  std::string path;
  static auto Fields() { return std::make_tuple(core::Field("path", &RemoteTerminalCloseForPathParams::path)); }
};

// A record without fields still needs Fields(); the empty tuple says that there is nothing to read
// or write.
struct RemoteTerminalListParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalListParams";
  static auto Fields() { return std::make_tuple(); }
};

// The empty answers of write, resize, clear, delete and closeForPath.
struct RemoteTerminalWriteOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalWriteOutput";
  static auto Fields() { return std::make_tuple(); }
};
// Each method has its own empty type, with its own kTypeName, so one answer can gain a field later
// without affecting the others.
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

// Uses the same tab record as create, so a client can treat a listed terminal like one it has just
// opened.
struct RemoteTerminalListOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalListOutput";
  std::vector<RemoteTerminalTab> tabs;
  static auto Fields() { return std::make_tuple(core::Field("tabs", &RemoteTerminalListOutput::tabs)); }
};

struct RemoteTerminalAttachSession {
  static constexpr const char* kTypeName = "methods.RemoteTerminalAttachSession";
  std::string terminalId;
  // Counts in the numbers that come with output as seq. A client that has output up to 41 sends 41
  // and is asking for what follows it.
  int64_t sinceSeq = 0;
  static auto Fields() {
    return std::make_tuple(core::Field("terminalId", &RemoteTerminalAttachSession::terminalId),
                           // the last sequence number the client has
                           core::Field("sinceSeq", &RemoteTerminalAttachSession::sinceSeq));
  }
};

// One entry per terminal, so a client that reconnects can take up all its terminals in a single
// call.
struct RemoteTerminalAttachParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalAttachParams";
  std::vector<RemoteTerminalAttachSession> sessions;
  static auto Fields() { return std::make_tuple(core::Field("sessions", &RemoteTerminalAttachParams::sessions)); }
};

struct RemoteTerminalAttachResult {
  static constexpr const char* kTypeName = "methods.RemoteTerminalAttachResult";
  std::string terminalId;
  // Not marked OmitEmpty, so a terminal that is gone is reported by an explicit false.
  bool alive = false;
  std::string data;
  int64_t seq = 0;
  bool truncated = false;
  std::optional<int> exitCode;
  // Apart from terminalId and alive, the fields are OmitEmpty. A client has to read a missing one
  // as the default above: no data, seq 0, not truncated. A missing exitCode means that none is
  // known, since an exit with 0 would be present.
  static auto Fields() {
    using S = RemoteTerminalAttachResult;
    return std::make_tuple(core::Field("terminalId", &S::terminalId), core::Field("alive", &S::alive),
                           core::Field("data", &S::data).OmitEmpty(), core::Field("seq", &S::seq).OmitEmpty(),
                           core::Field("truncated", &S::truncated).OmitEmpty(),
                           core::Field("exitCode", &S::exitCode).OmitEmpty());
  }
};

// Holds what Manager::Attach returns; with null params the list stays empty.
struct RemoteTerminalAttachOutput {
  static constexpr const char* kTypeName = "methods.RemoteTerminalAttachOutput";
  std::vector<RemoteTerminalAttachResult> sessions;
  static auto Fields() { return std::make_tuple(core::Field("sessions", &RemoteTerminalAttachOutput::sessions)); }
};

// Carries a piece of output with its sequence number, the value a client keeps and later sends as
// sinceSeq when it attaches again.
struct RemoteTerminalDidWriteParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalDidWriteParams";
  std::string terminalId;
  std::string data;
  int64_t seq = 0;
  static auto Fields() {
    using S = RemoteTerminalDidWriteParams;
    // seq is listed without OmitEmpty here, unlike in RemoteTerminalAttachResult, since each piece
    // of output needs its number.
    return std::make_tuple(core::Field("terminalId", &S::terminalId), core::Field("data", &S::data),
                           core::Field("seq", &S::seq));
  }
};

struct RemoteTerminalDidExitParams {
  static constexpr const char* kTypeName = "methods.RemoteTerminalDidExitParams";
  std::string terminalId;
  // A plain int, where the tab and the attach result use an optional: this record describes an
  // exit that has happened, so there is a code, and 0 is a real one.
  int exitCode = 0;
  static auto Fields() {
    return std::make_tuple(core::Field("terminalId", &RemoteTerminalDidExitParams::terminalId),
                           core::Field("exitCode", &RemoteTerminalDidExitParams::exitCode));
  }
};

// ---- Remote access ----------------------------------------------------------------

struct RemoteAccessDevice {
  static constexpr const char* kTypeName = "methods.RemoteAccessDevice";
  // The value to send as deviceId when revoking this device.
  std::string id;
  std::string name;
  std::string createdAt;
  std::string lastSeenAt;
  bool connected = false;
  // lastSeenAt is left out while it is empty, so a client must be ready for a device without one.
  // The other fields are ordinary ones, connected included, so false is stated outright.
  static auto Fields() {
    using S = RemoteAccessDevice;
    return std::make_tuple(core::Field("id", &S::id), core::Field("name", &S::name),
                           core::Field("createdAt", &S::createdAt),
                           core::Field("lastSeenAt", &S::lastSeenAt).OmitEmpty(),
                           core::Field("connected", &S::connected));  // true while the device has a live connection
  }
};

// Describes a phone waiting for confirmation. Its id is what confirmPairing expects as pairingId.
// The code is deliberately no part of the record: the user has to read it from the phone's own
// display.
struct RemoteAccessPendingPairing {
  static constexpr const char* kTypeName = "methods.RemoteAccessPendingPairing";
  std::string id;
  std::string deviceName;
  std::string createdAt;
  std::string expiresAt;
  static auto Fields() {
    using S = RemoteAccessPendingPairing;
    return std::make_tuple(core::Field("id", &S::id), core::Field("deviceName", &S::deviceName),
                           core::Field("createdAt", &S::createdAt), core::Field("expiresAt", &S::expiresAt));
  }
};

struct RemoteAccessTLS {
  static constexpr const char* kTypeName = "methods.RemoteAccessTLS";
  // The one field that is present in each mode; warning and caUrl appear only when there is text
  // for them.
  std::string mode;
  std::string warning;
  std::string caUrl;
  static auto Fields() {
    using S = RemoteAccessTLS;
    return std::make_tuple(core::Field("mode", &S::mode),  // plainHttp, trusted or localCA
                           core::Field("warning", &S::warning).OmitEmpty(),
                           core::Field("caUrl", &S::caUrl).OmitEmpty());
  }
};

// Describes what was found out about Tailscale on this machine. The four booleans are ordinary
// fields, so false is a stated answer, while the three texts are left out when empty.
struct RemoteAccessTailscaleInfo {
  static constexpr const char* kTypeName = "methods.RemoteAccessTailscaleInfo";
  bool cliInstalled = false;
  bool interfaceUp = false;
  std::string backendState;
  std::string dnsName;
  bool httpsEnabled = false;
  bool certCached = false;
  std::string error;
  static auto Fields() {
    using S = RemoteAccessTailscaleInfo;
    return std::make_tuple(core::Field("cliInstalled", &S::cliInstalled), core::Field("interfaceUp", &S::interfaceUp),
                           core::Field("backendState", &S::backendState).OmitEmpty(),
                           core::Field("dnsName", &S::dnsName).OmitEmpty(),
                           core::Field("httpsEnabled", &S::httpsEnabled), core::Field("certCached", &S::certCached),
                           core::Field("error", &S::error).OmitEmpty());
  }
};

// The common answer of the remote access methods: six of the seven return it, so a client can
// refresh its whole view after a change without asking for the status again.
struct RemoteAccessStatus {
  static constexpr const char* kTypeName = "methods.RemoteAccessStatus";
  bool enabled = false;
  std::string bind;
  int port = 0;
  bool autoStart = false;
  // Kept apart from bind: this one belongs to the stored auto-start setting, bind to the server's
  // current state. Disabling sets auto-start to false with an empty bind.
  std::string autoStartBind;
  std::vector<std::string> urls;
  std::vector<RemoteAccessDevice> devices;
  std::vector<RemoteAccessPendingPairing> pendingPairings;
  int connectedClients = 0;
  // tls and tailscale are optional records, so the whole object is missing when there is nothing
  // to say, and not sent with default values.
  std::optional<RemoteAccessTLS> tls;
  std::optional<RemoteAccessTailscaleInfo> tailscale;
  // devices has no OmitEmpty while urls and pendingPairings do. A client can count on the device
  // list being there even with no paired device, but must treat the other two as possibly absent.
  static auto Fields() {
    using S = RemoteAccessStatus;
    return std::make_tuple(
        core::Field("enabled", &S::enabled), core::Field("bind", &S::bind).OmitEmpty(),
        core::Field("port", &S::port).OmitEmpty(), core::Field("autoStart", &S::autoStart),
        core::Field("autoStartBind", &S::autoStartBind).OmitEmpty(), core::Field("urls", &S::urls).OmitEmpty(),
        core::Field("devices", &S::devices), core::Field("pendingPairings", &S::pendingPairings).OmitEmpty(),
        core::Field("connectedClients", &S::connectedClients), core::Field("tls", &S::tls).OmitEmpty(),
        core::Field("tailscale", &S::tailscale).OmitEmpty());
  }
};

struct RemoteAccessPairingCode {
  static constexpr const char* kTypeName = "methods.RemoteAccessPairingCode";
  // The secret the phone scans to ask for pairing. It is not the code of
  // RemoteAccessConfirmPairingParams, which the phone displays afterwards.
  std::string code;
  std::string expiresAt;
  std::vector<std::string> urls;
  // code and expiresAt are ordinary fields; urls is left out when the list is empty.
  static auto Fields() {
    using S = RemoteAccessPairingCode;
    return std::make_tuple(core::Field("code", &S::code), core::Field("expiresAt", &S::expiresAt),
                           core::Field("urls", &S::urls).OmitEmpty());
  }
};

// The handlers for status, disable and createPairingCode ignore their params pointer, so null and
// an empty object have the same effect.
struct RemoteAccessStatusParams {
  static constexpr const char* kTypeName = "methods.RemoteAccessStatusParams";
  static auto Fields() { return std::make_tuple(); }
};
struct RemoteAccessDisableParams {
  static constexpr const char* kTypeName = "methods.RemoteAccessDisableParams";
  static auto Fields() { return std::make_tuple(); }
};
struct RemoteAccessCreatePairingCodeParams {
  static constexpr const char* kTypeName = "methods.RemoteAccessCreatePairingCodeParams";
  static auto Fields() { return std::make_tuple(); }
};

// Each field is optional, so null params and an empty object both mean the defaults. The handler
// passes the four values to AccessServer::Enable in this order.
struct RemoteAccessEnableParams {
  static constexpr const char* kTypeName = "methods.RemoteAccessEnableParams";
  std::string bind;
  // 0 is the same as leaving the port out, since the field is OmitEmpty.
  int port = 0;
  std::string staticDir;
  std::string devServerUrl;
  static auto Fields() {
    using S = RemoteAccessEnableParams;
    return std::make_tuple(core::Field("bind", &S::bind).OmitEmpty(),  // loopback (default), all or tailscale
                           core::Field("port", &S::port).OmitEmpty(),
                           core::Field("staticDir", &S::staticDir).OmitEmpty(),
                           core::Field("devServerUrl", &S::devServerUrl).OmitEmpty());
  }
};

// autoStart has no OmitEmpty because false is a request in its own right: it switches the setting
// off. Only bind may be left out.
struct RemoteAccessSetAutoStartParams {
  static constexpr const char* kTypeName = "methods.RemoteAccessSetAutoStartParams";
  bool autoStart = false;
  std::string bind;
  static auto Fields() {
    using S = RemoteAccessSetAutoStartParams;
    return std::make_tuple(core::Field("autoStart", &S::autoStart), core::Field("bind", &S::bind).OmitEmpty());
  }
};

// pairingId comes from a RemoteAccessPendingPairing in the status, code from the display of the
// phone itself. Confirming needs both, which ties the waiting entry to the phone in the user's
// hand.
struct RemoteAccessConfirmPairingParams {
  static constexpr const char* kTypeName = "methods.RemoteAccessConfirmPairingParams";
  std::string pairingId;
  std::string code;
  static auto Fields() {
    using S = RemoteAccessConfirmPairingParams;
    return std::make_tuple(core::Field("pairingId", &S::pairingId), core::Field("code", &S::code));
  }
};

struct RemoteAccessRevokeDeviceParams {
  static constexpr const char* kTypeName = "methods.RemoteAccessRevokeDeviceParams";
  // The id of a RemoteAccessDevice from the status.
  std::string deviceId;
  static auto Fields() { return std::make_tuple(core::Field("deviceId", &RemoteAccessRevokeDeviceParams::deviceId)); }
};

}  // namespace quillmar::remote

// One line for each record above, matched by a QUILLMAR_INSTANTIATE_RECORD line in methods.cpp. A
// new record needs both. The list stands after the closing namespace brace, so the names are
// written in full.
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
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessDevice);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessPendingPairing);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessTLS);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessTailscaleInfo);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessStatus);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessPairingCode);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessStatusParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessDisableParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessCreatePairingCodeParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessEnableParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessSetAutoStartParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessConfirmPairingParams);
QUILLMAR_EXTERN_RECORD(quillmar::remote::RemoteAccessRevokeDeviceParams);
