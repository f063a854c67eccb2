// Records of the file search shared with the rest of the program.
#pragma once

#include <string>

#include "core/record.h"

namespace quillmar::workspace {

// One folder a file search covers.
struct SearchFilesWorkspaceFolder {
  std::string path;
  std::string name;
  int64_t index = 0;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &SearchFilesWorkspaceFolder::path),
                           core::Field("name", &SearchFilesWorkspaceFolder::name),
                           core::Field("index", &SearchFilesWorkspaceFolder::index));
  }
};

}  // namespace quillmar::workspace
