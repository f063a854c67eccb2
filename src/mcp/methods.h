// The MCP connectors area's rows of the method table.
#pragma once

#include "api/registry.h"

namespace quillmar::mcp {

class SecretsServer;
class Server;

// "quillmar/upsertSecret", "quillmar/deleteSecret", "quillmar/listSecrets"
// and "quillmar/getSecret", bound to the one secrets server.
core::Status RegisterSecretsMethods(api::MethodTable& table, SecretsServer& secrets);

// The "quillmar/mcpServers/" rows (concurrent), bound to the one connector
// service.
core::Status RegisterConnectorMethods(api::MethodTable& table, Server& server);

// "quillmar/mcpOAuthInitiate", "quillmar/mcpOAuthCallback" and
// "quillmar/deleteMcpSecrets" (concurrent; a sign-in's wait outlives its
// request's deadline).
core::Status RegisterSignInMethods(api::MethodTable& table, Server& server);

// The request to open an OAuth sign-in page.
core::Status PublishOAuthMessages(api::MethodTable& table);
// The notice that the user's connector set changed.
core::Status PublishConnectorMessages(api::MethodTable& table);

}  // namespace quillmar::mcp
