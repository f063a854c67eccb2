// The MCP connectors area's rows of the method table.
#pragma once

#include "handler/registry.h"

namespace quillmar::mcp {

class SecretsServer;
class Server;

// "quillmar/upsertSecret", "quillmar/deleteSecret", "quillmar/listSecrets"
// and "quillmar/getSecret", bound to the one secrets server.
core::Status RegisterSecretsMethods(handler::MethodTable& table, SecretsServer& secrets);

// The "quillmar/mcpServers/" rows (concurrent), bound to the one connector
// service.
core::Status RegisterConnectorMethods(handler::MethodTable& table, Server& server);

// "quillmar/mcpOAuthInitiate", "quillmar/mcpOAuthCallback" and
// "quillmar/deleteMcpSecrets" (concurrent; a sign-in's wait outlives its
// request's deadline).
core::Status RegisterSignInMethods(handler::MethodTable& table, Server& server);

// The request to open an OAuth sign-in page.
core::Status PublishOAuthMessages(handler::MethodTable& table);
// The notice that the user's connector set changed.
core::Status PublishConnectorMessages(handler::MethodTable& table);

}  // namespace quillmar::mcp
