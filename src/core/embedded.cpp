/*
 * Finds an embedded file by exact name, scanning in order so the first match wins.
 */
#include "core/embedded.h"

namespace quillmar::embedded {

std::string_view Find(const std::vector<File>& files, std::string_view name) {
  for (const auto& f : files)
    if (f.name == name) return f.contents;
  return {};
}

}  // namespace quillmar::embedded
