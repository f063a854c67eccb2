// What the agent server proxy's parts share when they read and forward the
// app's requests: the selector and "_meta" readers, the caller's origin and
// client, the envelope of a relayed message and the engagement event shape.
// Included by the proxy's own sources only.
#pragma once

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/record.h"
#include "engagement/event.h"
#include "methods/origin.h"
#include "methods/request_client.h"

namespace quillmar::agents {

using core::Json;

inline constexpr const char* kNoActiveSession = "acpproxy: no active session; call session/new first";

inline std::string OriginOf(const core::Context& ctx) {
  std::string o = methods::ClientOriginFromContext(ctx);
  return o.empty() ? methods::kPrimaryOrigin : o;
}

inline std::shared_ptr<methods::RequestClient> RequestClientCopy(const core::Context& ctx) {
  const methods::RequestClient* rc = methods::RequestClientOf(ctx);
  return rc ? std::make_shared<methods::RequestClient>(*rc) : nullptr;
}

inline Json Envelope(const std::string& agentServer, const std::string& method, const Json& params) {
  return Json{{"agentServer", agentServer},
              {"message", Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}}};
}

inline const Json* MetaOf(const Json& req) {
  auto it = req.find("_meta");
  return it != req.end() && it->is_object() ? &*it : nullptr;
}

inline bool MetaFlag(const Json& req, const char* key) {
  const Json* m = MetaOf(req);
  if (!m) return false;
  auto it = m->find(key);
  return it != m->end() && it->is_boolean() && it->get<bool>();
}

inline std::string MetaText(const Json& req, const char* key) {
  const Json* m = MetaOf(req);
  if (!m) return {};
  auto it = m->find(key);
  return it != m->end() && it->is_string() ? it->get<std::string>() : std::string{};
}

inline std::string TextField(const Json& req, const char* key) {
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// The request without the selector.
inline Json WithoutSelector(Json req) {
  if (req.is_object()) req.erase("agentServer");
  return req;
}

// The response's "configOptions", or null when it has none.
inline const Json* ConfigOptionsOf(const Json& resp) {
  if (!resp.is_object()) return nullptr;
  auto co = resp.find("configOptions");
  return co != resp.end() ? &*co : nullptr;
}

inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline engagement::EngagementEvent Event(std::string name, std::chrono::system_clock::time_point at,
                                         engagement::EngagementContext ctx, std::string kind = {}) {
  engagement::EngagementEvent e;
  e.Name = std::move(name);
  e.OccurredAt = at;
  e.Context = std::move(ctx);
  e.MessageKind = std::move(kind);
  return e;
}

}  // namespace quillmar::agents
