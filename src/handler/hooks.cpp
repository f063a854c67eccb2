/*
 * Adapts the handler's state for the feature servers. One function filters conversations by the
 * configured host; the other turns workspace folders into search roots and falls back to stored
 * projects when the editor has none open. Both work on snapshots taken at the call.
 */
#include "handler/hooks.h"

#include <algorithm>

#include "handler/quillmar_handler.h"
#include "lsp/uri.h"
#include "nav/agent_servers.h"
#include "nav/server.h"

namespace quillmar::handler {

namespace {
std::string LastElement(const std::string& path) {
  // Trailing slashes go first, so "/home/me/app/" gives "app"; the root "/" gives an empty name.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}
}  // namespace

nav::ACPNavState ACPNavStateForHost(const QuillmarHandler& h, nav::ACPNavState state) {
  auto cfg = h.config();
  // With no configuration published yet, the host counts as not being the desktop.
  if (cfg && cfg->corvelHost == "desktop") return state;
  std::vector<nav::ACPNavConversation> shown;
  if (state.Conversations) {
    for (auto& c : *state.Conversations) {
      if (nav::normalizeAgentServerName(c.AgentServer) != "local") shown.push_back(std::move(c));
    }
  }
  state.Conversations = std::move(shown);
  return state;
}

std::vector<workspace::SearchFilesWorkspaceFolder> SearchFileWorkspaceFolders(QuillmarHandler& h,
                                                                              const core::Context& ctx) {
  std::vector<workspace::SearchFilesWorkspaceFolder> out;
  auto folders = h.GetWorkspaceFolders();
  int64_t i = 0;
  for (const auto& f : *folders) {
    std::string path = f.uri;
    // A URI that cannot be parsed or turned into a path is kept as it stands, so the folder is
    // still listed.
    if (f.uri.rfind("file://", 0) == 0) {
      auto uri = lsp::ParseDocumentURI(f.uri);
      if (uri) {
        auto p = uri->TryPath();
        if (p) path = *p;
      }
    }
    out.push_back({path, f.name.empty() ? LastElement(path) : f.name, i++});
  }
  if (!out.empty()) return out;
  auto store = h.navServer().store();
  if (!store) return out;
  auto state = store->List(ctx);
  if (!state) return out;
  for (const auto& p : state->Projects.value_or(std::vector<nav::ACPNavProject>{})) {
    if (p.Path.empty()) continue;
    out.push_back({p.Path, p.Name.empty() ? LastElement(p.Path) : p.Name, -1});
  }
  return out;
}

}  // namespace quillmar::handler
