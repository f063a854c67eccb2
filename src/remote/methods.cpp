/*
 * Fills the method table with the remote area's handlers and instantiates the records they
 * exchange. Each handler is a thin lambda: it takes a possibly null parameter record, calls
 * SessionLog, AccessServer or Manager, and wraps the outcome in the method's output record or
 * passes the error on. The lambdas hold only a reference or pointer to those objects, so the
 * objects must outlive the table's use. Where events or terminals belong to a client, the caller
 * is identified by the origin taken from the call's context, not by a parameter.
 */
#include "remote/methods.h"

#include "core/log.h"
#include "core/record_impl.h"
#include "methods/errors.h"
#include "methods/origin.h"

// Counterpart of the QUILLMAR_EXTERN_RECORD list at the end of records.h, in the same order; a
// record added there needs its line here. The macros stand outside the namespace, so the names are
// fully qualified.
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteResumeCursor);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteResumeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteResumeResult);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteResumeOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalTab);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalCreateParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalCreateOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalWriteParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalResizeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalClearParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalDeleteParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalCloseForPathParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalListParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalWriteOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalResizeOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalClearOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalDeleteOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalCloseForPathOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalListOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalAttachSession);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalAttachParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalAttachResult);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalAttachOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalDidWriteParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteTerminalDidExitParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessDevice);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessPendingPairing);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessTLS);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessTailscaleInfo);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessStatus);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessPairingCode);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessStatusParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessDisableParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessCreatePairingCodeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessEnableParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessSetAutoStartParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessConfirmPairingParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::remote::RemoteAccessRevokeDeviceParams);

namespace quillmar::remote {

using api::registerExtensionMethod;

namespace {
// Params sent as JSON null count as an empty record.
template <class T>
const T& OrEmpty(const T* p) {
  // One shared constant per record type. It lives until the program ends, so the returned
  // reference stays valid when there were no params; otherwise the reference lasts only as long as
  // p does.
  static const T empty{};
  return p ? *p : empty;
}
}  // namespace

// Registers the one resume method. The log is captured by reference and is consulted anew on each
// call.
core::Status RegisterResumeMethod(api::MethodTable& t, SessionLog& log) {
  return registerExtensionMethod<RemoteResumeParams, RemoteResumeOutput>(
      t, "quillmar/remote/resume",
      {.description = "Replays buffered live session events after a cursor to the calling remote client; sessions "
                      "it cannot resume must be reloaded."},
      [&log](const core::Context& ctx, const RemoteResumeParams* in) -> core::Result<RemoteResumeOutput> {
        // Null params leave sessions empty, so the answer is a valid record and not an error.
        RemoteResumeOutput out;
        // The origin tells the log which client is asking; the cursors say where each session is
        // to continue.
        if (in) out.sessions = log.Resume(methods::ClientOriginFromContext(ctx), in->sessions);
        return out;
      });
}

namespace {
// The answer of every remote access method while there is no server.
core::Error Unavailable() {
  // Built in one place so that all seven methods give the same code and text when srv is null.
  return methods::JSONRPCError{methods::QuillmarErrorCode{-32011},
                               "remote access is unavailable (state directory could not be initialized)", std::nullopt};
}
}  // namespace

// srv may be null. It is tested inside each handler and not here, so the methods are registered
// either way and a client gets the explained error and not an unknown method.
core::Status RegisterRemoteAccessMethods(api::MethodTable& t, AccessServer* srv) {
  using api::registerExtensionMethodNoDeadline;
  // The second pair of parentheses keeps the commas between the template arguments from splitting
  // the macro's argument. The status handler ignores its params, so null needs no treatment.
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteAccessStatusParams, RemoteAccessStatus>(
      t, "quillmar/remoteAccess/status",
      {.description = "Returns the state of the remote access server: enabled, bind address, paired devices, live "
                      "connections."},
      [srv](const core::Context&, const RemoteAccessStatusParams*) -> core::Result<RemoteAccessStatus> {
        if (!srv) return core::Fail(Unavailable());
        return srv->Status();
      })));
  // The only one of the seven registered through the NoDeadline variant.
  QUILLMAR_TRY_STATUS((registerExtensionMethodNoDeadline<RemoteAccessEnableParams, RemoteAccessStatus>(
      t, "quillmar/remoteAccess/enable",
      {.description = "Starts the remote access HTTP/WebSocket server on the selected interface."},
      [srv](const core::Context&, const RemoteAccessEnableParams* in) -> core::Result<RemoteAccessStatus> {
        if (!srv) return core::Fail(Unavailable());
        // With null params p is the shared empty record, so Enable gets an empty bind, port 0 and
        // two empty strings, the same as for a record with nothing set.
        const RemoteAccessEnableParams& p = OrEmpty(in);
        return srv->Enable(p.bind, p.port, p.staticDir, p.devServerUrl);
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteAccessDisableParams, RemoteAccessStatus>(
      t, "quillmar/remoteAccess/disable",
      {.description = "Stops the remote access server and disconnects all remote clients."},
      [srv](const core::Context&, const RemoteAccessDisableParams*) -> core::Result<RemoteAccessStatus> {
        if (!srv) return core::Fail(Unavailable());
        // A failed stop ends the call here, with the stored auto-start setting untouched.
        if (auto s = srv->Disable(); !s) return core::Fail(s.error());
        // The server has stopped by now, so failing to clear auto-start is only logged and the
        // call still succeeds. The status returned below is read afterwards.
        if (auto s = srv->SetAutoStart(false, ""); !s)
          core::log::Warn("remoteaccess: could not clear auto-start on disable", {{"error", s.error()}});
        return srv->Status();
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteAccessSetAutoStartParams, RemoteAccessStatus>(
      t, "quillmar/remoteAccess/setAutoStart",
      {.description = "Persists whether the remote access server starts automatically when the helper launches."},
      [srv](const core::Context&, const RemoteAccessSetAutoStartParams* in) -> core::Result<RemoteAccessStatus> {
        if (!srv) return core::Fail(Unavailable());
        // Null params read as autoStart false with an empty bind, so they switch auto-start off.
        if (auto s = srv->SetAutoStart(OrEmpty(in).autoStart, OrEmpty(in).bind); !s) return core::Fail(s.error());
        return srv->Status();
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteAccessCreatePairingCodeParams, RemoteAccessPairingCode>(
      t, "quillmar/remoteAccess/createPairingCode",
      {.description = "Creates a short-lived one-time QR secret a phone can scan to request pairing."},
      [srv](const core::Context&, const RemoteAccessCreatePairingCodeParams*) -> core::Result<RemoteAccessPairingCode> {
        // The only one of the seven that answers with something other than RemoteAccessStatus: the
        // code, its expiry and the URLs are handed straight back.
        if (!srv) return core::Fail(Unavailable());
        return srv->CreatePairingCode();
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteAccessConfirmPairingParams, RemoteAccessStatus>(
      t, "quillmar/remoteAccess/confirmPairing",
      {.description = "Confirms a scanned phone by matching the code displayed on that phone."},
      [srv](const core::Context&, const RemoteAccessConfirmPairingParams* in) -> core::Result<RemoteAccessStatus> {
        if (!srv) return core::Fail(Unavailable());
        // pairingId picks the waiting phone and code is what that phone displays. Null params pass
        // two empty strings. On success the status is read afresh, after the pairing.
        if (auto s = srv->ConfirmPairing(OrEmpty(in).pairingId, OrEmpty(in).code); !s) return core::Fail(s.error());
        return srv->Status();
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteAccessRevokeDeviceParams, RemoteAccessStatus>(
      t, "quillmar/remoteAccess/revokeDevice",
      {.description = "Revokes a paired device token and disconnects its live sessions."},
      [srv](const core::Context&, const RemoteAccessRevokeDeviceParams* in) -> core::Result<RemoteAccessStatus> {
        if (!srv) return core::Fail(Unavailable());
        // The error is passed on unchanged; the status is fetched only after the device has been
        // revoked.
        if (auto s = srv->RevokeDevice(OrEmpty(in).deviceId); !s) return core::Fail(s.error());
        return srv->Status();
      })));
  return {};
}

// Unlike the remote access methods, these take a reference: a Manager must exist, and no handler
// tests for its absence.
core::Status RegisterTerminalMethods(api::MethodTable& t, Manager& m) {
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteTerminalCreateParams, RemoteTerminalCreateOutput>(
      t, "quillmar/remoteTerminal/create",
      {.description = "Spawn a helper-side PTY for a remote client in the given worktree"},
      [&m](const core::Context& ctx, const RemoteTerminalCreateParams* in) -> core::Result<RemoteTerminalCreateOutput> {
        // The new terminal is created for the calling client's origin. The result is checked
        // before the tab is moved out of it.
        auto tab = m.Create(methods::ClientOriginFromContext(ctx), OrEmpty(in));
        if (!tab) return core::Fail(tab.error());
        return RemoteTerminalCreateOutput{std::move(*tab)};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteTerminalWriteParams, RemoteTerminalWriteOutput>(
      t, "quillmar/remoteTerminal/write", {.description = "Write input to a remote terminal's PTY"},
      [&m](const core::Context& ctx, const RemoteTerminalWriteParams* in) -> core::Result<RemoteTerminalWriteOutput> {
        // Write gets the whole context and not just the origin, unlike create and attach. Null
        // params become an empty id and empty data.
        if (auto s = m.Write(ctx, OrEmpty(in).terminalId, OrEmpty(in).data); !s) return core::Fail(s.error());
        return RemoteTerminalWriteOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteTerminalResizeParams, RemoteTerminalResizeOutput>(
      t, "quillmar/remoteTerminal/resize", {.description = "Resize a remote terminal's PTY"},
      [&m](const core::Context&, const RemoteTerminalResizeParams* in) -> core::Result<RemoteTerminalResizeOutput> {
        // Null params arrive as an empty id with 0 columns and 0 rows; judging such values is left
        // to Resize.
        if (auto s = m.Resize(OrEmpty(in).terminalId, OrEmpty(in).cols, OrEmpty(in).rows); !s)
          return core::Fail(s.error());
        return RemoteTerminalResizeOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteTerminalClearParams, RemoteTerminalClearOutput>(
      t, "quillmar/remoteTerminal/clear",
      {.description = "Clear a remote terminal's replay buffer and redraw the prompt"},
      [&m](const core::Context&, const RemoteTerminalClearParams* in) -> core::Result<RemoteTerminalClearOutput> {
        // An error from Clear reaches the client; success is answered with an empty record.
        if (auto s = m.Clear(OrEmpty(in).terminalId); !s) return core::Fail(s.error());
        return RemoteTerminalClearOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteTerminalDeleteParams, RemoteTerminalDeleteOutput>(
      t, "quillmar/remoteTerminal/delete", {.description = "Kill a remote terminal's PTY and forget it"},
      [&m](const core::Context&, const RemoteTerminalDeleteParams* in) -> core::Result<RemoteTerminalDeleteOutput> {
        // No outcome is looked at, so the client gets the same empty answer whether or not the id
        // named a terminal.
        m.Delete(OrEmpty(in).terminalId);
        return RemoteTerminalDeleteOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteTerminalListParams, RemoteTerminalListOutput>(
      t, "quillmar/remoteTerminal/list", {.description = "List the live remote terminals"},
      [&m](const core::Context&, const RemoteTerminalListParams*) -> core::Result<RemoteTerminalListOutput> {
        // Lists without regard to the caller: no origin is passed, so the answer isn't narrowed to
        // one client's terminals here.
        return RemoteTerminalListOutput{m.List()};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteTerminalCloseForPathParams, RemoteTerminalCloseForPathOutput>(
      t, "quillmar/remoteTerminal/closeForPath",
      {.description = "Kill every remote terminal under a project or worktree path"},
      [&m](const core::Context&,
           const RemoteTerminalCloseForPathParams* in) -> core::Result<RemoteTerminalCloseForPathOutput> {
        // Null params close nothing. OrEmpty would pass an empty path to CloseForPath instead.
        if (in) m.CloseForPath(in->path);
        return RemoteTerminalCloseForPathOutput{};
      })));
  QUILLMAR_TRY_STATUS((registerExtensionMethod<RemoteTerminalAttachParams, RemoteTerminalAttachOutput>(
      t, "quillmar/remoteTerminal/attach",
      {.description = "Re-subscribe a reconnected remote client to its terminals and backfill missed output"},
      [&m](const core::Context& ctx, const RemoteTerminalAttachParams* in) -> core::Result<RemoteTerminalAttachOutput> {
        // As with resume, null params give an empty list. Otherwise the calling origin is the one
        // attached to the terminals.
        RemoteTerminalAttachOutput out;
        if (in) out.sessions = m.Attach(methods::ClientOriginFromContext(ctx), in->sessions);
        return out;
      })));
  return {};
}

}  // namespace quillmar::remote
