// The documentation server of the `openapi` command: the API description
// and its reference page over plain HTTP.
#pragma once

#include <memory>

#include "api/openapi.h"
#include "core/error.h"
#include "net/http_server.h"

namespace quillmar::handler {

// The routes "/openapi.json", "/openapi.yaml", "/openapi-3.0.json",
// "/openapi-3.0.yaml", "/docs" and "/schemas/{name}[.json]" for doc.
std::shared_ptr<net::Router> NewOpenAPIRouter(const api::OpenAPIDoc& doc);

// The `openapi` command: builds the central handler and serves its
// description on HELPER_OPENAPI_ADDR (default ":8080") until serving fails.
core::Status RunOpenAPIServer();

}  // namespace quillmar::handler
