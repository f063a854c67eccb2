// The editor's workspace folders: set by `initialize`, changed by
// "workspace/didChangeWorkspaceFolders". Writers install a new list and never
// change one in place, so a list once read stays as it was.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lsp/protocol.h"

namespace quillmar::lsp {

using WorkspaceFolders = std::vector<lsp::WorkspaceFolder>;

class WorkspaceFolderList {
 public:
  std::shared_ptr<const WorkspaceFolders> Get() const {
    std::lock_guard lk(mu_);
    return folders_;
  }
  void Set(WorkspaceFolders folders) {
    auto next = std::make_shared<const WorkspaceFolders>(std::move(folders));
    std::lock_guard lk(mu_);
    folders_ = std::move(next);
  }
  // Replaces the list by what fn makes of the current one, as one step.
  // fn must not call back into the list.
  void Update(const std::function<WorkspaceFolders(const WorkspaceFolders&)>& fn) {
    std::lock_guard lk(mu_);
    folders_ = std::make_shared<const WorkspaceFolders>(fn(*folders_));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const WorkspaceFolders> folders_ = std::make_shared<const WorkspaceFolders>();
};

}  // namespace quillmar::lsp
