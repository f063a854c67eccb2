/*
 * Renders an API document into HTTP answers and serves them. The JSON and YAML descriptions and
 * the docs page are built once, when the router is made, and each request copies the stored text;
 * a schema is looked up in the document at request time. That route holds the document by
 * reference, so the document must outlive the router, which is why the run function keeps the
 * handler in a static.
 */
#include "handler/openapi_server.h"

#include <cstdlib>

#include "core/embedded.h"
#include "core/log.h"
#include "handler/method_table.h"

namespace quillmar::handler {

using core::Json;
namespace http = net;

namespace {
constexpr const char* kJsonType = "application/vnd.oai.openapi+json";
constexpr const char* kYamlType = "application/vnd.oai.openapi+yaml";

// Serves a body computed once, when the router is made.
http::HandlerFunc Fixed(std::string body, std::string type) {
  return [body = std::move(body), type = std::move(type)](const http::Request&, http::Response& resp) {
    resp.SetHeader("Content-Type", type);
    resp.body = body;
  };
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty text matches at every position and the loop
// would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Works character by character, so the "&" of an inserted entity is not escaped again: "a<b"
// becomes "a&lt;b".
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::shared_ptr<http::Router> NewOpenAPIRouter(const api::OpenAPIDoc& doc) {
  auto router = std::make_shared<http::Router>();
  Json d31 = doc.Document();
  Json d30 = doc.Document30();
  router->Handle("GET", "/openapi.json", Fixed(core::DumpJson(d31, 2), kJsonType));
  router->Handle("GET", "/openapi.yaml", Fixed(api::ToYaml(d31), kYamlType));
  router->Handle("GET", "/openapi-3.0.json", Fixed(core::DumpJson(d30, 2), kJsonType));
  router->Handle("GET", "/openapi-3.0.yaml", Fixed(api::ToYaml(d30), kYamlType));
  std::string page(embedded::Find(embedded::handler_assets(), "docs.html"));
  router->Handle("GET", "/docs",
                 Fixed(ReplaceAll(page, "{{TITLE}}", HtmlEscape(doc.title())), "text/html; charset=utf-8"));
  router->Handle("GET", "/schemas/{name}", [&doc](const http::Request& req, http::Response& resp) {
    std::string name = req.PathParam("name");
    // "Pet.json" is looked up as "Pet"; a bare ".json" is exactly five characters long and stays
    // whole.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) name.resize(name.size() - 5);
    auto schema = doc.SchemaByName(name);
    if (!schema) {
      resp.HttpError(404, "404 page not found");
      return;
    }
    resp.SetHeader("Content-Type", "application/json");
    resp.body = core::DumpJson(*schema, 2);
  });
  return router;
}

core::Status RunOpenAPIServer() {
  auto h = New();
  if (!h) return core::Fail(h.error());
  // The document is derived here, before anything is served.
  if (const auto& err = (*h)->openAPI().err()) return core::Fail(err);
  const char* env = std::getenv("HELPER_OPENAPI_ADDR");
  // An empty variable counts as unset.
  std::string addr = env && *env ? env : ":8080";
  // The handler lives for the process: the router's routes refer to its document.
  static std::shared_ptr<QuillmarHandler> keep;
  keep = *h;
  http::Server server(NewOpenAPIRouter(keep->openAPI()));
  // Listening comes before the log line, so a failed bind returns its error without announcing a
  // server.
  auto port = server.Listen(addr);
  if (!port) return core::Fail(port.error());
  core::log::Info("serving OpenAPI documentation", {{"addr", server.Address()}});
  return server.Serve();
}

}  // namespace quillmar::handler
