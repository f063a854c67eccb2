// The central handler's own small methods, as rows of the method table.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/registry.h"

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

// "quillmar/runtimeFiles": the runtime files the app may open (none yet).
core::Status RegisterRuntimeFilesMethod(api::MethodTable& table);
// "quillmar/hello": ping in, pong out.
core::Status RegisterHelloMethod(api::MethodTable& table);
// "quillmar/abort": runs the abort listeners of one operation.
core::Status RegisterAbortMethod(api::MethodTable& table, AbortRegistry& aborts);
// "quillmar/getUserConfig": the user configuration (empty yet).
core::Status RegisterUserConfigMethod(api::MethodTable& table);

}  // namespace quillmar::handler
