// The codecs of the records in acp_params.h, compiled once.
#include "methods/acp_params.h"

#include "core/record_impl.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::ACPAgentServerParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::McpCapabilities);
QUILLMAR_INSTANTIATE_RECORD(quillmar::methods::McpNameValue);
