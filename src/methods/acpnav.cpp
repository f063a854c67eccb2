// The codecs of the records in acpnav.h, compiled once.
#include "methods/acpnav.h"

#include "core/record_impl.h"

// These lines sit outside any namespace block, so each type is spelled with its full name. The
// pattern is the one errors.h and errors.cpp use, where the header ends with
// QUILLMAR_EXTERN_RECORD lines and the source holds one QUILLMAR_INSTANTIATE_RECORD line per
// record. Keep a type to a single line in a single source file: C++ allows only one explicit
// instantiation definition of a template for the same arguments in a program.
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavListParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavCreateChatParams);
// The macro takes one type, so a result record needs its own line beside the parameter record of
// the same method.
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavCreateChatOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavUpsertProjectParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavRenameProjectParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavSetProjectCollapsedParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavReorderProjectsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavReorderWorktreesParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavGetProjectSettingsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavSetProjectSettingsParams);
// The settings and the state record below are two distinct C++ types. Instantiating one does not
// stand in for the other, so both are listed.
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavProjectSettings);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavProjectSettingsState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavPrepareWorktreeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavReleasePreparedWorktreeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavReleasePreparedWorktreeOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavCreateWorktreeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavRemoveProjectParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavRemoveWorktreeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavUpsertConversationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavRestoreConversationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavArchiveConversationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavRenameConversationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavDeleteConversationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavSetConversationViewStateParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavGetFileOpenerParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavGetGithubColorModeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavGetKeybindingsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavSetFileOpenerParams);
// A state record gets one line even where a get and a set both exist for the same subject, while
// the two parameter records are separate types with a line each.
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavFileOpenerState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavSetGithubColorModeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavGithubColorModeState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavSetKeybindingsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavKeybindingsState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavGetConfigCacheParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavUpsertConfigCacheParams);
// The entry is listed apart from the state record, in the way errors.cpp lists the data records it
// nests inside JSONRPCErrorData.
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavConfigCacheEntry);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavConfigCacheState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavListAgentServersParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavAgentServersState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavSetAgentServersParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavCheckAgentRuntimesParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavAgentRuntimeStatus);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavAgentRuntimesState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavInstallAgentServerParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavInstallAgentServerOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavPrepareConversationHandoffParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavAbortConversationHandoffParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavConversationHandoffOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavGetConversationHistoryParams);
// The order of the lines carries no meaning for the types themselves, since all of them are
// complete once the header has been included.
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavConversationLeg);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPNavConversationHistory);
