// The codecs of the navigation methods' records, compiled once.
#include "nav/records.h"

#include "core/record_impl.h"

// Pairs with the QUILLMAR_EXTERN_RECORD list at the end of nav/records.h; both lists run in the
// same order, so they can be compared line by line. A new record needs its struct, a line there
// and a line here. If only this one is forgotten, code that uses the record's codec can still
// compile but finds no definition when it is linked. The bodies come from core/record_impl.h,
// which nav/records.h does not include directly.
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavListParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavCreateChatParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavCreateChatOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavUpsertProjectParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavRenameProjectParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavSetProjectCollapsedParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavReorderProjectsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavReorderWorktreesParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavGetProjectSettingsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavSetProjectSettingsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavProjectSettings);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavProjectSettingsState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavPrepareWorktreeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavReleasePreparedWorktreeParams);
// A record with an empty Fields() tuple needs its line as well: the instantiation goes by type,
// not by the number of fields.
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavReleasePreparedWorktreeOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavCreateWorktreeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavRemoveProjectParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavRemoveWorktreeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavUpsertConversationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavRestoreConversationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavArchiveConversationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavRenameConversationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavDeleteConversationParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavSetConversationViewStateParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavGetFileOpenerParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavGetGithubColorModeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavGetKeybindingsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavSetFileOpenerParams);
// Has the same single key as ACPNavSetFileOpenerParams, but the two are distinct C++ types, so
// neither line can stand in for the other.
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavFileOpenerState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavSetGithubColorModeParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavGithubColorModeState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavSetKeybindingsParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavKeybindingsState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavGetConfigCacheParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavUpsertConfigCacheParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavConfigCacheEntry);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavConfigCacheState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavListAgentServersParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavAgentServersState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavSetAgentServersParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavCheckAgentRuntimesParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavAgentRuntimeStatus);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavAgentRuntimesState);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavInstallAgentServerParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavInstallAgentServerOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavPrepareConversationHandoffParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavAbortConversationHandoffParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavConversationHandoffOutput);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavGetConversationHistoryParams);
// The element type of ACPNavConversationHistory::Legs. A key added to one of these structs changes
// its Fields() in the header and nothing here, since a line names only the type.
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavConversationLeg);
QUILLMAR_INSTANTIATE_RECORD(quillmar::nav::ACPNavConversationHistory);
