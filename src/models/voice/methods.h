// Voice input's rows of the method table.
#pragma once

#include "api/registry.h"

namespace quillmar::models::voice {

class Server;

// The six "quillmar/voiceInput/" methods, each bound to the server.
core::Status RegisterVoiceInputMethods(api::MethodTable& table, Server& voice);

}  // namespace quillmar::models::voice
