// What the central handler hands each area it builds: the few shared
// services an area may use, as small values. Areas keep what they are given
// and never reach back into the handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "handler/config.h"
#include "lsp/workspace_folders.h"

namespace quillmar::handler {

// Listeners of long-running operations, by operation id: "quillmar/abort"
// runs and forgets the listeners of one id.
class AbortRegistry {
 public:
  void Add(const std::string& operationId, std::function<void()> fn);
  // Runs the listeners of the id in the order they were added, outside the
  // registry's lock, and forgets them.
  void Abort(const std::string& operationId);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::function<void()>>> listeners_;
};

// Where failures are reported (the engagement client's CaptureError).
using ErrorReporter =
    std::function<void(const std::string& component, const std::string& operation, const core::Error&)>;

struct Services {
  // Sends a notification to every connected client (the app and phones).
  std::function<void(const std::string& method, const core::Json& params)> notifyAll;
  // The current configuration snapshot (never null).
  std::function<std::shared_ptr<const Config>()> config;
  std::shared_ptr<lsp::WorkspaceFolderList> workspaceFolders;
  std::shared_ptr<AbortRegistry> aborts;
  ErrorReporter reportError;
};

}  // namespace quillmar::handler
